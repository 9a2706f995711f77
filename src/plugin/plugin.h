// The plugin contract: the only way an optional feature (the ad creative
// sync, "adsync") reaches the service.
//
//   class AdSync final : public plugin::Plugin {
//     Result<void> Init(plugin::Host& host) override {
//       host.AddTool(tool, handler);                       // MCP tools
//       host.HandleRoute("GET /api/adsync/accounts", h);   // admin routes
//       host.RegisterTask({.Kind = "adsync", .Side = true, .Runner = run});
//       host_ = &host;                                     // for SubmitTask later
//       return {};
//     }
//     ...
//   };
//
// The command line's plugin registry builds the plugins and decides which
// are active; the service implements Host and calls the plugin at fixed
// points of its life:
//
//   Init (every built plugin, in build order, before any folder is attached;
//         a failure ends start-up)
//   Start (active plugins, after the start-up tasks are queued; a failure is
//          logged and start-up goes on)
//   Reload (active plugins, after each successful settings save)
//   Doctor (active plugins, by the environment check)
//   Close (every built plugin, in reverse build order, after the service has
//          closed; its error is ignored)
//
// A plugin registers all its tools, routes and task kinds in Init whether it
// is active or not; the host decides what takes effect. Whether a plugin is
// active is fixed for the whole run.
//
// Declarations only: nothing here has behaviour.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "doctor/status.h"
#include "platform/http/response.h"
#include "platform/mcp/tool.h"

namespace tavik::config {
struct Config;
}
namespace tavik::daemoncfg {
struct Config;
}

namespace tavik::plugin {

// A plugin's page in the configuration panel.
struct UISpec {
  std::string Route;        // "route": the page's route under /ui/
  std::string Label;        // "label": its name in the navigation
  std::string MobileLabel;  // "mobile_label", left out when empty
  std::string Icon;         // "icon", left out when empty
};

// A plugin's description.
struct Meta {
  std::string Name;         // display name, also used in messages about it
  std::string Description;  // one paragraph for the panel
  std::string Section;      // the section it belongs to
  // Experimental: on only when the enabled list names it. Any plugin the
  // disabled list names is off.
  bool Lab = false;
  std::optional<UISpec> UI;
};

// Where a running task's log lines go, each made with Sprintf. The name
// stays for the callers that spell it.
using TaskLog = LogSink;

// Runs one task of a plugin's kind. `folder`, `path` and `target` are the
// submission's, unchanged; their meaning is the plugin's.
using RunnerFunc = std::function<Result<void>(const Context& ctx, const std::string& folder,
                                              const std::string& path, const std::string& target,
                                              const TaskLog& log)>;

// A task kind of a plugin.
struct TaskSpec {
  std::string Kind;   // unique among all task kinds
  bool Side = false;  // runs on the side worker, beside indexing
  RunnerFunc Runner;
};

// A submission of a plugin task.
struct TaskSubmit {
  std::string Kind;
  std::string Folder;
  std::string Path;
  std::string Target;
};

// The answer to a submission: the task's id and its state as queued.
struct TaskRef {
  std::string ID;
  std::string State;
};

// What the service offers a plugin. Implemented by the service, one per
// plugin; it outlives the plugin's Close. Thread-safe.
class Host {
 public:
  virtual ~Host();

  // Adds the tool to the MCP server when the plugin is active; otherwise
  // nothing.
  virtual void AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) = 0;
  // Records a route ("GET /api/adsync/x", as the router takes patterns) that
  // the admin route table mounts behind the admin check; an inactive
  // plugin's route answers 503.
  virtual void HandleRoute(std::string_view pattern, http::Handler handler) = 0;
  // Registers the task kind; for an inactive plugin without its runner, so
  // that its tasks fail.
  virtual void RegisterTask(TaskSpec spec) = 0;
  // Queues a task of a registered kind through the task runner's normal
  // submission.
  [[nodiscard]] virtual Result<TaskRef> SubmitTask(const TaskSubmit& submit) = 0;
};

// An optional feature. Its operations are called from the service's
// start-up and shut-down thread, Reload from the thread that saved the
// settings; the plugin guards its own state against its tasks and routes.
class Plugin {
 public:
  virtual ~Plugin();

  [[nodiscard]] virtual Result<void> Close() = 0;
  // Environment-check rows for the settings and the daemon configuration.
  [[nodiscard]] virtual std::vector<doctor::Status> Doctor(const config::Config& cfg,
                                                           const daemoncfg::Config& daemon) = 0;
  // Stable across runs: the daemon configuration stores it.
  virtual std::string ID() const = 0;
  // `host` outlives the plugin's Close.
  [[nodiscard]] virtual Result<void> Init(Host& host) = 0;
  virtual plugin::Meta Meta() const = 0;
  // The daemon configuration as just saved.
  virtual void Reload(const daemoncfg::Config& daemon) = 0;
  [[nodiscard]] virtual Result<void> Start() = 0;
};

}  // namespace tavik::plugin
