// The desktop window on a real display (tests/gui/run-headless). The shell
// cases run the window in a child process of this binary each (GTK and
// WebKit are set up once per process), against a loopback stand-in for the
// service; the command cases run the real executable.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/file.h"
#include "base/strings.h"
#include "desktop/window.h"
#include "platform/process/process.h"
#include "tests/support/fake_service.h"
#include "tests/support/programs.h"
#include "tray/testing/dbusmenu_client.h"

extern char** environ;

namespace tavik::desktop {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kSelf = "/proc/self/exe";

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + what.size())) ++n;
  return n;
}

bool Headless() { return !Environment::Process().Get("TAVIK_HEADLESS").empty(); }
std::string Env(const char* name) { return std::string(Environment::Process().Get(name)); }

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

testsupport::CannedReply Html(std::string body) {
  return {.body = "<!doctype html><meta charset=utf-8>" + std::move(body), .content_type = "text/html; charset=utf-8"};
}

using tavik::tray::trayhost::Bus;
using tavik::tray::trayhost::Item;
using tavik::tray::trayhost::MenuEntry;
using tavik::tray::trayhost::Click;
using tavik::tray::trayhost::IdOf;
using tavik::tray::trayhost::Layout;
using tavik::tray::trayhost::AwaitItem;

// The tray's menu entry `label` clicked over dbusmenu, as a status-notifier
// host would; false when the item or the entry is not found.
bool ClickTray(const std::string& label) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (shared == nullptr) return false;
  std::string own = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  Bus bus;
  if (!bus.ok()) return false;
  std::optional<Item> item = AwaitItem(bus, own);
  if (!item) return false;
  int id = IdOf(Layout(bus, *item), label);
  if (id < 0) return false;
  Click(bus, *item, id);
  return true;
}

