// The admin token and plugin endpoints and the plugin host, through the
// assembled service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <toml++/toml.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "server/tasks/task_view.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

// Drives the assembled service over HTTP and checks three things after a request: the reply, the
// settings in force and the daemon.toml on disk. Apart from two tests that build a bare server, a
// test starts its own service through MustStart, so switches and saves do not leak into another
// test. A token or plugin change runs through the endpoint into a save, and a refused or failed
// save must leave both file and memory as they were. Plugin switches take effect only at a
// restart, so the host tests look at what the plugins active at start-up contribute: routes, tools
// and task runners.
constexpr std::string_view kLockedToken = "TAVIK_ADMIN_TOKEN 环境变量已锁定管理令牌，请修改环境变量并重启\n";
// Names both variables because a non-blank value in either one is enough to refuse a switch; the
// test that expects this text sets only the second.
constexpr std::string_view kPluginEnvSet =
    "环境变量 TAVIK_PLUGINS_ENABLED / TAVIK_PLUGINS_DISABLED 已设置（优先于配置文件）；请在环境中调整后重启\n";

// A read failure comes back as marker text instead of ending the test, so the reason shows up in
// the output of whichever comparison then fails.
std::string FileText(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text ? *text : "<unreadable: " + text.error().message() + ">";
}

// Makes every save into the service's daemon.toml fail while it lives: a
// non-empty directory where the saver puts its temporary file, and the
// directory read-only for a test not run as root.
class SaveBlocker {
 public:
  // The directory must be made before the mode changes, since 0555 would stop a non-root test from
  // creating it. The inner "keep" entry matters too: an empty directory could be removed by a
  // plain remove of the temporary path, a filled one cannot.
  explicit SaveBlocker(const Service& svc) : dir_(svc.dir()), tmp_(svc.config_path() + ".tmp") {
    std::filesystem::create_directories(tmp_ + "/keep");
    ::chmod(dir_.c_str(), 0555);
  }
  // Write permission comes back first; without it a non-root test could not remove the blocking
  // directory, and later saves would go on failing.
  ~SaveBlocker() {
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::remove_all(tmp_);
  }

 private:
  // Both paths are copies, so the destructor works without reaching back into the service.
  std::string dir_;
  std::string tmp_;
};

// Reads one list of the [plugins] table in file order. A missing table or key gives the same empty
// result as an empty list, so callers cannot tell those apart; an entry that is not a string
// becomes an empty string.
std::vector<std::string> TomlList(const std::string& path, std::string_view key) {
  std::vector<std::string> out;
  toml::table t = toml::parse_file(path);
  if (const toml::array* a = t["plugins"][key].as_array()) {
    for (const auto& v : *a) out.push_back(v.value_or(std::string()));
  }
  return out;
}

// Keeps an absent key apart from an empty one: nullopt means there is no admin_token string in the
// file, which is how a cleared token is recognised.
std::optional<std::string> TomlAdminToken(const std::string& path) {
  toml::table t = toml::parse_file(path);
  return t["admin_token"].value<std::string>();
}

TEST(AdminTokenTest, PutTrimsSavesAndClears) {
  auto svc = MustStart({.admin_token = "old"});
  ASSERT_TRUE(svc);
  EXPECT_EQ(Do(*svc, {.target = "/api/admin-token"}).body, "{\"token\":\"old\",\"env_locked\":false}\n");
  // In the raw literal \t is a JSON escape, so the service receives a real tab. Only the ends are
  // trimmed: two leading spaces, a trailing space and the tab go, while the space inside "new one"
  // stays.
  WireReply r = Do(*svc, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":"  new one \t"})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"token\":\"new one\",\"env_locked\":false}\n");
  EXPECT_EQ(TomlAdminToken(svc->config_path()), "new one");
  EXPECT_EQ(svc->server().Settings().Snapshot().AdminToken, "new one");

  // Three spaces trim to nothing, which clears the token. The key then disappears from the file
  // instead of being saved as an empty string, while the snapshot holds "".
  r = Do(*svc, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":"   "})"});
  EXPECT_EQ(r.body, "{\"token\":\"\",\"env_locked\":false}\n");
  EXPECT_EQ(TomlAdminToken(svc->config_path()), std::nullopt);
  EXPECT_EQ(svc->server().Settings().Snapshot().AdminToken, "");

  for (const char* method : {"POST", "DELETE", "PATCH"}) {
    r = Do(*svc, {.method = method, .target = "/api/admin-token", .body = "{}"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "不支持的请求方式\n");
  }
}

