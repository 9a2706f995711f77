/*
 * Shows the status icon with its menu, runs the GUI loop on the calling thread until something
 * quits it, and turns listen addresses into URLs a browser can open. Run owns the application and
 * icon and publishes plain pointers to them under g_mu; the menu, Quit and the simulated click all
 * end the loop through QuitApplication, which acts once per process. A Quit that comes before the
 * pointers are set leaves a flag that Run picks up. RunSafe turns a failure of Run into a return
 * value, so the caller can go on without a tray.
 */
#include "tray/tray.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/duration.h"
#include "base/embedded.h"
#include "base/environment.h"
#include "base/format.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "platform/gui/gui.h"
#include "platform/log/logger.h"
#include "platform/process/process.h"

namespace tavik::embedded {
extern const std::vector<File> tray_icon;
}  // namespace tavik::embedded

namespace tavik::tray {

namespace {

// Used for an empty address and for a bare wildcard, which has no port of its own to keep.
constexpr std::string_view kDefaultAddr = "127.0.0.1:8765";

// The tray lock and what it guards: the running application and its icon
// (forgotten once destroyed), the thread that ends the application.
std::mutex g_mu;
// Borrowed from Run, whose unique_ptrs own both objects.
gui::Application* g_app = nullptr;
gui::TrayIcon* g_icon = nullptr;
// Kept here so that Run can collect and join it before the application it uses is destroyed.
std::jthread g_quit_thread;
bool g_quit_used = false;  // the process-wide once guard
// Quit came before the application existed (a signal while the tray was
// still starting): the tray ends as soon as it is made, instead of holding
// the main thread until the exit watchdog cuts the clean-up short.
bool g_quit_pending = false;

#if defined(__APPLE__)
// The template image only macOS tints to the menu bar.
std::string_view TrayIconPNG() {
  // Gives an empty view when no icon was embedded, since front() on an empty vector is undefined.
  return embedded::tray_icon.empty() ? std::string_view() : embedded::tray_icon.front().data;
}
#endif

// Quitting: at most once per process. The application is ended from a
// fresh thread, so a caller on the main thread (a menu callback) never
// waits on itself.
void QuitApplication() {
  std::lock_guard lock(g_mu);
  if (g_app == nullptr || g_quit_used) return;
  g_quit_used = true;
  // The icon goes away at once, before the loop has ended; clearing the pointer keeps Run from
  // destroying it a second time.
  if (g_icon != nullptr) {
    g_icon->Destroy();
    g_icon = nullptr;
  }
  // Captures the pointer's value, so the thread does not read g_app without the lock. Run joins
  // this thread before it releases the application, which keeps the pointer valid.
  g_quit_thread = std::jthread([app = g_app] { app->Quit(); });
}

struct HostPort {
  std::string host, port;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port"; a bare host, a stray
// bracket or too many colons do not split.
std::optional<HostPort> SplitHostPort(std::string_view s) {
  // Splits at the last colon. "[::1]:8765" gives the host part "[::1]" and port "8765", and the
  // brackets are then taken off to leave "::1".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    // The bracket must close right at the end of the host part. "[::1]" without a port is cut
    // inside the address to "[:", finds no closing bracket and does not split.
    if (end == std::string_view::npos || end + 1 != host.size()) return std::nullopt;
    host = host.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // The port is not checked: it may be empty, as in "host:", or not a number.
  return HostPort{std::string(host), std::string(port)};
}

// Puts back the brackets that SplitHostPort removed: "::1" and "8765" give "[::1]:8765".
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// 0.0.0.0, ::, or the v4-mapped 0.0.0.0, in any spelling Go's ParseIP takes.
bool IsUnspecifiedIP(const std::string& host) {
  unsigned char buf[16] = {};
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0;
  if (::inet_pton(AF_INET6, host.c_str(), buf) != 1) return false;
  for (int i = 0; i < 10; ++i) {
    if (buf[i] != 0) return false;
  }
  bool v4_mapped = buf[10] == 0xff && buf[11] == 0xff;
  if (!v4_mapped && (buf[10] != 0 || buf[11] != 0)) return false;
  return buf[12] == 0 && buf[13] == 0 && buf[14] == 0 && buf[15] == 0;
}

// An empty host counts as a wildcard, as in ":8765". "[::]" has to be compared literally because
// inet_pton does not accept brackets.
bool IsWildcardHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]" || IsUnspecifiedIP(host);
}

// Tries the GUI toolkit first and xdg-open second. If both fail, the log shows the toolkit's error
// and the URL to open by hand.
void OpenPanel(gui::Application* app, const std::string& ui_url) {
  std::string url = NormalizeBrowserURL(ui_url);
  Result<void> first = app->OpenURL(url);
  if (first) return;
  if (openBrowser(url)) return;
  log::Printf("❌ 打开浏览器失败: %v（请手动访问 %s）", first.error(), url);
}

// Sleeps `d` unless stopped first; then quits as the menu would, without
// OnQuitRequested.
void SimulateQuit(std::stop_token stop, Duration d, std::string text) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up does not end the wait, and wait_for
  // returns false for a timeout and a stop alike. Only stop_requested tells them apart.
  if (cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested()) return;
  log::Printf("[tray] 注入模拟「退出」点击（TAVIK_TRAY_SIMULATE_QUIT=%s）", text);
  QuitApplication();
}

}  // namespace

