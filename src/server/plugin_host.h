// The service's side of the plugin contract: the plugin part, which keeps
// the built plugins with their on/off state, the hosts handed to their
// Init, and what the active ones added (admin routes, MCP tools), and the
// host through which one plugin adds to the service.
//
//   PluginSet plugins;
//   plugins.Set(built, enabled);                 // the start-up option
//   plugins.Bind(mcp, runner);                   // while the Server is built
//   (void)p->Init(plugins.HostFor(*p));          // before serving
//
// Ownership: owns the hosts, which outlive the plugins' Close; borrows the
// plugins, the MCP server and the task runner, which must outlive it.
//
// Thread-safe: Set and Bind are called before other threads see it; the
// rest may be called from any thread. Locks: its own lock guards the chosen
// state, the routes, the hosts and the tool list, is taken under none of
// the service's other locks, and only the MCP server's lock is taken under
// it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/response.h"
#include "platform/mcp/server.h"
#include "platform/mcp/tool.h"
#include "plugin/plugin.h"
#include "server/admin/plugin_view.h"

namespace tavik::server {

class TaskRunner;
class MCPTools;

// An admin route recorded by a plugin's host, mounted by the admin route
// table after its own rows.
struct PluginRoute {  // pluginRoute
  std::string pattern;  // "GET /api/adsync/x", as the router takes it
  http::Handler handler;
  std::string pluginID;
  bool enabled = false;  // the host's plugin was active at registration
};

class PluginSet;

// What one plugin may do to the service; its additions take effect only
// when the plugin is active in this run (`on`, fixed when the host is made).
class PluginHost final : public plugin::Host {  // pluginHost
 public:
  PluginHost(PluginSet& set, std::string id, bool on) : set_(set), id_(std::move(id)), on_(on) {}

  void AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) override;
  void HandleRoute(std::string_view pattern, http::Handler handler) override;
  void RegisterTask(plugin::TaskSpec spec) override;
  // Refuses a kind nobody registered ("任务类型 %s 未注册"): the runner would
  // otherwise take it for an indexing of its folder. A refused submission
  // otherwise shows in the returned State.
  [[nodiscard]] Result<plugin::TaskRef> SubmitTask(const plugin::TaskSubmit& submit) override;

 private:
  PluginSet& set_;
  const std::string id_;
  const bool on_;
};

class PluginSet {
 public:
  PluginSet() = default;
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // The built plugins in build order, active or not, and which are active
  // in this run; the chosen state starts as a copy of `enabled`.
  void Set(std::vector<plugin::Plugin*> plugins, std::map<std::string, bool> enabled);
  // The MCP server tools go on and the runner tasks go to.
  void Bind(mcp::Server& mcp, TaskRunner& tasks) {
    mcp_ = &mcp;
    tasks_ = &tasks;
  }

  // Registers the built-in tools (server/mcp/tools.h) first in the list.
  void RegisterBuiltinTools(MCPTools& tools);
  // The host handed to the plugin's Init; kept here, so it outlives the
  // plugin's Close.
  plugin::Host& HostFor(plugin::Plugin& p);

  // Every built plugin in build order.
  [[nodiscard]] const std::vector<plugin::Plugin*>& All() const { return plugins_; }
  // Every built plugin in build order, with its chosen state.
  [[nodiscard]] std::vector<PluginView> Views() const;  // pluginViews
  // The on/off state chosen since the start; takes effect at the next start.
  [[nodiscard]] std::map<std::string, bool> Chosen() const;
  void Choose(std::map<std::string, bool> states);
  // The routes the plugins' hosts recorded, in order.
  [[nodiscard]] std::vector<PluginRoute> Routes() const;
  // Every tool on the MCP server, built-in ones first, then those of
  // active plugins.
  [[nodiscard]] std::vector<mcp::Tool> Tools() const;

 private:
  friend class PluginHost;
  void AddTool(const mcp::Tool& tool, mcp::ToolHandler handler);
  void AddRoute(PluginRoute route);
  [[nodiscard]] TaskRunner& Tasks() const { return *tasks_; }

  // Fixed before serving; read without a lock.
  std::vector<plugin::Plugin*> plugins_;
  std::map<std::string, bool> enabled_;  // active in this run
  mcp::Server* mcp_ = nullptr;
  TaskRunner* tasks_ = nullptr;

  mutable std::mutex mu_;  // guards what follows and the tools added to mcp_
  std::map<std::string, bool> desired_;
  std::vector<PluginRoute> routes_;
  std::vector<std::unique_ptr<PluginHost>> hosts_;
  std::vector<mcp::Tool> tools_;  // in registration order
};

}  // namespace tavik::server