// Presence of the variable decides the lock, not its content: set to an empty string it still
// reports env_locked as true. The plugin variables behave differently, as blank values there lock
// nothing.
TEST(AdminTokenTest, APresentVariableLocksEvenWhenEmpty) {
  auto svc = MustStart({.admin_token = "", .env = Environment{{"TAVIK_ADMIN_TOKEN", ""}}});
  ASSERT_TRUE(svc);
  EXPECT_EQ(Do(*svc, {.target = "/api/admin-token"}).body, "{\"token\":\"\",\"env_locked\":true}\n");

  // The same token is still saved: the file is written afresh.
  ASSERT_TRUE(WriteFile(svc->config_path(), FileText(svc->config_path()) + "# before\n").has_value());
  // The single space trims to "", equal to the token in force, so the lock lets it through with
  // 200. The "# before" line added above is the proof of a real write, since rewriting the file
  // drops it.
  WireReply r = Do(*svc, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":" "})"});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"token\":\"\",\"env_locked\":true}\n");
  EXPECT_EQ(FileText(svc->config_path()).find("# before"), std::string::npos);

  // Taken only now because the accepted save above rewrote the file; an earlier copy would still
  // hold the marker line and differ.
  const std::string before = FileText(svc->config_path());
  r = Do(*svc, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":"other"})"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, kLockedToken);
  EXPECT_EQ(FileText(svc->config_path()), before);
  EXPECT_EQ(svc->server().Settings().Snapshot().AdminToken, "");
}

TEST(AdminTokenTest, RandomTokensAreFreshAndNotInForce) {
  auto svc = MustStart({.admin_token = "kept"});
  ASSERT_TRUE(svc);
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i) {
    // The body is not JSON and the request still succeeds, so this endpoint must not start parsing
    // its input.
    WireReply r = Do(*svc, {.method = "POST", .target = "/api/admin-token/random", .body = "ignored"});
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.body.starts_with("{\"token\":\"") && r.body.ends_with("\"}\n")) << r.body;
    // The prefix {"token":" is 10 characters and the ending "} plus newline is 3, so 13 come off
    // the length. A 45-byte body leaves the 32 hex digits expected below. The ASSERT before it
    // guards the substr against a body of another shape.
    std::string token = r.body.substr(10, r.body.size() - 13);
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.push_back(token);
  }
  EXPECT_NE(tokens[0], tokens[1]);
  // Generating a token is only a suggestion: neither the reported token nor the saved one moves
  // until a PUT sends it back.
  EXPECT_EQ(Do(*svc, {.target = "/api/admin-token"}).body, "{\"token\":\"kept\",\"env_locked\":false}\n");
  EXPECT_EQ(TomlAdminToken(svc->config_path()), "kept");
}

TEST(AdminTokenTest, AFailedSaveChangesNothing) {
  auto svc = MustStart({.admin_token = "kept"});
  ASSERT_TRUE(svc);
  const std::string before = FileText(svc->config_path());
  {
    // The inner scope lifts the block before the state is compared, so the checks below see the
    // directory as the service normally has it.
    SaveBlocker blocked(*svc);
    WireReply r = Do(*svc, {.method = "PUT", .target = "/api/admin-token", .body = R"({"token":"new"})"});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("保存失败，原配置保持不变: 管理令牌保存失败: ")) << r.body;
  }
  EXPECT_EQ(FileText(svc->config_path()), before);
  EXPECT_EQ(svc->server().Settings().Snapshot().AdminToken, "kept");
  // The daemon's own configuration is checked besides the server's snapshot, so a failed save may
  // not leave the new token in either copy.
  EXPECT_EQ(svc->daemon().AdminToken, "kept");
}

// Compared byte for byte, so key order, plugin order and the final newline all count. Optional
// keys are left out when they do not apply: only alpha has "ui", only lab has "lab", and nothing
// is pending at start-up. It also serves as the expected list after a failed save.
constexpr std::string_view kInitialPlugins =
    R"({"plugins":[)"
    R"({"id":"alpha","name":"阿尔法","description":"测试插件 alpha","section":"alpha","ui":{"route":"/alpha","label":"Alpha","icon":"star"},"enabled":true},)"
    R"({"id":"beta","name":"贝塔","description":"测试插件 beta","section":"beta","enabled":false},)"
    R"({"id":"lab","name":"实验室插件","description":"测试插件 lab","section":"lab","lab":true,"enabled":false}]})"
    "\n";

