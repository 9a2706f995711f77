// The plugin endpoints: the list and the switch, which is written to the
// daemon configuration and takes effect at the next start.
#include "server/admin/plugins.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "daemoncfg/sections.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"

namespace tavik::server {

namespace {

struct PluginsReply {
  std::vector<PluginView> plugins;
};
BOOST_DESCRIBE_STRUCT(PluginsReply, (), (plugins))

struct ToggleRequest {
  std::string id;
  bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(ToggleRequest, (), (id, enabled))

struct ToggleReply {
  bool ok = true;
  std::vector<PluginView> plugins;
};
BOOST_DESCRIBE_STRUCT(ToggleReply, (), (ok, plugins))

bool On(const std::map<std::string, bool>& m, const std::string& id) {
  // An id missing from the map counts as off.
  auto it = m.find(id);
  return it != m.end() && it->second;
}

}  // namespace

void PluginsAPI::List(http::ResponseWriter& w, http::Request&) {
  httpx::WriteJSON(w, PluginsReply{p_.views()});
}

void PluginsAPI::Toggle(http::ResponseWriter& w, http::Request& r) {
  const Environment env = p_.environment();
  // A variable holding just blanks counts as unset. Checked first, because the environment would
  // override whatever is saved.
  if (!strings::TrimSpace(env.Get("TAVIK_PLUGINS_ENABLED")).empty() ||
      !strings::TrimSpace(env.Get("TAVIK_PLUGINS_DISABLED")).empty()) {
    http::WriteError(w,
                     "环境变量 TAVIK_PLUGINS_ENABLED / TAVIK_PLUGINS_DISABLED 已设置（优先于配置文件）；请在环境中调整后重启",
                     http::kStatusConflict);
    return;
  }
  // Without a saver there is nowhere to write, and the call further down needs one.
  if (!p_.settings.Savers().plugins) {
    http::WriteError(w, "当前运行形态不支持写回配置", http::kStatusInternalServerError);
    return;
  }
  ToggleRequest req;
  if (!httpx::ReadJSON(w, r, req)) return;
  const std::string id(strings::TrimSpace(req.id));
  plugin::Plugin* target = nullptr;
  for (plugin::Plugin* p : p_.plugins) {
    if (p->ID() == id) {
      target = p;
      break;
    }
  }
  if (target == nullptr) {
    http::WriteError(w, "插件 " + req.id + " 不存在", http::kStatusNotFound);
    return;
  }

  p_.settings.Edit([&] {
    // A working copy: the chosen state changes at the choose call, after the save.
    std::map<std::string, bool> desired = p_.chosen();
    std::vector<std::string> enabled, disabled;
    for (plugin::Plugin* p : p_.plugins) {
      // The target is added once after the loop, by the requested state, so it cannot land in both
      // lists.
      if (p == target) continue;
      const std::string pid = p->ID();
      // Off goes to the disabled list, a chosen Lab plugin to the enabled one, and a chosen
      // ordinary plugin to neither. With Lab plugin a on, ordinary plugin b on and c being
      // switched on, enabled is a, c and disabled is empty.
      if (!On(desired, pid)) {
        disabled.push_back(pid);
      } else if (p->Meta().Lab) {
        enabled.push_back(pid);
      }
    }
    (req.enabled ? enabled : disabled).push_back(id);
    Result<void> saved = p_.settings.SaveThenApply([&] {
      return p_.settings.Savers().plugins([&](daemoncfg::PluginsConfig& section) {
        section.Enabled = enabled;
        section.Disabled = disabled;
      });
    });
    // On failure the lambda ends here, before choose, so the chosen state stays as it was.
    if (!saved) {
      http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
      return;
    }
    desired[id] = req.enabled;
    p_.choose(std::move(desired));
    // The views are asked for after choose, so that the reply can show the new choice.
    httpx::WriteJSON(w, ToggleReply{true, p_.views()});
  });
}

}  // namespace tavik::server
