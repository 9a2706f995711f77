/*
 * Sends one PUT per table row to PluginsAPI::Toggle and checks the reply's status and body, the
 * section given to the saver and the chosen states left afterwards. The API reaches the test's own
 * locals through functions that capture them by reference, so what a switch changes can be read
 * directly once Toggle returns. The fake saver starts from a section filled with stale names,
 * which would show up in the result if the mutator added to the lists instead of replacing them.
 * Rows that must be refused expect the chosen states to stay as they began.
 */
#include "server/admin/plugins.h"

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemoncfg/sections.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "plugin/plugin.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// A plugin reduced to the two facts a switch depends on, its id and whether it is experimental.
// The life-cycle calls succeed and do nothing.
class NamedPlugin final : public plugin::Plugin {
 public:
  NamedPlugin(std::string id, bool lab) : id_(std::move(id)), lab_(lab) {}
  Result<void> Close() override { return {}; }
  std::vector<doctor::Status> Doctor(const config::Config&, const daemoncfg::Config&) override { return {}; }
  std::string ID() const override { return id_; }
  Result<void> Init(plugin::Host&) override { return {}; }
  plugin::Meta Meta() const override { return {.Name = id_, .Description = "", .Section = "", .Lab = lab_, .UI = {}}; }
  void Reload(const daemoncfg::Config&) override {}
  Result<void> Start() override { return {}; }

 private:
  const std::string id_;
  const bool lab_;
};