TEST(PluginEndpointsTest, ListAndSwitches) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  EXPECT_EQ(Do(*svc, {.target = "/api/plugins"}).body, kInitialPlugins);

  // Steps run against one service and build on each other, so their order matters. The lists are
  // the full expected contents of the file after the step, in saved order.
  struct Step {
    const char* body;
    std::vector<std::string> enabled, disabled;
    const char* view;  // the switched plugin's view in the reply
  };
  // An ordinary plugin's enabled entry lasts only until another plugin is switched: beta's is gone
  // once alpha is turned off, and alpha's once lab is turned on. Lab's entry stays when beta is
  // turned off. Pending is measured against the state at start-up, so alpha is pending when
  // switched off but not when switched on again. The id " beta " shows that surrounding spaces are
  // ignored in the lookup.
  const std::vector<Step> steps = {
      {R"({"id":" beta ","enabled":true})", {"beta"}, {"lab"},
       R"({"id":"beta","name":"贝塔","description":"测试插件 beta","section":"beta","enabled":true,"pending_restart":true})"},
      {R"({"id":"alpha","enabled":false})", {}, {"lab", "alpha"},
       R"("section":"alpha","ui":{"route":"/alpha","label":"Alpha","icon":"star"},"enabled":false,"pending_restart":true})"},
      {R"({"id":"alpha","enabled":true})", {"alpha"}, {"lab"},
       R"("section":"alpha","ui":{"route":"/alpha","label":"Alpha","icon":"star"},"enabled":true})"},
      {R"({"id":"lab","enabled":true})", {"lab"}, {},
       R"("section":"lab","lab":true,"enabled":true,"pending_restart":true})"},
      {R"({"id":"beta","enabled":false})", {"lab"}, {"beta"}, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    WireReply r = Do(*svc, {.method = "PUT", .target = "/api/plugins", .body = s.body});
    // Stops the test at the first refused switch, as the later steps expect the lists this one
    // leaves behind.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with("{\"ok\":true,\"plugins\":[{\"id\":\"alpha\"")) << r.body;
    // The last step has no view here; beta's final state is checked in the list fetched after the
    // loop.
    if (s.view) {
      EXPECT_NE(r.body.find(s.view), std::string::npos) << r.body;
    }
    EXPECT_EQ(TomlList(svc->config_path(), "enabled"), s.enabled);
    EXPECT_EQ(TomlList(svc->config_path(), "disabled"), s.disabled);
  }
  // Beta and alpha are back where they started, so not pending; the Lab
  // plugin is.
  const std::string list = Do(*svc, {.target = "/api/plugins"}).body;
  // The searched text runs to the closing brace right after "enabled", so a pending_restart key
  // would make the match fail.
  EXPECT_NE(list.find(R"({"id":"beta","name":"贝塔","description":"测试插件 beta","section":"beta","enabled":false})"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(R"("icon":"star"},"enabled":true})"), std::string::npos) << list;
  EXPECT_NE(list.find(R"("lab":true,"enabled":true,"pending_restart":true})"), std::string::npos) << list;
}

// Pins the order of the checks: environment lock (409), malformed body (400), unknown plugin
// (404), then the save itself (500). Each request is chosen to pass the earlier checks and fail at
// the one under test.
TEST(PluginEndpointsTest, RefusalsInTheirOrder) {
  {
    auto svc = MustStart({.env = Environment{{"TAVIK_PLUGINS_DISABLED", "alpha"}}});
    ASSERT_TRUE(svc);
    const std::string before = FileText(svc->config_path());
    // A body that is not JSON would give 400 if it were parsed first; getting 409 shows the lock
    // is looked at before the body.
    WireReply r = Do(*svc, {.method = "PUT", .target = "/api/plugins", .body = "not even json"});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, kPluginEnvSet);
    EXPECT_EQ(FileText(svc->config_path()), before);
  }
  // Both variables are present but blank, which must not count as set; otherwise the cases below
  // would all end in 409.
  auto svc = MustStart({.env = Environment{{"TAVIK_PLUGINS_ENABLED", "  "}, {"TAVIK_PLUGINS_DISABLED", ""}}});
  ASSERT_TRUE(svc);
  struct Case {
    const char* body;
    int status;
    std::string text;
  };
  // "[1]" is valid JSON but not an object, and its empty text means only the status is checked.
  // The 404 message echoes the id as sent, untrimmed: "nope " keeps its space and gives two before
  // 不存在, and an empty id likewise leaves two spaces in a row.
  for (const Case& c : {Case{"[1]", 400, ""}, Case{R"({"id":"nope ","enabled":true})", 404, "插件 nope  不存在\n"},
                        Case{R"({"id":"","enabled":true})", 404, "插件  不存在\n"}}) {
    SCOPED_TRACE(c.body);
    WireReply r = Do(*svc, {.method = "PUT", .target = "/api/plugins", .body = c.body});
    EXPECT_EQ(r.status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
  const std::string before = FileText(svc->config_path());
  {
    SaveBlocker blocked(*svc);
    WireReply r = Do(*svc, {.method = "PUT", .target = "/api/plugins", .body = R"({"id":"alpha","enabled":false})"});
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with("保存失败，原配置保持不变: 插件开关保存失败: ")) << r.body;
  }
  EXPECT_EQ(FileText(svc->config_path()), before);
  // The switch must not linger in memory either: alpha is still listed as enabled and without
  // pending_restart.
  EXPECT_EQ(Do(*svc, {.target = "/api/plugins"}).body, kInitialPlugins);
}

// A service built with no options has no plugins and no saver.
TEST(PluginEndpointsTest, NoPluginsAndNoSaver) {
  config::Config cfg;
  cfg.EmbedBackend = cfg.ClipBackend = "off";
  auto bare = server::Server::New(cfg, nullptr);
  auto handler = bare->Admin().Handler();
  ASSERT_TRUE(handler.has_value());
  // Port 0 lets the system pick a free port, which is read back through port() for the peer below.
  auto http = http::Server::Start({.addr = "127.0.0.1:0"}, *handler);
  ASSERT_TRUE(http.has_value());
  const Peer peer{.from = "", .to = "127.0.0.1", .port = (*http)->port()};
  EXPECT_EQ(Exchange(peer, Format({.target = "/api/plugins", .host = "127.0.0.1"})).body, "{\"plugins\":[]}\n");
  WireReply r = Exchange(peer, Format({.method = "PUT", .target = "/api/plugins", .host = "127.0.0.1",
                                       .body = R"({"id":"x","enabled":true})"}));
  // No plugin "x" exists here, yet the answer is 500 and not 404: the missing saver is noticed
  // before the id is looked up.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "当前运行形态不支持写回配置\n");
  (*http)->Shutdown(std::chrono::seconds(2));
  // Closed after the HTTP server has been shut down, so that the handler is not called on a
  // service that is going away.
  bare->Close();
}

// A plugin route the router refuses fails the mount, which ends start-up.
TEST(PluginHostTest, ARefusedRouteFailsTheMount) {
  // Declared before the server, which is given a pointer to it, so the plugin outlives the server.
  TestPlugin p("clash", "冲突", false);
  config::Config cfg;
  cfg.EmbedBackend = cfg.ClipBackend = "off";
  auto srv = server::Server::New(cfg, nullptr, {server::WithPlugins({&p}, {{"clash", true}})});
  plugin::Host& host = srv->Plugins().HostFor(p);
  // Takes a pattern the service itself serves. It has to be registered before Handler() is called,
  // because the clash only surfaces when the routes are mounted.
  host.HandleRoute("GET /api/plugins", [](http::ResponseWriter&, http::Request&) {});
  auto handler = srv->Admin().Handler();
  ASSERT_FALSE(handler.has_value());
  EXPECT_NE(handler.error().message().find("/api/plugins"), std::string::npos) << handler.error().message();
  // Mounting into a fresh router must fail as well, so the clash is reported by Mount itself and
  // not only through Handler().
  http::Router router;
  EXPECT_FALSE(srv->Admin().Mount(router).has_value());
  srv->Close();
}

TEST(PluginHostTest, RoutesOfActiveAndInactivePlugins) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  WireReply r = Do(*svc, {.target = "/api/alpha/ping"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"plugin\":\"alpha\"}\n");
  struct Case {
    const char* target;
    const char* name;
  };
  // Routes of a switched-off plugin still exist and answer 503 with the plugin's display name, so
  // a caller learns how to turn it on instead of getting a plain 404.
  for (const Case& c : {Case{"/api/beta/ping", "贝塔"}, Case{"/api/beta/empty", "贝塔"}, Case{"/api/lab/ping", "实验室插件"}}) {
    SCOPED_TRACE(c.target);
    r = Do(*svc, {.target = c.target});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, Sprintf("插件「%s」已停用（设置 → 实验室可开启，或 daemon.toml [plugins] 配置；改动重启生效）\n", c.name));
  }
  // Behind the access check like every admin route.
  r = Exchange({.from = "", .to = "127.0.0.1", .port = svc->remote_port()},
               Format({.target = "/api/alpha/ping", .host = "x"}));
  EXPECT_EQ(r.status, 403);
}

