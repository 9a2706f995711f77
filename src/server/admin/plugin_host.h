// The service's side of the plugin contract: one host per plugin, and the
// plugin list as the admin API shows it.
#pragma once

#include <boost/describe/class.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/record.h"
#include "plugin/plugin.h"

namespace tavik::server {

class Server;

// What one plugin may do to the service; its additions take effect only
// when the plugin is active in this run (`on`, fixed when the host is made).
class PluginHost final : public plugin::Host {  // pluginHost
 public:
  PluginHost(Server& s, std::string id, bool on) : s_(s), id_(std::move(id)), on_(on) {}

  void AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) override;
  void HandleRoute(std::string_view pattern, http::Handler handler) override;
  void RegisterTask(plugin::TaskSpec spec) override;
  // Refuses a kind nobody registered ("任务类型 %s 未注册"): the runner would
  // otherwise take it for an indexing of its folder. A refused submission
  // otherwise shows in the returned State.
  [[nodiscard]] Result<plugin::TaskRef> SubmitTask(const plugin::TaskSubmit& submit) override;

 private:
  Server& s_;
  const std::string id_;
  const bool on_;
};

struct PluginUIView {
  std::string route;
  std::string label;
  std::string mobile_label;
  std::string icon;
};
BOOST_DESCRIBE_STRUCT(PluginUIView, (), (route, label, mobile_label, icon))
inline json::FieldTable JsonFields(const PluginUIView*) {
  return {{"mobile_label", {.omit_empty = true}}, {"icon", {.omit_empty = true}}};
}

// One plugin in the admin API.
struct PluginView {  // pluginView
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Section;
  bool Lab = false;
  std::optional<PluginUIView> UI;
  bool Enabled = false;         // the chosen state
  bool PendingRestart = false;  // chosen differs from the state in force
};
BOOST_DESCRIBE_STRUCT(PluginView, (), (ID, Name, Description, Section, Lab, UI, Enabled, PendingRestart))
inline json::FieldTable JsonFields(const PluginView*) {
  return {{"ID", {.name = "id"}},
          {"Name", {.name = "name"}},
          {"Description", {.name = "description", .omit_empty = true}},
          {"Section", {.name = "section", .omit_empty = true}},
          {"Lab", {.name = "lab", .omit_empty = true}},
          {"UI", {.name = "ui", .omit_empty = true}},
          {"Enabled", {.name = "enabled"}},
          {"PendingRestart", {.name = "pending_restart", .omit_empty = true}}};
}

}  // namespace tavik::server