// What the child prints for the parent: one "check: <name> <value>" line each.
void Report(const std::string& name, const std::string& value) {
  std::printf("check: %s %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// The shell against a stand-in service whose panel page never says it is
// shown, with a link to a page of another loopback origin.
TEST(DesktopScenario, Shell) {
  if (Env("TAVIK_DESKTOP_SCENARIO") != "shell") GTEST_SKIP() << "runs only as a child of DesktopGuiTest";
  testsupport::FakeService foreign([](const testsupport::RecordedRequest&) {
    return Html("<title>外站</title><p>外站页面</p>");
  });
  testsupport::FakeService service([&](const testsupport::RecordedRequest& r) {
    if (r.target.starts_with("/api/echo")) return testsupport::CannedReply{.body = "{\"echo\":true}"};
    return Html("<title>测试面板</title><a id=out href='" + foreign.url() + "/page'>外链</a>" +
                "<a id=pop target=_blank href='" + foreign.url() + "/popup'>新窗口</a>");
  });
  std::mutex mu;
  std::vector<std::string> shutdowns, saved;
  const std::string config = Env("TAVIK_DESKTOP_CONFIG");

  SetStartedHookForTesting([&](ShellForTesting& shell) {
    Report("visible-at-start", shell.Visible() ? "1" : "0");
    Report("shown", Eventually([&] { return shell.Visible(); }) ? "1" : "0");
    Report("injected", shell.Evaluate("typeof window.tavikDesktop.emit + ' ' + window.tavikDesktop.loopbackBase")
                           .value_or("error"));
    // A bridge call as the panel makes it: the body only in X-JSON-Body.
    auto call = [&](const std::string& method, const std::string& body) {
      return shell
          .Evaluate("fetch('/desktop/bridge/" + method +
                    "', {method: 'POST', headers: {'X-JSON-Body': encodeURIComponent(" + body +
                    ")}}).then(async r => r.status + ' ' + (await r.text()).trim())")
          .value_or("error");
    };
    Report("hello", call("Hello", "'{\"msg\":\"hi\"}'"));
    Report("set-addr", call("SetServerAddr", "'{\"addr\":\" [::1]:9000 \"}'"));
    Report("get-addr", call("GetServerAddr", "''"));
    Report("lower-case", call("alert", "''"));
    Report("proxied", shell.Evaluate("fetch('/api/echo').then(r => r.text())").value_or("error"));

    // Events both ways: the page's "panel:shown" reaches the shell, and
    // Ctrl+O reaches the page as "menu:add-folder" without data.
    (void)shell.Evaluate("(window.__added = [], window.tavikDesktop.on('menu:add-folder', (...d) => __added.push(d.length)), 0)");
    (void)shell.Evaluate("window.tavikDesktop.emit('panel:shown')");
    // Two runs: a key sent to a window from xdotool's window stack is a
    // synthetic event, which GTK ignores.
    (void)process::Run({.program = "xdotool", .args = {"search", "--onlyvisible", "--name", "^Tavik$", "windowactivate", "--sync"}},
                       Context::Background().WithTimeout(30s));
    process::Outcome key = process::Run({.program = "xdotool", .args = {"key", "--clearmodifiers", "ctrl+o"}},
                                        Context::Background().WithTimeout(30s));
    Report("ctrl-o", key.ok() ? "sent" : key.stdout_text + key.stderr_text);
    Eventually([&] { return shell.Evaluate("__added.length").value_or("") == "1"; }, 30s);
    Report("add-folder", shell.Evaluate("JSON.stringify(__added)").value_or("error"));

    // The mend: a link or a new window to another origin opens outside,
    // and the window stays on the panel.
    (void)shell.Evaluate("document.getElementById('out').click()");
    (void)shell.Evaluate("document.getElementById('pop').click()");
    Report("opened", Eventually([&] {
             Result<std::string> rec = ReadFile(Env("TAVIK_DESKTOP_OPENED"));
             return rec && strings::Split(strings::TrimSpace(*rec), "\n").size() >= 2;
           }) ? "1" : "0");
    std::this_thread::sleep_for(200ms);  // a navigation that was let through would have started by now
    Report("page-after-link", shell.PageURL());

    // Closing only hides; the tray's entry brings the window back.
    (void)process::Run({.program = "wmctrl", .args = {"-c", "Tavik"}}, Context::Background().WithTimeout(30s));
    Report("hidden-by-close", Eventually([&] { return !shell.Visible(); }) ? "1" : "0");
    Report("tray-click", ClickTray("打开配置面板") ? "1" : "0");
    Report("shown-by-tray", Eventually([&] { return shell.Visible(); }) ? "1" : "0");

    // A foreign page in the window cannot reach the bridge.
    shell.LoadURLForTesting(foreign.url() + "/page");
    Eventually([&] { return shell.PageURL().starts_with(foreign.url()); });
    Report("foreign-page", shell.PageURL());
    Report("foreign-call",
           shell
               .Evaluate("fetch('tavik://app/desktop/bridge/SetServerAddr', {method: 'POST', body: "
                         "'{\"addr\":\"127.0.0.1:1\"}'}).then(async r => r.status + ' ' + (await r.text()).trim(), e => 'refused')")
               .value_or("error"));
    shell.Quit("测试退出");
  });

  Options opts{.Addr = "127.0.0.1:" + std::to_string(service.port()),
               .UIURL = service.url() + "/ui",
               .ConfigPath = config,
               .Version = "test",
               .Shutdown =
                   [&](const std::string& reason) {
                     std::lock_guard lock(mu);
                     shutdowns.push_back(reason);
                   },
               .OnAddrSaved =
                   [&](const std::string& addr) {
                     std::lock_guard lock(mu);
                     saved.push_back(addr);
                   }};
  Result<void> ran = desktop::Run(opts);
  Report("run", ran ? "ok" : ran.error().message());
  Report("shutdowns", strings::Join(shutdowns, "|"));
  Report("saved", strings::Join(saved, "|"));
}

// Local storage is kept in the configuration directory across runs.
TEST(DesktopScenario, Storage) {
  if (Env("TAVIK_DESKTOP_SCENARIO") != "storage") GTEST_SKIP() << "runs only as a child of DesktopGuiTest";
  testsupport::FakeService service([](const testsupport::RecordedRequest&) { return Html("<title>测试面板</title>"); });
  SetStartedHookForTesting([](ShellForTesting& shell) {
    Eventually([&] { return shell.Evaluate("typeof window.tavikDesktop").value_or("") == "\"object\""; });
    Result<std::string> token = shell.Evaluate("localStorage.getItem('tavik_admin_token')");
    Report("token", token ? *token : "error: " + token.error().message());
    (void)shell.Evaluate("localStorage.setItem('tavik_admin_token', 'tok-1')");
    shell.Quit("测试退出");
  });
  Result<void> ran = desktop::Run({.Addr = "127.0.0.1:" + std::to_string(service.port()),
                                   .ConfigPath = Env("TAVIK_DESKTOP_CONFIG")});
  Report("run", ran ? "ok" : ran.error().message());
}

class DesktopGuiTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Headless()) GTEST_SKIP() << "needs tests/gui/run-headless";
    if (!Env("TAVIK_DESKTOP_SCENARIO").empty()) GTEST_SKIP() << "a scenario child";
    bin_ = dir_.Join("bin");
    opened_ = dir_.Join("opened");
    ASSERT_TRUE(MakeDirs(bin_).has_value());
    ASSERT_TRUE(MakeDirs(dir_.Join("home")).has_value());
    ASSERT_TRUE(MakeDirs(dir_.Join("tmp")).has_value());
    ASSERT_TRUE(WriteFile(bin_ + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened_ + "'\n", 0755).has_value());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> BaseEnv() {
    return {{"HOME", dir_.Join("home")},
            {"TMPDIR", dir_.Join("tmp")},
            {"XDG_CONFIG_HOME", dir_.Join("home/.config")},
            {"XDG_DATA_HOME", dir_.Join("home/.local/share")},
            {"TAVIK_CONFIG", std::nullopt},
            {"TAVIK_ADDR", std::nullopt},
            {"PATH", bin_ + ":" + Env("PATH")},
            // WebKit's threads trip the leak checker's stop-the-world.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }

  std::map<std::string, std::string> Checks(const std::string& out) {
    std::map<std::string, std::string> checks;
    for (std::string_view line : strings::Split(out, "\n")) {
      if (!line.starts_with("check: ")) continue;
      line.remove_prefix(7);
      size_t sp = line.find(' ');
      checks[std::string(line.substr(0, sp))] = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    }
    return checks;
  }

  // `tavik desktop` in the background with its output in `log`.
  pid_t SpawnDesktop(const std::string& port, const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  auto env = BaseEnv();
  env.push_back({"TAVIK_DESKTOP_DEBUG", "1"});
  for (auto& [k, v] : env) {
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(k + "="); });
    if (v) envs.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s = {TAVIK_EXE, "desktop", "--addr", "127.0.0.1:" + port};
  std::vector<char*> argv;
  for (std::string& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, TAVIK_EXE, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;

  }

  testsupport::TempDir dir_;
  std::string bin_, opened_;
};

TEST_F(DesktopGuiTest, ShellShowsThePanelKeepsTheWindowOnItAndQuitsOnce) {
  auto env = BaseEnv();
  const std::string config = dir_.Join("x/daemon.toml");
  env.push_back({"TAVIK_DESKTOP_SCENARIO", "shell"});
  env.push_back({"TAVIK_DESKTOP_CONFIG", config});
  env.push_back({"TAVIK_DESKTOP_OPENED", opened_});
  env.push_back({"TAVIK_DESKTOP_DEBUG", "1"});
  process::Outcome out = process::Run({.program = kSelf,
                                       .args = {"--gtest_filter=DesktopScenario.Shell"},
                                       .env = env,
                                       .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(300s));
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  auto c = Checks(out.stdout_text);
  // Hidden at creation; shown 3 s later although the page never said so.
  EXPECT_EQ(c["visible-at-start"], "0");
  EXPECT_EQ(c["shown"], "1");
  EXPECT_THAT(c["injected"], testing::MatchesRegex(R"("function http://127\.0\.0\.1:[0-9]+")"));
  EXPECT_EQ(c["hello"], "\"200 \\\"ok\\\"\"");
  EXPECT_EQ(c["set-addr"], "\"200 {\\\"ok\\\":true}\"");
  EXPECT_EQ(c["get-addr"], "\"200 \\\"[::1]:9000\\\"\"");
  EXPECT_EQ(c["lower-case"], "\"404 未知桥方法 alert\"");
  EXPECT_EQ(c["proxied"], "\"{\\\"echo\\\":true}\"");
  EXPECT_EQ(c["ctrl-o"], "sent");
  EXPECT_EQ(c["add-folder"], "\"[0]\"");
  EXPECT_THAT(out.stdout_text, HasSubstr("[bridge] 收到 panel:shown（前端首帧就绪）"));
  EXPECT_THAT(out.stdout_text, HasSubstr("[bridge] 菜单触发 menu:add-folder"));
  EXPECT_EQ(c["opened"], "1");
  EXPECT_EQ(c["page-after-link"], "tavik://app/ui/");
  EXPECT_EQ(c["hidden-by-close"], "1");
  EXPECT_EQ(c["tray-click"], "1");
  EXPECT_EQ(c["shown-by-tray"], "1");
  EXPECT_THAT(c["foreign-page"], HasSubstr("/page"));
  EXPECT_EQ(c["foreign-call"], "\"403 桥接调用仅限配置面板\"");
  EXPECT_EQ(c["run"], "ok");
  EXPECT_EQ(c["shutdowns"], "测试退出");
  EXPECT_EQ(c["saved"], "[::1]:9000");

  Result<std::string> opened = ReadFile(opened_);
  ASSERT_TRUE(opened.has_value());
  EXPECT_THAT(*opened, HasSubstr("/page\n"));
  EXPECT_THAT(*opened, HasSubstr("/popup\n"));
  Result<std::string> saved = ReadFile(config);
  ASSERT_TRUE(saved.has_value());
  EXPECT_THAT(*saved, HasSubstr("[::1]:9000"));
  EXPECT_THAT(*saved, Not(HasSubstr("127.0.0.1:1")));
  EXPECT_TRUE(IsDir(dir_.Join("x/webview2")));
}

TEST_F(DesktopGuiTest, LocalStorageSurvivesARestart) {
  auto env = BaseEnv();
  env.push_back({"TAVIK_DESKTOP_SCENARIO", "storage"});
  env.push_back({"TAVIK_DESKTOP_CONFIG", dir_.Join("cfg/daemon.toml")});
  std::vector<std::string> tokens;
  for (int run = 0; run < 2; ++run) {
    process::Outcome out = process::Run({.program = kSelf,
                                         .args = {"--gtest_filter=DesktopScenario.Storage"},
                                         .env = env,
                                         .output = process::Output::kCombined},
                                        Context::Background().WithTimeout(300s));
    ASSERT_TRUE(out.ok()) << out.stdout_text;
    auto c = Checks(out.stdout_text);
    EXPECT_EQ(c["run"], "ok");
    tokens.push_back(c["token"]);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"null", "\"tok-1\""}));
}

// A running instance holds the lock: the second start says so, exits 0 and
// starts nothing.
TEST_F(DesktopGuiTest, SecondInstancePrintsTheNoticeAndStartsNothing) {
  const std::string lock = dir_.Join("tmp/tavik.desktop.v1.lock");
  int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  process::Outcome out = process::Run(
      {.program = TAVIK_EXE, .args = {"desktop", "--addr", "127.0.0.1:1"}, .env = BaseEnv()},
      Context::Background().WithTimeout(60s));
  ::close(fd);
  EXPECT_TRUE(out.ok()) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "Tavik 桌面版已在运行（关窗只是隐藏，服务常驻）——可从系统菜单栏托盘唤起窗口（macOS 关窗后 Dock 图标已隐藏）。\n");
  EXPECT_THAT(out.stderr_text, Not(HasSubstr("MCP 服务已监听")));
  EXPECT_FALSE(Exists(dir_.Join("home/.config/tavik/daemon.toml")));
}

// A start that fails (the port is taken) reports the error and ends with
// status 1; without a terminal on standard error no dialog is shown.
TEST_F(DesktopGuiTest, FailedStartReportsTheErrorWithStatusOne) {
  testsupport::FakeService taken([](const testsupport::RecordedRequest&) { return testsupport::CannedReply{}; });
  process::Outcome out = process::Run(
      {.program = TAVIK_EXE, .args = {"desktop", "--addr", "127.0.0.1:" + std::to_string(taken.port())}, .env = BaseEnv()},
      Context::Background().WithTimeout(120s));
  EXPECT_EQ(out.exit_code, 1) << out.stdout_text << out.stderr_text;
  EXPECT_THAT(out.stderr_text, HasSubstr("❌"));
  EXPECT_THAT(out.stderr_text, HasSubstr(std::to_string(taken.port())));
}

// The real command: the window shows the panel, wmctrl's close only hides
// it while the service answers, and SIGTERM ends everything with status 0.
TEST_F(DesktopGuiTest, CloseHidesTheWindowWhileTheServiceRunsAndSigtermEndsIt) {
  Result<std::string> wmctrl = testsupport::RequireProgram("wmctrl");
  Result<std::string> xdotool = testsupport::RequireProgram("xdotool");
  ASSERT_TRUE(wmctrl) << wmctrl.error().message();
  ASSERT_TRUE(xdotool) << xdotool.error().message();
  testsupport::FakeService probe([](const testsupport::RecordedRequest&) { return testsupport::CannedReply{}; });
  const std::string port = std::to_string(probe.port() + 1);  // a free neighbour, most likely
  const std::string log = dir_.Join("desktop.log");

  pid_t pid = SpawnDesktop(port, log);
  ASSERT_GT(pid, 0);

  auto run = [](const std::string& program, std::vector<std::string> args) {
    return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(30s));
  };
  auto visible = [&] { return run(*xdotool, {"search", "--onlyvisible", "--name", "^Tavik$"}).ok(); };
  auto panel_answers = [&] {
    return run("curl", {"-sf", "-o", "/dev/null", "http://127.0.0.1:" + port + "/ui/"}).ok();
  };
  EXPECT_TRUE(Eventually(visible, 120s)) << ReadFile(log).value_or("");
  if (std::string shots = Env("TAVIK_SCREENSHOT_DIR"); !shots.empty()) {
    // Once the panel has asked for its task list it has drawn the page;
    // the pause only lets the picture settle.
    EXPECT_TRUE(Eventually([&] { return ReadFile(log).value_or("").find("GET /api/tasks") != std::string::npos; }));
    std::this_thread::sleep_for(3s);
    (void)run("import", {"-window", "root", shots + "/desktop-videos.png"});
  }
  EXPECT_TRUE(run(*wmctrl, {"-c", "Tavik"}).ok());
  EXPECT_TRUE(Eventually([&] { return !visible(); }));
  EXPECT_TRUE(panel_answers());
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(log).value_or("");
  std::string text = ReadFile(log).value_or("");
  EXPECT_THAT(text, HasSubstr("正在退出（收到系统信号 terminated）…"));
  EXPECT_EQ(Count(text, "正在退出"), 1) << text;
}

// Ctrl+Q quits through the menu: the service is stopped once, with the
// menu's reason, although the application's own shutdown follows.
TEST_F(DesktopGuiTest, CtrlQQuitsOnceWithTheMenuReason) {
  Result<std::string> xdotool = testsupport::RequireProgram("xdotool");
  ASSERT_TRUE(xdotool) << xdotool.error().message();
  testsupport::FakeService probe([](const testsupport::RecordedRequest&) { return testsupport::CannedReply{}; });
  const std::string port = std::to_string(probe.port() + 2);
  const std::string log = dir_.Join("desktop.log");
  pid_t pid = SpawnDesktop(port, log);
  ASSERT_GT(pid, 0);
  auto run = [](const std::string& program, std::vector<std::string> args) {
    return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(30s));
  };
  std::string wid;
  EXPECT_TRUE(Eventually([&] {
    process::Outcome found = run(*xdotool, {"search", "--onlyvisible", "--name", "^Tavik$"});
    wid = std::string(strings::TrimSpace(found.stdout_text));
    return found.ok() && !wid.empty();
  }, 120s)) << ReadFile(log).value_or("");
  wid = wid.substr(0, wid.find('\n'));
  (void)run(*xdotool, {"windowactivate", "--sync", wid});
  EXPECT_TRUE(run(*xdotool, {"key", "--clearmodifiers", "ctrl+q"}).ok());
  int status = 0;
  bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  std::string text = ReadFile(log).value_or("");
  ASSERT_TRUE(ended) << text;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_EQ(Count(text, "正在退出（菜单退出）…"), 1) << text;
  EXPECT_EQ(Count(text, "正在退出"), 1) << text;
}

}  // namespace
}  // namespace tavik::desktop