TEST(PluginHostTest, OnlyActivePluginsAddTools) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  std::vector<std::string> names;
  for (const mcp::Tool& t : svc->server().Tools()) names.push_back(t.name);
  // Compares the whole list in order, so an extra tool from beta or lab would fail as surely as a
  // missing one from alpha.
  EXPECT_EQ(names, kServiceToolNames);

  struct stat st;
  // Checked up front so that a missing tool directory fails with a setup hint and not with an
  // obscure launch error.
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  // Lists the tools a second time through a real client at /mcp. NO_COLOR keeps escape codes out
  // of the output, which is compared exactly, and the combined stream puts the script's error text
  // into the failure message.
  process::Command cmd{.program = kNodeDir + "/node",
                       .args = {"service/list_tools.mjs", svc->base_url() + "/mcp"},
                       .dir = kTests,
                       .env = {{"NO_COLOR", "1"}},
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  EXPECT_EQ(out.stdout_text, ServiceToolLines());
}

// Polls every 10 ms and returns the very view that satisfied `done`, so callers can check its
// other fields without a second lookup. An id with no view yet just keeps the wait going; nullopt
// means the limit ran out.
std::optional<server::TaskView> WaitTask(Service& svc, const std::string& id,
                                         const std::function<bool(const server::TaskView&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<server::TaskView> v = svc.server().Tasks().ViewForTesting(id);
    if (v && done(*v)) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Matches a whole log entry, not part of one. A view without logs counts as not logged, so it can
// be used while a task is still waiting.
bool Logged(const server::TaskView& v, std::string_view line) {
  return v.logs_tail && std::find(v.logs_tail->begin(), v.logs_tail->end(), line) != v.logs_tail->end();
}

TEST(PluginHostTest, TasksOfActiveInactiveAndUnknownKinds) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  TestPlugin& alpha = svc->plugin("alpha");
  TestPlugin& beta = svc->plugin("beta");

  // The worker kind holds the worker; the side kind runs beside it.
  auto job = alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = "/f", .Path = "p", .Target = "t"});
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->State, "queued");
  // The target "fail" makes this task end in an error, which gives the test one success and one
  // failure to compare.
  auto side = alpha.host()->SubmitTask({.Kind = alpha.side_kind(), .Folder = "/f", .Path = "", .Target = "fail"});
  ASSERT_TRUE(side.has_value());
  auto started = [](const server::TaskView& v) { return Logged(v, "started"); };
  ASSERT_TRUE(WaitTask(*svc, job->ID, started));
  ASSERT_TRUE(WaitTask(*svc, side->ID, started));
  // The job still holds the worker although the side task has already logged its start, which
  // shows the two overlap.
  EXPECT_EQ(svc->server().Tasks().ViewForTesting(job->ID)->state, "running");

  // Waits for either ending, so a task that ends the wrong way fails the state check at once
  // instead of using up the whole time limit.
  auto ended = [](const server::TaskView& v) { return v.state == "done" || v.state == "failed"; };
  // Opened only after the overlap has been checked; any earlier and the job might already be
  // finished when "running" is expected.
  alpha.gate().Open();
  auto done = WaitTask(*svc, job->ID, ended);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, "done");
  EXPECT_EQ(done->error, "");
  auto failed = WaitTask(*svc, side->ID, ended);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, "failed");
  EXPECT_EQ(failed->error, "插件任务失败");

  // An inactive plugin's kinds are registered without a runner.
  for (const std::string& kind : {beta.job_kind(), beta.side_kind()}) {
    SCOPED_TRACE(kind);
    auto ref = beta.host()->SubmitTask({.Kind = kind, .Folder = "/f", .Path = "", .Target = ""});
    // Submission succeeds for a switched-off plugin; the error appears on the task once it is run,
    // with advice on how to make a retry work.
    ASSERT_TRUE(ref.has_value());
    auto v = WaitTask(*svc, ref->ID, ended);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state, "failed");
    EXPECT_EQ(v->error, "任务类型 " + kind + " 未注册（对应插件已停用；在 daemon.toml [plugins] 移出 disabled 后重启即可重试）");
  }

  // A kind nobody registered is refused instead of running as an indexing
  // of its folder.
  auto unknown = alpha.host()->SubmitTask({.Kind = "folder_x", .Folder = svc->dir(), .Path = "", .Target = ""});
  // Unlike a switched-off plugin's kind, this one is turned down at submission and yields no task
  // to wait for.
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "任务类型 folder_x 未注册");
}

}  // namespace
}  // namespace tavik::testservice
