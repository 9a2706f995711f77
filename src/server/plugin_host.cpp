// The plugin part and the host through which each plugin adds to the
// service.
#include "server/plugin_host.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "server/mcp/tools.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

// An id missing from the map counts as off, just like one stored as false.
bool On(const std::map<std::string, bool>& m, const std::string& id) {
  auto it = m.find(id);
  return it != m.end() && it->second;
}

}  // namespace

// For an inactive plugin the tool is dropped silently, reaching neither the MCP server nor the
// tool list.
void PluginHost::AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) {
  if (!on_) return;
  set_.AddTool(tool, std::move(handler));
}

// Unlike a tool, a route is recorded even for an inactive plugin, with the flag stored beside it.
void PluginHost::HandleRoute(std::string_view pattern, http::Handler handler) {
  set_.AddRoute({std::string(pattern), std::move(handler), id_, on_});
}

// An inactive plugin's kind is still registered, but with an empty runner.
void PluginHost::RegisterTask(plugin::TaskSpec spec) {
  set_.Tasks().RegisterTask(spec.Kind, spec.Side, on_ ? std::move(spec.Runner) : nullptr);
}

Result<plugin::TaskRef> PluginHost::SubmitTask(const plugin::TaskSubmit& submit) {
  if (!set_.Tasks().PluginSpec(submit.Kind)) return Fail(Sprintf("任务类型 %s 未注册", submit.Kind));
  Task t;
  t.Kind = submit.Kind;
  t.Folder = submit.Folder;
  t.Path = submit.Path;
  t.Target = submit.Target;
  t.State = std::string(kStateQueued);
  TaskSnapshot snap = set_.Tasks().Submit(std::move(t));
  return plugin::TaskRef{snap.ID, snap.State};
}

// `enabled` is copied before it is moved; the other order would leave enabled_ with a moved-from
// map.
void PluginSet::Set(std::vector<plugin::Plugin*> plugins, std::map<std::string, bool> enabled) {
  plugins_ = std::move(plugins);
  enabled_ = enabled;
  std::lock_guard lock(mu_);
  desired_ = std::move(enabled);
}

// Needs Bind first, since mcp_ is null until then, and must precede the plugins' Init for the
// built-in tools to lead the list.
void PluginSet::RegisterBuiltinTools(MCPTools& tools) {
  std::lock_guard lock(mu_);
  RegisterTools(tools, *mcp_, tools_);
}

// Holding hosts by unique_ptr keeps the returned reference valid when the vector grows.
plugin::Host& PluginSet::HostFor(plugin::Plugin& p) {
  std::string id = p.ID();
  bool on = On(enabled_, id);
  std::lock_guard lock(mu_);
  hosts_.push_back(std::make_unique<PluginHost>(*this, std::move(id), on));
  return *hosts_.back();
}

// One lock spans both steps, so the list keeps the order in which tools reached the server.
void PluginSet::AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) {
  std::lock_guard lock(mu_);
  mcp_->AddTool(tool, std::move(handler));
  tools_.push_back(tool);
}

void PluginSet::AddRoute(PluginRoute route) {
  std::lock_guard lock(mu_);
  routes_.push_back(std::move(route));
}

std::map<std::string, bool> PluginSet::Chosen() const {
  std::lock_guard lock(mu_);
  return desired_;
}

// Replaces the whole map: an id left out then shows as off in Views.
void PluginSet::Choose(std::map<std::string, bool> states) {
  std::lock_guard lock(mu_);
  desired_ = std::move(states);
}

std::vector<PluginRoute> PluginSet::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::vector<mcp::Tool> PluginSet::Tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

// Meta and ID run under the non-recursive mu_, so they must not call back into its locking
// methods.
std::vector<PluginView> PluginSet::Views() const {
  std::vector<PluginView> out;
  std::lock_guard lock(mu_);
  for (plugin::Plugin* p : plugins_) {
    plugin::Meta meta = p->Meta();
    std::string id = p->ID();
    PluginView v;
    v.ID = id;
    v.Name = meta.Name;
    v.Description = meta.Description;
    v.Section = meta.Section;
    v.Lab = meta.Lab;
    if (meta.UI) v.UI = PluginUIView{meta.UI->Route, meta.UI->Label, meta.UI->MobileLabel, meta.UI->Icon};
    v.Enabled = On(desired_, id);
    // Started off and chosen on gives true != false, so a restart is pending; choosing off again
    // clears it.
    v.PendingRestart = v.Enabled != On(enabled_, id);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tavik::server
