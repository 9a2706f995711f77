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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "desktop/window.h"
#include "platform/gui/gui.h"
#include "platform/image/codec.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "tests/support/fake_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"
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
size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t i = text.find(what); i != std::string_view::npos; i = text.find(what, i + what.size())) ++n;
  return n;
}

bool Headless() { return !Environment::Process().Get("TAVIK_HEADLESS").empty(); }
std::string Env(const char* name) { return std::string(Environment::Process().Get(name)); }

// `limit` is scaled for the sanitiser build (time_limits.h).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

process::Outcome Tool(const std::string& program, std::vector<std::string> args) {
  return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(testsupport::Limit(60s)));
}

// The visible windows named exactly `title`, first the oldest.
std::vector<std::string> WindowsNamed(const std::string& title) {
  process::Outcome found = Tool("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
  std::vector<std::string> out;
  for (const std::string& line : strings::Split(found.stdout_text, "\n")) {
    if (!strings::TrimSpace(line).empty()) out.emplace_back(strings::TrimSpace(line));
  }
  return out;
}

// Answers the dialog titled `title` as a user would, with real key and
// pointer events ("%1" is the dialog's window), trying again until `done`.
void AnswerDialog(const std::string& title, const std::vector<std::vector<std::string>>& steps,
                  const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(90s);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::string> w = WindowsNamed(title);
    if (w.empty()) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    (void)Tool("xdotool", {"windowactivate", "--sync", w[0]});
    for (auto step : steps) {
      for (std::string& arg : step) {
        if (arg == "%1") arg = w[0];
      }
      (void)Tool("xdotool", step);
    }
    Eventually([&] { return done(); }, 3s);
  }
}

// Runs `call` while a driver answers the dialog it opens.
template <typename Call>
auto WhileAnswering(const std::string& title, const std::vector<std::vector<std::string>>& steps, Call call) {
  std::atomic<bool> done = false;
  std::jthread driver([&] { AnswerDialog(title, steps, [&] { return done.load(); }); });
  auto result = call();
  done = true;
  return result;
}

