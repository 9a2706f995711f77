// The plugin host: what each plugin may do to the service, and the plugin
// list as the admin API shows it.
#include "server/admin/plugin_host.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "server/server.h"

namespace tavik::server {

namespace {

bool On(const std::map<std::string, bool>& m, const std::string& id) {
  auto it = m.find(id);
  return it != m.end() && it->second;
}

}  // namespace

void PluginHost::AddTool(const mcp::Tool& tool, mcp::ToolHandler handler) {
  if (!on_) return;
  std::lock_guard lock(s_.plugin_mu_);
  s_.mcp_->AddTool(tool, std::move(handler));
  s_.tools_.push_back(tool);
}

void PluginHost::HandleRoute(std::string_view pattern, http::Handler handler) {
  std::lock_guard lock(s_.plugin_mu_);
  s_.plugin_routes_.push_back({std::string(pattern), std::move(handler), id_, on_});
}

void PluginHost::RegisterTask(plugin::TaskSpec spec) {
  s_.tasks_->RegisterTask(spec.Kind, spec.Side, on_ ? std::move(spec.Runner) : nullptr);
}

Result<plugin::TaskRef> PluginHost::SubmitTask(const plugin::TaskSubmit& submit) {
  if (!s_.tasks_->PluginSpec(submit.Kind)) return Fail(Sprintf("任务类型 %s 未注册", submit.Kind));
  Task t;
  t.Kind = submit.Kind;
  t.Folder = submit.Folder;
  t.Path = submit.Path;
  t.Target = submit.Target;
  t.State = std::string(kStateQueued);
  TaskSnapshot snap = s_.tasks_->Submit(std::move(t));
  return plugin::TaskRef{snap.ID, snap.State};
}

plugin::Host& Server::PluginHostFor(plugin::Plugin& p) {
  std::string id = p.ID();
  bool on = On(plugins_enabled_, id);
  std::lock_guard lock(plugin_mu_);
  plugin_hosts_.push_back(std::make_unique<PluginHost>(*this, std::move(id), on));
  return *plugin_hosts_.back();
}

std::vector<PluginView> Server::PluginViews() {
  std::vector<PluginView> out;
  std::lock_guard lock(plugin_mu_);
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
    v.Enabled = On(plugins_desired_, id);
    v.PendingRestart = v.Enabled != On(plugins_enabled_, id);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tavik::server