Result<void> Run(const Options& opts) {
  Result<std::unique_ptr<gui::Application>> app_or = gui::Application::New({
      .name = "Tavik",
      .description = "本地视频索引服务（MCP）",
      .icon_png = std::string(brand::AppIconPNG()),
      .activation_policy = gui::ActivationPolicy::kAccessory,
      .linux_program_name = "tavik",
  });
  if (!app_or) return Fail(app_or.error());
  std::unique_ptr<gui::Application> app = std::move(*app_or);
  Result<std::unique_ptr<gui::TrayIcon>> icon_or = app->NewTray();
  if (!icon_or) return Fail(icon_or.error());
  // Declared after `app`, so on an early return the icon is destroyed before the application.
  std::unique_ptr<gui::TrayIcon> icon = std::move(*icon_or);
  icon->SetTooltip("Tavik");
  if (auto r = SetStatusIcon(*icon); !r) return Fail(r.error());
  bool quit_pending = false;
  {
    // Publishing the pointers and reading the flag under one lock leaves no gap: a Quit either
    // came earlier and set the flag, or comes later and finds g_app.
    std::lock_guard lock(g_mu);
    g_app = app.get();
    g_icon = icon.get();
    quit_pending = g_quit_pending;
  }

  gui::Menu menu = app->NewMenu();
  menu.AddItem("打开配置面板", [a = app.get(), url = opts.UIURL] { OpenPanel(a, url); });
  menu.AddSeparator();
  // The callback runs first, so the service can begin to shut down before the loop is told to end.
  menu.AddItem("退出", [on_quit_requested = opts.OnQuitRequested] {
    log::Print("[tray] 收到「退出」点击，开始关闭服务");
    if (on_quit_requested) on_quit_requested();
    QuitApplication();
  });
  icon->SetMenu(std::move(menu));

  std::jthread simulated;
  std::string sim_text(Environment::Process().Get("TAVIK_TRAY_SIMULATE_QUIT"));
  if (!sim_text.empty()) {
    // A value that does not parse as a duration is ignored without a message.
    if (Result<Duration> d = ParseDuration(sim_text); d) {
      simulated = std::jthread(SimulateQuit, *d, sim_text);
    }
  }

  if (quit_pending) QuitApplication();
  app->Run();

  // Stopped and joined first, so that the simulated click cannot start a quit thread after the
  // existing one has been collected below.
  simulated.request_stop();
  if (simulated.joinable()) simulated.join();
  std::jthread quit_thread;
  {
    std::lock_guard lock(g_mu);
    // Still set only when the loop ended without QuitApplication having removed the icon.
    if (g_icon != nullptr) {
      g_icon->Destroy();
      g_icon = nullptr;
    }
    // Moved out under the lock but joined outside it, so callers that need g_mu do not wait for
    // the join.
    quit_thread = std::move(g_quit_thread);
  }
  if (quit_thread.joinable()) quit_thread.join();
  {
    std::lock_guard lock(g_mu);
    g_app = nullptr;
  }
  icon.reset();
  log::Print("[tray] onExit 回调（best-effort 兜底）");
  // Reached only after the loop has run; when the application or icon could not be made, Run
  // returns earlier and OnQuit is not called.
  if (opts.OnQuit) opts.OnQuit();
  return {};
}