// `argv` in the background with standard output and error in `log`; the
// process's environment with `env` over it.
pid_t SpawnLogged(const std::vector<std::string>& argv_s,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                  const std::string& log) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (auto& [k, v] : env) {
    std::erase_if(envs, [&](const std::string& s) { return s.starts_with(k + "="); });
    if (v) envs.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (std::string& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv_s;
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Ends `pid` (SIGKILL after `grace` without an exit); its wait status.
int Reap(pid_t pid, std::chrono::seconds grace) {
  int status = 0;
  if (Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, grace)) return status;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

std::string Curl(const std::string& url) {
  return Tool("curl", {"-s", "--max-time", "20", url}).stdout_text;
}

void Screenshot(const std::string& name) {
  if (std::string dir = Env("TAVIK_SCREENSHOT_DIR"); !dir.empty()) {
    (void)Tool("import", {"-window", "root", dir + "/" + name});
  }
}

// The screen once it has settled: two captures in a row alike (a late
// paint or an animation still running differs).
void SettledScreenshot(const std::string& name) {
  if (Env("TAVIK_SCREENSHOT_DIR").empty()) return;
  std::string last;
  (void)Eventually([&] {
    process::Outcome now = Tool("import", {"-window", "root", "-depth", "8", "rgb:-"});
    const bool same = now.ok() && !now.stdout_text.empty() && now.stdout_text == last;
    last = std::move(now.stdout_text);
    return same;
  }, 30s);
  Screenshot(name);
}

testsupport::CannedReply Html(std::string body) {
  return {.body = "<!doctype html><meta charset=utf-8>" + std::move(body), .content_type = "text/html; charset=utf-8"};
}

using tavik::tray::trayhost::Bus;
using tavik::tray::trayhost::Item;
using tavik::tray::trayhost::MenuEntry;
using tavik::tray::trayhost::Click;
using tavik::tray::trayhost::IdOf;
using tavik::tray::trayhost::AwaitLayout;
using tavik::tray::trayhost::AwaitItem;
using tavik::tray::trayhost::RegisteredItems;

// The tray's menu entry `label` clicked over dbusmenu, as a status-notifier
// host would: "1", or what was not found.
std::string ClickTray(const std::string& label) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (shared == nullptr) return "no session bus";
  std::string own = g_dbus_connection_get_unique_name(shared);
  g_object_unref(shared);
  Bus bus;
  if (!bus.ok()) return "no private bus connection";
  std::optional<Item> item = AwaitItem(bus, own);
  if (!item) {
    // What the watcher holds tells a registration that never came from one
    // made under another connection of this process.
    std::optional<std::vector<std::string>> entries = RegisteredItems(bus);
    const std::string held = entries ? "[" + strings::Join(*entries, ", ") + "]" : "unreadable";
    return "the tray never registered with the watcher (this process is " + own + "; the watcher holds " + held + ")";
  }
  std::vector<MenuEntry> entries = AwaitLayout(bus, *item, 1);
  int id = IdOf(entries, label);
  if (id < 0) {
    std::vector<std::string> labels;
    for (const MenuEntry& e : entries) labels.push_back(e.label);
    return "no entry " + label + " among [" + strings::Join(labels, ", ") + "]";
  }
  Click(bus, *item, id);
  return "1";
}

// What the child prints for the parent: one "check: <name> <value>" line each.
void Report(const std::string& name, const std::string& value) {
  std::printf("check: %s %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

// Runs the shell on `addr`, reporting how the run ended, the shutdown
// reasons it gave and the addresses it saved.
void RunReported(const std::string& addr, const std::string& ui, const std::string& config) {
  std::mutex mu;
  std::vector<std::string> shutdowns, saved;
  Options opts{.Addr = addr,
               .UIURL = ui,
               .ConfigPath = config,
               .Version = "test",
               .Shutdown =
                   [&](const std::string& reason) {
                     std::lock_guard lock(mu);
                     shutdowns.push_back(reason);
                   },
               .OnAddrSaved =
                   [&](const std::string& a) {
                     std::lock_guard lock(mu);
                     saved.push_back(a);
                   }};
  Result<void> ran = desktop::Run(opts);
  Report("run", ran ? "ok" : ran.error().message());
  Report("shutdowns", strings::Join(shutdowns, "|"));
  Report("saved", strings::Join(saved, "|"));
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
  const std::string config = Env("TAVIK_DESKTOP_CONFIG");

  SetStartedHookForTesting([&](ShellForTesting& shell) {
    Report("visible-at-start", shell.Visible() ? "1" : "0");
    Report("shown", Eventually([&] { return shell.Visible(); }) ? "1" : "0");
    // Shown after 3 s whatever the page does: on a busy machine the panel
    // may still be loading then.
    Eventually([&] { return shell.Evaluate("typeof window.tavikDesktop").value_or("") == "\"object\""; });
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
                       Context::Background().WithTimeout(testsupport::Limit(30s)));
    process::Outcome key = process::Run({.program = "xdotool", .args = {"key", "--clearmodifiers", "ctrl+o"}},
                                        Context::Background().WithTimeout(testsupport::Limit(30s)));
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
    // A navigation let through would have started before a round trip to
    // the page that follows the decisions returns.
    (void)shell.Evaluate("0");
    Report("page-after-link", shell.PageURL());

    // Closing only hides; the tray's entry brings the window back.
    (void)process::Run({.program = "wmctrl", .args = {"-c", "Tavik"}}, Context::Background().WithTimeout(testsupport::Limit(30s)));
    Report("hidden-by-close", Eventually([&] { return !shell.Visible(); }) ? "1" : "0");
    Report("tray-click", ClickTray("打开配置面板"));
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

  RunReported("127.0.0.1:" + std::to_string(service.port()), service.url() + "/ui", config);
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

// A request still being answered when the loop ends: stopping the window's
// requests ends its reply and waits for its handler, so whatever the
// handler uses may go right after.
TEST(DesktopScenario, Inflight) {
  if (Env("TAVIK_DESKTOP_SCENARIO") != "inflight") GTEST_SKIP() << "runs only as a child of DesktopGuiTest";
  Result<std::unique_ptr<gui::Application>> app = gui::Application::New({.name = "Tavik"});
  ASSERT_TRUE(app.has_value()) << app.error().message();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, loop_ended = false;
  std::atomic<bool> returned = false;
  std::atomic<int> refused_writes = 0;
  std::unique_ptr<gui::Window> win = (*app)->NewWindow({
      .title = "Inflight",
      .url = "tavik://app/slow",
      .scheme = "tavik",
      .handler =
          [&](gui::SchemeRequest, gui::SchemeReply reply) {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return loop_ended; });
            lock.unlock();
            // Nobody reads any more: without an end from the window this
            // blocks once the pipe is full.
            reply.Start(200, {{"Content-Type", "text/plain"}});
            const std::string chunk(64 * 1024, 'x');
            while (reply.Write(chunk)) {
            }
            refused_writes.fetch_add(1);
            returned.store(true);
          },
  });
  std::jthread quitter([&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
    lock.unlock();
    (*app)->Quit();
  });
  (*app)->Run();
  {
    std::lock_guard lock(mu);
    loop_ended = true;
  }
  cv.notify_all();
  win->StopRequests();
  Report("returned", returned.load() ? "1" : "0");
  Report("refused", std::to_string(refused_writes.load()));
  win.reset();
}

// The real panel in the window against a real service: the videos page
// with an indexed video, the player in the drawer on the loopback base,
// the bridge's dialogs, the settings page's general tab, the access page's
// save, Ctrl+O with the folder picker, and drops from another program.
TEST(DesktopScenario, Panel) {
  if (Env("TAVIK_DESKTOP_SCENARIO") != "panel") GTEST_SKIP() << "runs only as a child of DesktopGuiTest";
  const std::string addr = Env("TAVIK_DESKTOP_SERVICE");
  const std::string work = Env("TAVIK_DESKTOP_WORK");
  const std::string base = "http://" + addr;

  SetStartedHookForTesting([&](ShellForTesting& shell) {
    auto js = [&](const std::string& script) { return shell.Evaluate(script).value_or("error"); };
    auto until = [&](const std::string& script, std::chrono::seconds limit = 60s) {
      return Eventually([&] { return js(script) == "true"; }, limit);
    };
    // A page of the panel loaded anew; the old one is marked, so that what
    // it shows is not taken for the new page's.
    auto go = [&](const std::string& path, const std::string& ready) {
      (void)js("(window.__left = true, location.href = '" + path + "', 0)");
      return until("!window.__left && (" + ready + ")");
    };
    Report("shown", Eventually([&] { return shell.Visible(); }) ? "1" : "0");
    std::string tavik;
    Eventually([&] {
      std::vector<std::string> w = WindowsNamed("Tavik");
      if (!w.empty()) tavik = w[0];
      return !tavik.empty();
    });

    // The videos page with its video, then the video playing in the drawer.
    Report("videos", until("!!document.querySelector('[data-testid=video-name]')", 120s) ? "1" : "0");
    (void)Tool("xdotool", {"mousemove", "0", "0"});
    SettledScreenshot("window-videos.png");
    (void)js("document.querySelector('[data-testid=video-name]').click()");
    Report("player", until("!!document.querySelector('[data-testid=player]')") ? "1" : "0");
    Report("player-src", js("document.querySelector('[data-testid=player]').currentSrc"));
    (void)js("(() => { const p = document.querySelector('[data-testid=player]'); p.muted = true; p.play(); return 0; })()");
    // Started with a decoded picture and a moving clock is playing; how far
    // it gets in a minute depends on the machine's load.
    Report("playing", until("(() => { const p = document.querySelector('[data-testid=player]'); "
                            "return !p.paused && p.currentTime > 0 && p.videoWidth > 0; })()")
                          ? "1"
                          : js("(() => { const p = document.querySelector('[data-testid=player]'); "
                               "return [p.paused, p.currentTime, p.error && p.error.code, p.readyState].join(' '); })()"));
    Screenshot("window-playing.png");
    (void)js("document.querySelector('[data-testid=player]').pause()");

    // Exports the panel fetches itself and saves as downloads: the window puts
    // them into the user's download directory, made when missing, and the
    // panel says where each went.
    const std::string downloads = work + "/home/Downloads";
    const auto noted = [&](const std::string& text) {
      std::string quoted;
      json::Writer(quoted).String(text);
      return until("document.body.innerText.includes(" + quoted + ")")
                 ? "1"
                 : js("[...document.querySelectorAll('.ant-alert, .ant-message')].map(a => a.textContent).join('|')");
    };
    auto saved_named = [&](const std::function<bool(const std::string&)>& wanted) {
      std::string found;
      Eventually([&] {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(downloads, ec)) {
          const std::string name = e.path().filename().string();
          if (wanted(name) && !name.ends_with(".wkdownload")) found = e.path().string();
        }
        return !found.empty();
      });
      return found;
    };
    const std::string button_named = "[...document.querySelectorAll('button')].find(b => b.textContent.includes('";
    (void)js("(" + button_named + "导出 MP4')).click(), 0)");
    Report("clip-note", noted("已导出 " + downloads + "/演示 demo_0.0-5.0s.mp4"));
    Report("clip-file", saved_named([](const std::string& n) { return n == "演示 demo_0.0-5.0s.mp4"; }));

    const std::string export_button = button_named + "导出'))";
    Report("logs", go("/ui/settings?tab=logs", "!!" + export_button) ? "1" : "0");
    (void)js("(window.__fetched = [], window.__fetch = window.fetch, "
             "window.fetch = (u, i) => (window.__fetched.push(String(u)), window.__fetch(u, i)), 0)");
    (void)js("(" + export_button + ".click(), 0)");
    const std::string logs_file =
        saved_named([](const std::string& n) { return n.starts_with("tavik-logs") && n.ends_with(".log"); });
    Report("logs-file", logs_file);
    Report("logs-note", noted("已导出 " + logs_file));
    const std::string logs_url = js("window.__fetched.find(u => u.includes('/api/logs/export')) || ''");
    Report("logs-url", logs_url);
    // The same export straight from the service, right after.
    Result<json::Value> url_value = json::Parse(logs_url);
    const std::string path = url_value && url_value->if_string() ? *url_value->if_string() : "";
    if (path.starts_with("/api/logs/export")) {
      const std::string direct = Curl(base + path);
      Report("logs-same", !logs_file.empty() && ReadFile(logs_file).value_or("") == direct && !direct.empty() ? "1" : "0");
    }

    // Each remaining bridge method once, its arguments only in X-JSON-Body.
    auto call = [&](const std::string& method, const std::string& body) {
      return js("fetch('/desktop/bridge/" + method + "', {method: 'POST', headers: {'X-JSON-Body': encodeURIComponent('" +
                body + "')}}).then(async r => r.status + ' ' + (await r.text()).trim())");
    };
    Report("platform", call("Platform", ""));
    Report("show-window", call("ShowWindow", ""));
    Report("open-url", call("OpenURL", R"({"url":" https://example.com/help "})"));
    Report("open-file", call("OpenURL", R"({"url":"file:///etc/passwd"})"));
    Report("alert", WhileAnswering("桥接提示", {{"key", "Return"}},
                                   [&] { return call("Alert", R"({"title":"桥接提示","message":"来自页面"})"); }));
    Report("confirm", WhileAnswering("桥接确认", {{"key", "Return"}}, [&] {
             return call("Confirm", R"({"title":"桥接确认","message":"继续吗","okLabel":"继续"})");
           }));
    Report("select-cancel", WhileAnswering("桥接选目录", {{"key", "Escape"}},
                                           [&] { return call("SelectFolder", R"({"title":"桥接选目录"})"); }));

    // The settings page's general tab: login autostart and the address.
    const std::string autostart = work + "/home/.config/autostart/com.tavik.desktop.desktop";
    const std::string sw = "document.querySelector('[aria-label=开机自启]')";
    const std::string addr_input = "document.querySelector('[aria-label=服务地址]')";
    Report("general", go("/ui/settings?tab=general", "!!" + sw + " && !" + sw +
                                                         ".classList.contains('ant-switch-loading') && " + addr_input +
                                                         ".value !== ''")
                          ? "1"
                          : "0");
    Report("auto-before", js(sw + ".getAttribute('aria-checked')"));
    Report("addr-shown", js(addr_input + ".value"));
    (void)js(sw + ".click()");
    Report("auto-file", Eventually([&] { return PathExists(autostart); }) ? "1" : "0");
    Report("auto-after", until(sw + ".getAttribute('aria-checked') === 'true'") ? "true" : "false");
    (void)js("(() => { const i = " + addr_input +
             "; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, ' 127.0.0.1:9911 '); "
             "i.dispatchEvent(new Event('input', {bubbles: true})); return 0; })()");
    (void)js("[...document.querySelectorAll('button')].find(b => b.textContent.includes('保存地址')).click()");
    Report("addr-note", until("document.body.innerText.includes('已保存，下次启动生效')") ? "1" : "0");
    // A fresh page reads both back through the bridge.
    Report("reloaded", go("/ui/settings?tab=general", "!!" + sw + " && !" + sw +
                                                          ".classList.contains('ant-switch-loading') && " +
                                                          addr_input + ".value !== ''")
                           ? "1"
                           : "0");
    Report("auto-reloaded", js(sw + ".getAttribute('aria-checked')"));
    Report("addr-reloaded", js(addr_input + ".value"));
    (void)js(sw + ".click()");
    Report("auto-removed", Eventually([&] { return !PathExists(autostart); }) ? "1" : "0");

    // The access page saves a built-in skill document where the user says.
    const std::string skill_out = work + "/out/SKILL.md";
    Report("access", go("/ui/access?tab=skill",
                        "[...document.querySelectorAll('button')].some(b => b.textContent.includes('另存 vsx-render'))")
                         ? "1"
                         : "0");
    (void)js("[...document.querySelectorAll('button')].find(b => b.textContent.includes('另存 vsx-render')).click()");
    AnswerDialog("保存 vsx-render", {{"key", "ctrl+a"}, {"type", "--delay", "20", skill_out}, {"sleep", "0.5"}, {"key", "Return"}},
                 [&] { return PathExists(skill_out); });
    Report("skill-saved", PathExists(skill_out) ? "1" : "0");

    // Ctrl+O: the page asks for a folder with the picker and adds it.
    const std::string picked = work + "/picked videos";
    Report("home-again", go("/ui/", "!!document.querySelector('[data-testid=video-name]')") ? "1" : "0");
    auto folders_hold = [&](const std::vector<std::string>& paths) {
      std::string listed = Curl(base + "/api/folders");
      for (const std::string& p : paths) {
        if (listed.find("\"" + p + "\"") == std::string::npos) return false;
      }
      return true;
    };
    (void)Tool("xdotool", {"windowactivate", "--sync", tavik});
    (void)Tool("xdotool", {"key", "--clearmodifiers", "ctrl+o"});
    AnswerDialog("选择视频目录",
                 {{"mousemove", "--window", "%1", "58", "79", "click", "1"}, {"sleep", "0.5"}, {"key", "ctrl+l"},
                  {"type", "--delay", "20", picked + "/"}, {"sleep", "0.5"}, {"key", "Return"}, {"sleep", "0.5"},
                  {"key", "Return"}},
                 [&] { return folders_hold({picked}); });
    Report("picked-added", folders_hold({picked}) ? "1" : "0");

    // Drops from another program: first an empty list, then three paths.
    (void)js("(window.__drops = [], window.tavikDesktop.on('desktop:files-dropped', (...d) => __drops.push(d)), 0)");
    const std::vector<std::string> dropped = {work + "/drop a", work + "/drop b", work + "/drop c"};
    auto drag = [&](const std::vector<std::string>& paths, const std::string& name) {
      const std::string log = work + "/" + name + ".log";
      std::vector<std::string> argv = {"/usr/bin/python3", Env("TAVIK_DESKTOP_DRAG_SOURCE")};
      argv.insert(argv.end(), paths.begin(), paths.end());
      pid_t pid = SpawnLogged(argv, {}, log);
      if (pid <= 0) return std::string("spawn failed");
      Eventually([&] { return ReadFile(log).value_or("").find("ready") != std::string::npos; });
      std::string src;
      Eventually([&] {
        std::vector<std::string> w = WindowsNamed("DragSource");
        if (!w.empty()) src = w[0];
        return !src.empty();
      });
      (void)Tool("xdotool", {"windowmove", "--sync", src, "1220", "20"});
      // The pointer moves in steps, as a hand does, so both sides see the
      // drag begin, enter the window and settle over it.
      (void)Tool("xdotool", {"mousemove", "--window", src, "60", "50", "sleep", "0.2", "mousedown", "1", "sleep", "0.2",
                             "mousemove_relative", "--", "-20", "10", "sleep", "0.2", "mousemove_relative", "--", "-40",
                             "20", "sleep", "0.2", "mousemove", "--window", tavik, "600", "420", "sleep", "0.3",
                             "mousemove_relative", "10", "10", "sleep", "0.3", "mousemove_relative", "5", "5", "sleep",
                             "0.3", "mouseup", "1"});
      Eventually([&] { return ReadFile(log).value_or("").find("dropped") != std::string::npos; });
      (void)Reap(pid, 30s);
      return std::string(strings::TrimSpace(ReadFile(log).value_or("")));
    };
    // A drag the target never accepted (the pointer outran the handshake
    // on a busy machine) is tried again; an accepted one is not.
    auto drag_until_taken = [&](const std::vector<std::string>& paths, const std::string& name) {
      std::string got;
      for (int attempt = 0; attempt < 3; ++attempt) {
        got = strings::ReplaceAll(drag(paths, name + std::to_string(attempt)), "\n", "|");
        if (got != "ready|dropped 0") break;
      }
      return got;
    };
    Report("drop-empty", drag_until_taken({}, "drag-empty"));
    Report("drop-three", drag_until_taken(dropped, "drag-three"));
    Report("dropped-added", Eventually([&] { return folders_hold(dropped); }) ? "1" : "0");
    Report("drops", js("JSON.stringify(__drops)"));
    shell.Quit("测试退出");
  });

  RunReported(addr, base + "/ui", Env("TAVIK_DESKTOP_CONFIG"));
}

// A panel page of one theme that says it is shown and then keeps its thread
// busy, asking the service whether the test has looked, until it has: the
// window maps before the page can draw. Once the window says its theme is
// on the screen, shots of the window are taken until two in a row agree;
// the last is named.
TEST(DesktopScenario, Theme) {
  if (Env("TAVIK_DESKTOP_SCENARIO") != "theme") GTEST_SKIP() << "runs only as a child of DesktopGuiTest";
  const std::string theme = Env("TAVIK_DESKTOP_THEME");
  // The page never paints anything of its own: no body, no colour. It sets
  // its theme, waits without holding its thread until the window has drawn
  // that theme, lets two rendering updates pass (so a frame the web process
  // may have painted before the theme reached it is replaced), then holds
  // its thread. What shows from then on is the view's background alone.
  const std::string page =
      "<title>测试面板</title><script>document.documentElement.dataset.theme = '" + theme +
      "'; window.tavikDesktop.emit('panel:shown');"
      "const hold = () => { for (;;) { const x = new XMLHttpRequest(); x.open('GET', '/ui/looked', false); x.send();"
      " if (x.responseText === '1') break; } };"
      "const wait = () => fetch('/ui/drawn').then((r) => r.text()).then((t) => t === '1'"
      " ? requestAnimationFrame(() => requestAnimationFrame(hold)) : setTimeout(wait, 50), () => setTimeout(wait, 50));"
      "wait();</script>";
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, looked = false, drawn = false;
  testsupport::FakeService service([&](const testsupport::RecordedRequest& r) {
    if (r.target.starts_with("/ui/drawn")) {
      std::lock_guard lock(mu);
      return testsupport::CannedReply{.body = drawn ? "1" : "0", .content_type = "text/plain"};
    }
    if (!r.target.starts_with("/ui/looked")) return Html(page);
    // Held for a while, so the page does not spin on the service.
    std::unique_lock lock(mu);
    asked = true;
    cv.wait_for(lock, 1s, [&] { return looked; });
    return testsupport::CannedReply{.body = looked ? "1" : "0", .content_type = "text/plain"};
  });
  SetStartedHookForTesting([&](ShellForTesting& shell) {
    Report("shown", Eventually([&] { return shell.Visible(); }) ? "1" : "0");
    const bool theme_drawn = Eventually([&] { return shell.DrawnTheme() == theme; });
    Report("drawn", theme_drawn ? "1" : "0");
    {
      std::lock_guard lock(mu);
      drawn = theme_drawn;
    }
    // The page is in its loop from here on: nothing it could draw shows.
    Report("asked", Eventually([&] {
             std::lock_guard lock(mu);
             return asked;
           }) ? "1" : "0");
    std::vector<std::string> w;
    Eventually([&] { return !(w = WindowsNamed("Tavik")).empty(); }, 30s);
    std::string chosen;
    std::optional<image::Image> last;
    int i = 0;
    (void)Eventually([&] {
      const std::string shot = Env("TAVIK_DESKTOP_SHOTS") + "/theme-" + theme + "-" + std::to_string(i++) + ".png";
      if (w.empty() || !Tool("import", {"-window", w[0], shot}).ok()) return false;
      Result<image::Image> img = image::DecodePNG(ReadFile(shot).value_or(""));
      if (!img) return false;
      const bool same = last && last->width() == img->width() && last->height() == img->height() &&
                        std::ranges::equal(last->pixels(), img->pixels());
      last = std::move(*img);
      if (same) chosen = shot;
      return same;
    }, 30s);
    Report("shot", chosen);
    {
      std::lock_guard lock(mu);
      looked = true;
    }
    cv.notify_all();
    shell.Quit("测试退出");
  });
  RunReported("127.0.0.1:" + std::to_string(service.port()), service.url() + "/ui", Env("TAVIK_DESKTOP_CONFIG"));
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
  pid_t SpawnDesktop(const std::string& port, const std::string& log, const std::vector<std::string>& extra = {}) {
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
  argv_s.insert(argv_s.end(), extra.begin(), extra.end());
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
                                      Context::Background().WithTimeout(testsupport::Limit(300s)));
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
  // On Linux the web view's data lives where XDG puts a program's data.
  EXPECT_TRUE(IsDir(dir_.Join("home/.local/share/tavik/webview")));
  EXPECT_FALSE(IsDir(dir_.Join("x/webview2")));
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
                                        Context::Background().WithTimeout(testsupport::Limit(300s)));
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
  OwnedFd fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  process::Outcome out = process::Run(
      {.program = TAVIK_EXE, .args = {"desktop", "--addr", "127.0.0.1:1"}, .env = BaseEnv()},
      Context::Background().WithTimeout(testsupport::Limit(60s)));
  fd.reset();
  EXPECT_TRUE(out.ok()) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "Tavik 桌面版已在运行（关窗只是隐藏，服务常驻）——可从系统菜单栏托盘唤起窗口（macOS 关窗后 Dock 图标已隐藏）。\n");
  EXPECT_THAT(out.stderr_text, Not(HasSubstr("MCP 服务已监听")));
  EXPECT_FALSE(PathExists(dir_.Join("home/.config/tavik/daemon.toml")));
}

// A start that fails (the port is taken) reports the error and ends with
// status 1; without a terminal on standard error no dialog is shown.
TEST_F(DesktopGuiTest, FailedStartReportsTheErrorWithStatusOne) {
  testsupport::FakeService taken([](const testsupport::RecordedRequest&) { return testsupport::CannedReply{}; });
  process::Outcome out = process::Run(
      {.program = TAVIK_EXE, .args = {"desktop", "--addr", "127.0.0.1:" + std::to_string(taken.port())}, .env = BaseEnv()},
      Context::Background().WithTimeout(testsupport::Limit(120s)));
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
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string log = dir_.Join("desktop.log");

  pid_t pid = SpawnDesktop(port, log);
  ASSERT_GT(pid, 0);

  auto run = [](const std::string& program, std::vector<std::string> args) {
    return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(testsupport::Limit(30s)));
  };
  auto visible = [&] { return run(*xdotool, {"search", "--onlyvisible", "--name", "^Tavik$"}).ok(); };
  auto panel_answers = [&] {
    return run("curl", {"-sf", "-o", "/dev/null", "http://127.0.0.1:" + port + "/ui/"}).ok();
  };
  EXPECT_TRUE(Eventually(visible, 120s)) << ReadFile(log).value_or("");
  if (!Env("TAVIK_SCREENSHOT_DIR").empty()) {
    // Once the panel has asked for its task list it has drawn the page;
    // the picture is taken once it has settled.
    EXPECT_TRUE(Eventually([&] { return ReadFile(log).value_or("").find("GET /api/tasks") != std::string::npos; }));
    SettledScreenshot("desktop-videos.png");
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
  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string log = dir_.Join("desktop.log");
  pid_t pid = SpawnDesktop(port, log, {"--config", dir_.Join("x/daemon.toml")});
  ASSERT_GT(pid, 0);
  auto run = [](const std::string& program, std::vector<std::string> args) {
    return process::Run({.program = program, .args = std::move(args)}, Context::Background().WithTimeout(testsupport::Limit(30s)));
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
  // The web view's data lives in the XDG data directory, not among the
  // configuration.
  EXPECT_TRUE(IsDir(dir_.Join("home/.local/share/tavik/webview")));
  EXPECT_FALSE(IsDir(dir_.Join("x/webview2")));
  EXPECT_FALSE(IsDir(dir_.Join("home/.config/tavik/webview2")));
}

TEST_F(DesktopGuiTest, StoppedRequestsEndTheirRepliesAndWaitForTheirHandlers) {
  auto env = BaseEnv();
  env.push_back({"TAVIK_DESKTOP_SCENARIO", "inflight"});
  process::Outcome out = process::Run({.program = kSelf,
                                       .args = {"--gtest_filter=DesktopScenario.Inflight"},
                                       .env = env,
                                       .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(testsupport::Limit(120s)));
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  auto c = Checks(out.stdout_text);
  EXPECT_EQ(c["returned"], "1");
  EXPECT_EQ(c["refused"], "1");
}

// The JSON text a page's string value arrives as, decoded.
std::string Unquoted(const std::string& json_text) {
  Result<json::Value> v = json::Parse(json_text);
  return v && v->if_string() != nullptr ? *v->if_string() : "not a string: " + json_text;
}

constexpr char kTranscript[] =
    R"({"text": "会议开始", "language": "zh", "segments": [{"start": 0, "end": 1.5, "text": "会议开始"}]})";

TEST_F(DesktopGuiTest, ThePanelInTheWindowPlaysSavesAddsFoldersAndTakesDrops) {
  for (const char* program : {"xdotool", "curl", "ffmpeg", "import"}) {
    Result<std::string> found = testsupport::RequireProgram(program);
    ASSERT_TRUE(found) << found.error().message();
  }
  testsupport::FakeService asr(
      [](const testsupport::RecordedRequest&) { return testsupport::CannedReply{.body = kTranscript}; });
  const std::string videos = dir_.Join("videos");
  for (const std::string& d : {videos, dir_.Join("picked videos"), dir_.Join("drop a"), dir_.Join("drop b"),
                               dir_.Join("drop c"), dir_.Join("out"), dir_.Join("home/.config/tavik"),
                               dir_.Join("home/.local/share/applications")}) {
    ASSERT_TRUE(MakeDirs(d).has_value()) << d;
  }
  Result<std::string> video = testsupport::TestVideo({.seconds = 8, .width = 640, .height = 360});
  ASSERT_TRUE(video.has_value()) << video.error().message();
  Result<std::string> bytes = ReadFile(*video);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_TRUE(WriteFile(videos + "/演示 demo.mp4", *bytes, 0644).has_value());
  // The desktop's default browser, which the framework's opener asks for,
  // is the recording stub.
  ASSERT_TRUE(WriteFile(dir_.Join("home/.local/share/applications/tavik-test-browser.desktop"),
                        "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" + bin_ +
                            "/xdg-open %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
                        0644)
                  .has_value());
  ASSERT_TRUE(WriteFile(dir_.Join("home/.config/mimeapps.list"),
                        "[Default Applications]\nx-scheme-handler/https=tavik-test-browser.desktop\n"
                        "x-scheme-handler/http=tavik-test-browser.desktop\n",
                        0644)
                  .has_value());
  // Downloads of the view go to a directory of this home, which a new
  // account does not have yet.
  ASSERT_TRUE(WriteFile(dir_.Join("home/.config/user-dirs.dirs"), "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", 0644)
                  .has_value());
  // Past the first-run set-up, so no wizard covers the pages.
  ASSERT_TRUE(WriteFile(dir_.Join("home/.config/tavik/daemon.toml"), "[setup]\ndone = true\n", 0644).has_value());

  const std::string port = std::to_string(testsupport::FreeLoopbackPort());
  const std::string addr = "127.0.0.1:" + port;
  auto serve_env = BaseEnv();
  for (auto kv : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"TAVIK_ASR_BACKEND", "openai"}, {"TAVIK_ASR_BASE_URL", asr.url()}, {"TAVIK_ASR_API_KEY", "k"},
           {"TAVIK_ASR_MODEL", "whisper-1"}, {"TAVIK_VLM_BASE_URL", ""}}) {
    serve_env.push_back(kv);
  }
  const std::string serve_log = dir_.Join("serve.log");
  pid_t serve = SpawnLogged({TAVIK_EXE, "serve", "--no-tray", "--addr", addr, videos}, serve_env, serve_log);
  ASSERT_GT(serve, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      (void)Reap(pid, 60s);
    }
  } stop{serve};
  ASSERT_TRUE(Eventually([&] { return Curl("http://" + addr + "/api/videos?path=" + videos).find("\"status\":\"done\"") !=
                                      std::string::npos; },
                         240s))
      << ReadFile(serve_log).value_or("");

  auto env = BaseEnv();
  env.push_back({"TAVIK_DESKTOP_SCENARIO", "panel"});
  env.push_back({"TAVIK_DESKTOP_SERVICE", addr});
  env.push_back({"TAVIK_DESKTOP_WORK", dir_.path()});
  env.push_back({"TAVIK_DESKTOP_CONFIG", dir_.Join("x/daemon.toml")});
  env.push_back({"TAVIK_DESKTOP_DRAG_SOURCE", TAVIK_SOURCE_DIR "/src/desktop/testdata/drag_source.py"});
  env.push_back({"TAVIK_DESKTOP_DEBUG", "1"});
  process::Outcome out = process::Run({.program = kSelf,
                                       .args = {"--gtest_filter=DesktopScenario.Panel"},
                                       .env = env,
                                       .output = process::Output::kCombined},
                                      Context::Background().WithTimeout(testsupport::Limit(600s)));
  ASSERT_TRUE(out.ok()) << out.stdout_text;
  auto c = Checks(out.stdout_text);
  const std::string panel_log = out.stdout_text;

  EXPECT_EQ(c["shown"], "1");
  EXPECT_EQ(c["videos"], "1") << panel_log;
  // The player loads from the service's own address, not the window's scheme.
  EXPECT_EQ(c["player"], "1");
  EXPECT_THAT(Unquoted(c["player-src"]), testing::StartsWith("http://" + addr + "/api/videos/"));
  EXPECT_EQ(c["playing"], "1");

  // Both exports work in the window; the service still refuses any other
  // page's origin, the window's own included, on its loopback address.
  EXPECT_EQ(c["clip-note"], "1");
  ASSERT_FALSE(c["clip-file"].empty()) << panel_log;
  Result<double> clip_seconds = testsupport::ProbeSeconds(c["clip-file"]);
  ASSERT_TRUE(clip_seconds.has_value()) << clip_seconds.error().message();
  EXPECT_NEAR(*clip_seconds, 5.0, 0.5);
  EXPECT_EQ(c["logs"], "1");
  EXPECT_FALSE(c["logs-file"].empty()) << panel_log;
  EXPECT_EQ(c["logs-note"], "1");
  EXPECT_THAT(Unquoted(c["logs-url"]), testing::StartsWith("/api/logs/export"));
  EXPECT_EQ(c["logs-same"], "1");
  for (const char* origin : {"http://evil.example", "tavik://app"}) {
    process::Outcome refused = Tool("curl", {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                             std::string("Origin: ") + origin, "http://" + addr + "/api/logs/export"});
    EXPECT_EQ(refused.stdout_text, "403") << origin;
  }

  EXPECT_EQ(Unquoted(c["platform"]), "200 \"darwin\"");
  EXPECT_EQ(Unquoted(c["show-window"]), "200 {\"ok\":true}");
  EXPECT_EQ(Unquoted(c["open-url"]), "200 {\"ok\":true}");
  EXPECT_EQ(Unquoted(c["open-file"]), "500 仅支持打开 http/https 链接");
  EXPECT_EQ(Unquoted(c["alert"]), "200 \"好\"");
  EXPECT_EQ(Unquoted(c["confirm"]), "200 true");
  EXPECT_EQ(Unquoted(c["select-cancel"]), "200 \"\"");
  EXPECT_THAT(ReadFile(opened_).value_or(""), HasSubstr("https://example.com/help\n"));

  EXPECT_EQ(c["general"], "1");
  EXPECT_EQ(Unquoted(c["auto-before"]), "false");
  EXPECT_EQ(Unquoted(c["addr-shown"]), addr);
  EXPECT_EQ(c["auto-file"], "1");
  EXPECT_EQ(c["auto-after"], "true");
  EXPECT_EQ(c["addr-note"], "1");
  EXPECT_EQ(c["reloaded"], "1");
  EXPECT_EQ(Unquoted(c["auto-reloaded"]), "true");
  EXPECT_EQ(Unquoted(c["addr-reloaded"]), "127.0.0.1:9911");
  EXPECT_EQ(c["auto-removed"], "1");
  EXPECT_THAT(ReadFile(dir_.Join("x/daemon.toml")).value_or(""), HasSubstr("\"127.0.0.1:9911\""));
  EXPECT_EQ(c["saved"], "127.0.0.1:9911");

  EXPECT_EQ(c["access"], "1");
  EXPECT_EQ(c["skill-saved"], "1");
  Result<std::string> skill = ReadFile(TAVIK_SOURCE_DIR "/web/skills/vsx-render/SKILL.md");
  ASSERT_TRUE(skill.has_value());
  EXPECT_EQ(ReadFile(dir_.Join("out/SKILL.md")).value_or("missing"), *skill);

  EXPECT_EQ(c["home-again"], "1");
  EXPECT_EQ(c["picked-added"], "1") << Curl("http://" + addr + "/api/folders");
  EXPECT_THAT(panel_log, HasSubstr("[bridge] 菜单触发 menu:add-folder"));

  // The empty drop was taken and said nothing; the three paths came as one
  // event, and the page added each.
  EXPECT_EQ(c["drop-empty"], "ready|dropped 1");
  EXPECT_EQ(c["drop-three"], "ready|dropped 1");
  EXPECT_EQ(Unquoted(c["drops"]),
            "[[[\"" + dir_.Join("drop a") + "\",\"" + dir_.Join("drop b") + "\",\"" + dir_.Join("drop c") + "\"]]]");
  EXPECT_EQ(c["dropped-added"], "1") << Curl("http://" + addr + "/api/folders");
  EXPECT_EQ(Count(panel_log, "[bridge] 拖入 3 个路径"), 1) << panel_log;
  EXPECT_THAT(panel_log, Not(HasSubstr("[bridge] 拖入 0 个路径")));

  EXPECT_EQ(c["run"], "ok");
  EXPECT_EQ(c["shutdowns"], "测试退出");
  if (HasFailure()) std::fputs(panel_log.c_str(), stdout);
}

// The window follows the panel's theme from its first frame: while the page
// cannot draw yet, the view shows the panel's background colour (not
// white), and the menu bar is dark with a dark panel and light with a
// light one.
TEST_F(DesktopGuiTest, TheWindowShowsThePanelsThemeBeforeThePageDraws) {
  struct Case {
    const char* theme;
    int content;        // the panel's background, grey level
    bool dark_menubar;
  };
  for (const Case& c : {Case{"dark", 0, true}, Case{"light", 245, false}}) {
    auto env = BaseEnv();
    env.push_back({"TAVIK_DESKTOP_SCENARIO", "theme"});
    env.push_back({"TAVIK_DESKTOP_THEME", c.theme});
    env.push_back({"TAVIK_DESKTOP_CONFIG", dir_.Join(std::string(c.theme) + "/daemon.toml")});
    const std::string shots = Env("TAVIK_SCREENSHOT_DIR").empty() ? dir_.path() : Env("TAVIK_SCREENSHOT_DIR");
    env.push_back({"TAVIK_DESKTOP_SHOTS", shots});
    process::Outcome out = process::Run({.program = kSelf,
                                         .args = {"--gtest_filter=DesktopScenario.Theme"},
                                         .env = env,
                                         .output = process::Output::kCombined},
                                        Context::Background().WithTimeout(testsupport::Limit(300s)));
    ASSERT_TRUE(out.ok()) << out.stdout_text;
    auto checks = Checks(out.stdout_text);
    EXPECT_EQ(checks["run"], "ok") << c.theme;
    ASSERT_EQ(checks["drawn"], "1") << c.theme << ": the window never said its theme was drawn\n" << out.stdout_text;
    ASSERT_FALSE(checks["shot"].empty()) << c.theme << ": the window never settled\n" << out.stdout_text;
    EXPECT_EQ(checks["asked"], "1") << c.theme << ": the page was not held before drawing\n" << out.stdout_text;
    Result<image::Image> img = image::DecodePNG(ReadFile(checks["shot"]).value_or(""));
    ASSERT_TRUE(img) << checks["shot"];
    ASSERT_GE(img->width(), 400);
    ASSERT_GE(img->height(), 200);
    // The menu bar has drawn: its labels stand out in the top strip.
    int lo = 255, hi = 0;
    for (int y = 2; y < 22; ++y) {
      for (int x = 0; x < 200; ++x) {
        lo = std::min<int>(lo, img->At(x, y).g);
        hi = std::max<int>(hi, img->At(x, y).g);
      }
    }
    EXPECT_GT(hi - lo, 80) << c.theme << ": no menu labels (" << checks["shot"] << ")";
    // The middle of the view, where the page would draw.
    double sum = 0;
    int n = 0, off = 0;
    for (int y = img->height() / 2 - 50; y < img->height() / 2 + 50; ++y) {
      for (int x = img->width() / 2 - 100; x < img->width() / 2 + 100; ++x) {
        const image::Rgba px = img->At(x, y);
        sum += px.g;
        ++n;
        if (px.r != c.content || px.g != c.content || px.b != c.content) ++off;
      }
    }
    EXPECT_EQ(off, 0) << c.theme << ": the view's mean grey is " << sum / n << ", the page's " << c.content << " ("
                      << checks["shot"] << ")";
    // The menu bar's own colour: the most common grey of its strip.
    std::map<int, int> greys;
    for (int y = 2; y < 22; ++y) {
      for (int x = 0; x < img->width(); ++x) ++greys[img->At(x, y).g / 16];
    }
    const int bar = std::max_element(greys.begin(), greys.end(), [](auto& a, auto& b) { return a.second < b.second; })->first * 16;
    if (c.dark_menubar) {
      EXPECT_LT(bar, 64) << c.theme << ": menu bar grey " << bar << " (" << checks["shot"] << ")";
    } else {
      EXPECT_GT(bar, 192) << c.theme << ": menu bar grey " << bar << " (" << checks["shot"] << ")";
    }
  }
}

}  // namespace
}  // namespace tavik::desktop