// One request with its surroundings and expected outcome. The defaults give a saver that works, so
// a row names those two flags just to depart from that.
struct ToggleCase {
  std::string_view name;
  Environment env;
  bool has_saver = true;
  bool saver_fails = false;
  std::string_view body;
  int want_status;
  std::string_view want_body;  // "" for a 200, whose views are checked instead
  // Empty when the saver must not run at all. A saver that fails has still recorded its section,
  // which is why FailedSaveChoosesNothing expects one although the states stay put.
  std::optional<daemoncfg::PluginsConfig> want_saved;
  std::map<std::string, bool> want_chosen;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ToggleCase; failures then print the row's name instead of raw bytes.
void PrintTo(const ToggleCase& c, std::ostream* os) { *os << c.name; }

// Plugins in build order: "on" and "off" plain, "lab-on" and "lab-off"
// experimental; the chosen state of each as its name says.
const std::map<std::string, bool> kChosen = {{"on", true}, {"off", false}, {"lab-on", true}, {"lab-off", false}};

// The starting states with one of them set: With("off", true) leaves "on" and "lab-on" true and
// turns "off" true as well.
std::map<std::string, bool> With(std::string id, bool on) {
  std::map<std::string, bool> m = kChosen;
  m[id] = on;
  return m;
}

// The newline at the end belongs to the expected body, as in the other error texts of the table.
constexpr std::string_view kEnvText =
    "环境变量 TAVIK_PLUGINS_ENABLED / TAVIK_PLUGINS_DISABLED 已设置（优先于配置文件）；请在环境中调整后重启\n";

// The section written lists every plugin that is off, and the experimental
// ones that are on, since those are off unless named.
const ToggleCase kToggleCases[] = {
    {.name = "DisablePlain", .env = {}, .body = R"({"id":"on","enabled":false})", .want_status = 200,
     .want_body = "", .want_saved = daemoncfg::PluginsConfig{{"lab-on"}, {"off", "lab-off", "on"}},
     .want_chosen = With("on", false)},
    {.name = "EnablePlainTrimmedId", .env = {}, .body = R"({"id":" off ","enabled":true})", .want_status = 200,
     .want_body = "", .want_saved = daemoncfg::PluginsConfig{{"lab-on", "off"}, {"lab-off"}},
     .want_chosen = With("off", true)},
    {.name = "EnableLab", .env = {}, .body = R"({"id":"lab-off","enabled":true})", .want_status = 200,
     .want_body = "", .want_saved = daemoncfg::PluginsConfig{{"lab-on", "lab-off"}, {"off"}},
     .want_chosen = With("lab-off", true)},
    {.name = "EnvironmentDecides", .env = Environment{{"TAVIK_PLUGINS_ENABLED", "on"}}, .body = "not json",
     .want_status = 409, .want_body = kEnvText, .want_saved = {}, .want_chosen = kChosen},
    {.name = "BlankEnvironmentDoesNot", .env = Environment{{"TAVIK_PLUGINS_DISABLED", " \t"}},
     .body = R"({"id":"on","enabled":true})", .want_status = 200, .want_body = "",
     .want_saved = daemoncfg::PluginsConfig{{"lab-on", "on"}, {"off", "lab-off"}}, .want_chosen = With("on", true)},
    {.name = "NoSaverNoSwitch", .env = {}, .has_saver = false, .body = R"({"id":"on","enabled":false})",
     .want_status = 500, .want_body = "当前运行形态不支持写回配置\n", .want_saved = {}, .want_chosen = kChosen},
    {.name = "UnknownPlugin", .env = {}, .body = R"({"id":"nope ","enabled":true})", .want_status = 404,
     .want_body = "插件 nope  不存在\n", .want_saved = {}, .want_chosen = kChosen},
    {.name = "FailedSaveChoosesNothing", .env = {}, .saver_fails = true, .body = R"({"id":"on","enabled":false})",
     .want_status = 500, .want_body = "保存失败，原配置保持不变: read-only\n",
     .want_saved = daemoncfg::PluginsConfig{{"lab-on"}, {"off", "lab-off", "on"}}, .want_chosen = kChosen},
};

class PluginsToggleTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(PluginsToggleTest, SavesTheSectionThenChooses) {
  const ToggleCase& c = GetParam();
  std::vector<std::unique_ptr<NamedPlugin>> owned;
  std::vector<plugin::Plugin*> plugins;
  // This build order fixes the order of the saved lists and of the views. The switched id comes
  // last in its list: disabling "on" gives off, lab-off, on.
  for (const auto& [id, lab] : std::vector<std::pair<std::string, bool>>{
           {"on", false}, {"off", false}, {"lab-on", true}, {"lab-off", true}}) {
    owned.push_back(std::make_unique<NamedPlugin>(id, lab));
    // The plugin itself stays where it is when `owned` grows, since just its unique_ptr moves, so
    // the raw pointer remains valid.
    plugins.push_back(owned.back().get());
  }
  LiveSettings settings;
  std::optional<daemoncfg::PluginsConfig> saved;
  if (c.has_saver) {
    settings.Savers().plugins = [&](const PluginsMutator& mutate) -> Result<void> {
      daemoncfg::PluginsConfig section{{"stale"}, {"stale"}};
      mutate(section);
      // Recorded before the failure below, so a failing row can still show what would have been
      // written.
      saved = section;
      if (c.saver_fails) return Fail(Error("read-only"));
      return {};
    };
  }
  std::map<std::string, bool> chosen = kChosen;
  PluginsAPI api({.settings = settings,
                  .plugins = plugins,
                  .views =
                      [&] {
                        std::vector<PluginView> out;
                        for (plugin::Plugin* p : plugins) {
                          PluginView v;
                          v.ID = p->ID();
                          // Read when the views are asked for, so a reply built after `choose`
                          // shows the new state. Each id is a key of kChosen, so the lookup adds
                          // no entry.
                          v.Enabled = chosen[p->ID()];
                          out.push_back(std::move(v));
                        }
                        return out;
                      },
                  .chosen = [&] { return chosen; },
                  .choose = [&](std::map<std::string, bool> states) { chosen = std::move(states); },
                  .environment = [&] { return c.env; }});
  Recorder w;
  api.Toggle(w, *MakeRequest({.method = "PUT", .target = "/api/plugins", .body = std::string(c.body), .json = true}));
  EXPECT_EQ(w.status(), c.want_status) << w.body;
  if (c.want_status == 200) {
    std::string views;
    // Written out in build order on purpose: walking the map would give lab-off, lab-on, off, on.
    // The names are empty because the fake views leave them unset.
    for (const auto& [id, lab] : std::vector<std::pair<std::string, bool>>{
             {"on", false}, {"off", false}, {"lab-on", true}, {"lab-off", true}}) {
      views += std::string(views.empty() ? "" : ",") + R"({"id":")" + id + R"(","name":"","enabled":)" +
               (c.want_chosen.at(id) ? "true" : "false") + "}";
    }
    EXPECT_EQ(w.body, R"({"ok":true,"plugins":[)" + views + "]}\n");
  } else {
    EXPECT_EQ(w.body, c.want_body);
  }
  EXPECT_EQ(saved, c.want_saved);
  EXPECT_EQ(chosen, c.want_chosen);
}

// The row name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, PluginsToggleTest, ::testing::ValuesIn(kToggleCases),
                         [](const ::testing::TestParamInfo<ToggleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavik::server