// True means the tray was unavailable and the caller should carry on without it; false means it
// ran and ended normally. A std::exception from Run is treated like a returned error.
bool RunSafe(const Options& opts) {
  Result<void> r;
  try {
    r = Run(opts);
  } catch (const std::exception& e) {
    r = Fail(Error(e.what()));
  }
  if (r) return false;
  log::Printf("⚠️  托盘不可用（%v），退化为无托盘模式", r.error());
  return true;
}

// The lock is released before QuitApplication, which takes the same non-recursive mutex. Once a
// quit has been used, a late call leaves no pending flag behind.
void Quit() {
  {
    std::lock_guard lock(g_mu);
    if (g_app == nullptr) {
      if (!g_quit_used) g_quit_pending = true;
      return;
    }
  }
  QuitApplication();
}

std::string LoopbackAddr(std::string_view addr) {
  std::string a(strings::TrimSpace(addr));
  if (a.empty()) return std::string(kDefaultAddr);
  if (std::optional<HostPort> hp = SplitHostPort(a)) {
    std::string host = IsWildcardHost(hp->host) ? "127.0.0.1" : hp->host;
    return JoinHostPort(host, hp->port);
  }
  if (a == "0.0.0.0" || a == "::" || a == "[::]") return std::string(kDefaultAddr);
  return a;
}

std::string LocalUIURL(std::string_view addr) { return "http://" + LoopbackAddr(addr) + "/ui"; }

std::string NormalizeBrowserURL(std::string_view url) {
  std::string s(strings::TrimSpace(url));
  if (s.empty()) return "http://127.0.0.1:8765/ui";
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri_reference(s);
  if (!parsed || !parsed->has_authority()) return s;
  boost::urls::url u(*parsed);
  std::string host_port(u.encoded_host_and_port());
  if (host_port.empty()) return s;
  std::string host = host_port;
  std::string port;
  if (std::optional<HostPort> hp = SplitHostPort(host_port)) {
    host = hp->host;
    port = hp->port;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // a bracketed address without a port
  }
  if (!IsWildcardHost(host)) return s;
  u.set_host_ipv4(boost::urls::ipv4_address(0x7f000001));
  if (!port.empty()) {
    u.set_port(port);
  } else {
    u.remove_port();
  }
  return std::string(u.buffer());
}

Result<void> openBrowser(const std::string& url) { return process::Start({.program = "xdg-open", .args = {url}}); }

// Unlike openBrowser, which hands its argument on as it is, this makes a wildcard address
// reachable first.
Result<void> OpenBrowser(std::string_view url) { return openBrowser(NormalizeBrowserURL(url)); }

Result<void> cmdTrayDebug(const std::vector<std::string>&) {
  auto err = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
  err("[traydebug] 仅启动托盘（无 HTTP/监控/索引）\n");
  // RunSafe blocks until the tray has ended, so the callback may hold `err` by reference. The
  // outcome is only printed; the command itself succeeds either way.
  bool crashed = RunSafe({.UIURL = "http://127.0.0.1:1/none",
                          .OnQuitRequested = {},
                          .OnQuit = [&] { err("[traydebug] OnQuit 执行\n"); }});
  err(Sprintf("[traydebug] tray.RunSafe 返回（crashed=%v），程序即将结束\n", crashed));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return {};
}

Result<void> SetStatusIcon(gui::TrayIcon& icon) {
#if defined(__APPLE__)
  return icon.SetTemplateIcon(TrayIconPNG());
#else
  return icon.SetIcon(brand::AppIconPNG());
#endif
}

// Clears only the two flags, so that another Run in the same process can be quit again; the
// pointers and the thread are left to Run, so call it between runs.
void ResetForTesting() {
  std::lock_guard lock(g_mu);
  g_quit_used = false;
  g_quit_pending = false;
}

}  // namespace tavik::tray
