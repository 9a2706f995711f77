/*
 * Runs the desktop window from start to teardown. Run checks the service address, builds the
 * request handler, makes the application, window, menu and tray, and then blocks in the loop. Page
 * requests go through handleScheme to the bridge handler or the proxy behind it; page messages
 * arrive in onMessage, and events go back through Emit as script. Work that may block runs on
 * threads kept by the shell, and these are joined before the window and the application go. The
 * free functions at the end work out folders, file names, origins and the script put into the
 * page.
 */
#include "desktop/window.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "daemoncfg/paths.h"
#include "desktop/bridge.h"
#include "desktop/env.h"
#include "desktop/framework.h"
#include "desktop/native.h"
#include "platform/gui/gui.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/url.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/log/logger.h"
#include "tray/tray.h"

namespace tavik::desktop {

namespace {

using namespace std::chrono_literals;

constexpr char kMessageChannel[] = "tavik";
// The longest time show() waits for the page before it shows the window anyway. kShowPoll is also
// the pace at which Evaluate looks for its result.
constexpr auto kShowWait = 3s;
constexpr auto kShowPoll = 50ms;

std::mutex g_hook_mu;
std::function<void(ShellForTesting&)> g_started_hook;  // guarded by g_hook_mu

// Gives a quoted and escaped literal, so that text with quotes or backslashes can be pasted into a
// script without ending the string early.
std::string JSONText(std::string_view s) {
  std::string out;
  json::Writer(out).String(s);
  return out;
}

// The bridge handler's answer, written into the scheme reply as it comes.
class SchemeWriter final : public http::ResponseWriter {
 public:
  explicit SchemeWriter(gui::SchemeReply& reply) : reply_(reply) {}

  http::Headers& header() override { return headers_; }
  // The first status wins and nothing is sent yet: headers can still change until the first Write
  // or Flush.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<void> Write(std::string_view data) override {
    StartOnce();
    if (data.empty()) return {};
    // The error tells the handler that the page no longer reads, so a long stream can stop.
    if (!reply_.Write(data)) return Fail("页面已停止读取");
    return {};
  }
  Result<void> Flush() override {
    StartOnce();
    return {};
  }
  int status() const override { return status_; }

  // Sends status and headers once; headers set later are not sent. handleScheme calls it after the
  // handler as well, since an answer without a body, such as WriteHeader(204) alone, would
  // otherwise never start.
  void StartOnce() {
    if (started_) return;
    started_ = true;
    if (status_ == 0) status_ = 200;
    std::vector<std::pair<std::string, std::string>> list;
    for (const http::Headers::Field& f : headers_) list.emplace_back(f.name, f.value);
    reply_.Start(status_, list);
  }

 private:
  gui::SchemeReply& reply_;
  http::Headers headers_;
  int status_ = 0;
  bool started_ = false;
};

// Owns the application, the window, the tray icon and the helper threads of one run. Its callbacks
// capture this, so Run stops their sources and joins the threads before the members go.
class Shell final : public ShellForTesting {
 public:
  explicit Shell(const Options& opts) {
    rec_.opts = opts;
    native_ = NewNativeLayer();
    rec_.native = native_.get();
    rec_.show = [this] { show(); };
  }

  // Needed for the early returns of Run, which skip its own teardown while the shortcut thread may
  // still be running.
  ~Shell() override { JoinThreads(); }

  App& record() { return rec_; }

  // Starts `fn` on a thread the shell joins before it goes.
  void Spawn(std::function<void()> fn) {
    std::lock_guard lock(threads_mu_);
    threads_.emplace_back(std::move(fn));
  }

  // Joins outside the lock, because a running thread may call Spawn itself, as a quit() from the
  // started hook does. The next round picks up such newcomers, and an empty batch ends the loop.
  // It must not run on a spawned thread, which would then join itself.
  void JoinThreads() {
    while (true) {
      std::vector<std::thread> batch;
      {
        std::lock_guard lock(threads_mu_);
        batch.swap(threads_);
      }
      if (batch.empty()) return;
      for (std::thread& t : batch) t.join();
    }
  }

  void show() {
    // A request that comes before the window exists is dropped; Run asks for a show itself once
    // the window is made.
    if (win_ == nullptr || app_ == nullptr) return;
    std::lock_guard lock(show_mu_);
    const auto start = std::chrono::steady_clock::now();
    // Ends at panel:shown or after 3 s, whichever is first. A signal after 120 ms is noticed at
    // the third poll, at about 150 ms. shown_ is never reset, so later calls pass straight
    // through.
    while (!shown_.load() && std::chrono::steady_clock::now() - start < kShowWait) {
      std::this_thread::sleep_for(kShowPoll);
    }
    // Takes back the false set by Run or onWindowClosing before the window appears. Activation
    // comes last, when there is a window to bring forward.
    native_->setDockIconVisible(true);
    (void)app_->InvokeSync([this] {
      if (win_ != nullptr) win_->Show();
    });
    native_->activateApp();
  }

  // For callbacks of the loop: show() may sleep for seconds, and the loop has to go on meanwhile
  // to deliver panel:shown.
  void showAsync() {
    Spawn([this] { show(); });
  }

  // May be called repeatedly and from several threads. Shutdown runs once, with the first caller's
  // reason; later calls still remove the tray icon and ask the loop to end. The Quit call has a
  // thread of its own, so a menu callback returns at once.
  void quit(const std::string& reason) {
    std::call_once(quit_once_, [&] {
      if (rec_.opts.Shutdown) rec_.opts.Shutdown(reason);
    });
    RemoveTray();
    if (app_ != nullptr) {
      Spawn([this] { app_->Quit(); });
    }
  }

  // Covers a loop that ended without quit(). After a quit() the once flag is used up and the
  // reason given here is not reported.
  void onAppShutdown() {
    RemoveTray();
    std::call_once(quit_once_, [&] {
      if (rec_.opts.Shutdown) rec_.opts.Shutdown("桌面应用退出");
    });
  }

  // The window-closing hook: only hides.
  bool onWindowClosing() {
    // The page stays loaded and shown_ stays true, so the next show() brings the window back
    // without waiting.
    if (win_ != nullptr) win_->Hide();
    native_->setDockIconVisible(false);
    return true;
  }

  void onFilesDropped(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    debugLog("拖入 %d 个路径", paths.size());
    json::Array list;
    for (const std::string& p : paths) list.emplace_back(p);
    // The outer array is the argument list, the inner one its single argument: for /a and /b the
    // data is [["/a","/b"]], and a listener is called with ["/a","/b"].
    Emit("desktop:files-dropped", json::Array{json::Value(std::move(list))});
  }

  // Where a file the panel exports goes: the user's download directory,
  // made when missing (a new account may have none), else the home.
  static std::string exportPath(const std::string& name) {
    const Environment env = Environment::Process();
    const std::string home(env.Get("HOME"));
    std::string config(env.Get("XDG_CONFIG_HOME"));
    // A relative or unset XDG_CONFIG_HOME is replaced by ~/.config. A missing user-dirs.dirs reads
    // as "", which leaves DownloadDir its default.
    if (!path::IsAbs(config)) config = home.empty() ? "" : path::Join(home, ".config");
    const std::string user_dirs = config.empty() ? "" : ReadFile(path::Join(config, "user-dirs.dirs")).value_or("");
    std::string dir = DownloadDir(user_dirs, home);
    // The folder is made only when there is a name for it. Without HOME both dir and home are
    // empty, and the result is "".
    if (dir.empty() || !MakeDirs(dir, 0755)) dir = home;
    if (dir.empty()) return "";
    return UniqueDownloadPath(dir, name, [](const std::string& p) {
      // lstat does not follow links, so a dangling link counts as a taken name as well.
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0;
    });
  }

  // The page learns where its export went, or why it did not.
  void onDownloadDone(const std::string& uri, const std::string& path, const std::string& error) {
    // A non-empty path alone marks success. The page gets all three values either way, and the
    // listener receives them as uri, path and error.
    if (!path.empty()) {
      log::Printf("已导出 %s", path);
    } else {
      log::Printf("⚠️  导出失败: %s", error);
    }
    Emit("desktop:download-done", json::Array{json::Value(uri), json::Value(path), json::Value(error)});
  }

  void addFolderRequested() {
    showAsync();
    debugLog("菜单触发 menu:add-folder");
    Emit("menu:add-folder", json::Array{});
  }

  // From any thread.
  void Emit(const std::string& event, const json::Array& data) {
    std::string args;
    json::Writer(args).Write(json::Value(data));
    // For the add-folder event this gives window.tavikDesktop &&
    // window.tavikDesktop._dispatch("menu:add-folder", []); and the first operand makes it a no-op
    // on a page without the injected object.
    std::string script = "window.tavikDesktop && window.tavikDesktop._dispatch(" + JSONText(event) + ", " + args + ");";
    (void)app_->InvokeSync([this, script] {
      if (win_ != nullptr) win_->Evaluate(script);
    });
  }

  void onMessage(const std::string& page_uri, const std::string& text) {
    // Events count only from the panel's own pages.
    if (OriginOf(page_uri) != kPanelOrigin) return;
    // Expects the shape that the injected post() sends, such as
    // {"event":"panel:theme","data":["dark"]}. Text that does not parse, or has no string event,
    // is ignored without an answer.
    Result<json::Value> msg = json::Parse(text);
    if (!msg || !msg->is_object()) return;
    const json::Value* event = msg->if_object()->Find("event");
    if (event == nullptr || event->if_string() == nullptr) return;
    if (*event->if_string() == "panel:theme") {
      const json::Value* data = msg->if_object()->Find("data");
      // The theme is the first element of data. A missing, empty or non-string value counts as
      // light.
      const json::Value* theme = data != nullptr && data->is_array() && !data->if_array()->empty()
                                     ? &data->if_array()->front()
                                     : nullptr;
      const bool dark = theme != nullptr && theme->if_string() != nullptr && *theme->if_string() == "dark";
      debugLog("面板主题: %s", dark ? "dark" : "light");
      // The panel's page background (its styles.css), shown until it draws.
      if (win_ != nullptr) win_->SetTheme(dark, dark ? 0x000000 : 0xf5f5f5);
    }
    if (*event->if_string() == "panel:shown") {
      debugLog("收到 panel:shown（前端首帧就绪）");
      // Set before the new show() starts, so that neither it nor one already waiting sleeps any
      // longer.
      shown_.store(true);
      showAsync();
    }
  }

  // A navigation the window refuses opens in the user's browser.
  bool allowNavigation(const std::string& uri, bool new_window) {
    // True lets the window load the address. Otherwise an http or https address goes to the
    // browser, and other schemes are refused without opening anything.
    if (AllowedInWindow(uri, loopback_base_)) return true;
    if (!new_window && !testing_url_.empty() && uri == testing_url_) return true;
    if (uri.starts_with("http://") || uri.starts_with("https://")) {
      debugLog("外部页面改在浏览器打开: %s（新窗口=%v）", uri, new_window);
      if (Result<void> opened = tray::openBrowser(uri); !opened) {
        log::Printf("⚠️  打开浏览器失败: %v", opened.error().message());
      }
    }
    return false;
  }

  void handleScheme(gui::SchemeRequest in, gui::SchemeReply reply, const http::Handler& handler) {
    SchemeWriter w(reply);
    // Cuts the URI down to path and query: kPanelOrigin followed by "/ui/?a=1#top" becomes
    // "/ui/?a=1", and the bare origin becomes "/". The fragment is cut because it is not part of
    // an HTTP request.
    std::string target = in.uri;
    if (target.starts_with(kPanelOrigin)) target.erase(0, std::string_view(kPanelOrigin).size());
    if (size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    // The length has to be read here, before the body is moved into the StringBody below.
    http::RequestInit init{.method = in.method,
                           .target = target,
                           .headers = {},
                           .remote_addr = "127.0.0.1:0",
                           .content_length = static_cast<int64_t>(in.body.size()),
                           .context = Context::Background()};
    for (auto& [name, value] : in.headers) init.headers.Add(name, value);
    if (!init.headers.Has("Host")) init.headers.Set("Host", "app");
    Result<std::unique_ptr<http::Request>> r =
        http::Request::Make(std::move(init), std::make_unique<http::StringBody>(std::move(in.body)));
    if (!r) {
      http::WriteError(w, r.error().message(), 400);
      w.StartOnce();
      return;
    }
    // The asking page decides, not the requested address. A page address that cannot be parsed has
    // the origin "" and is refused too.
    if ((*r)->path().starts_with(kBridgePrefix) && OriginOf(in.page_uri) != kPanelOrigin) {
      // Only the panel may reach the native abilities. The refusal itself
      // may be read by the page that asked: it tells nothing.
      w.header().Set("Access-Control-Allow-Origin", "*");
      http::WriteError(w, "桥接调用仅限配置面板", 403);
      w.StartOnce();
      return;
    }
    handler(w, **r);
    // Does nothing if the handler has already written; otherwise the reply starts here, with
    // status 200 unless the handler chose one.
    w.StartOnce();
  }

  Result<void> Run(SignalWaiter wait_signal);

  // ShellForTesting.
  Result<std::string> Evaluate(const std::string& script) override {
    // The script may give a promise, which one evaluation does not wait for. So the outcome is
    // parked in window.__tavikTest and polled below; it is cleared first, so that an earlier
    // call's result is not taken for this one.
    const std::string start = "window.__tavikTest = undefined; Promise.resolve().then(() => (" + script +
                              ")).then(v => { window.__tavikTest = {done: true, ok: v === undefined ? null : v}; }, "
                              "e => { window.__tavikTest = {err: String(e && e.message || e)}; }); 0";
    RunScript(start);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The value arrives encoded twice, as a JSON string holding JSON. For 42 the inner text is
      // {"done":true,"ok":42} and the result "42". While the script is pending the inner text is
      // null, which is no object, so polling goes on.
      std::string got = RunScript("JSON.stringify(window.__tavikTest === undefined ? null : window.__tavikTest)");
      Result<json::Value> outer = json::Parse(got);
      if (outer && outer->if_string() != nullptr) {
        Result<json::Value> v = json::Parse(*outer->if_string());
        if (v && v->is_object()) {
          if (const json::Value* err = v->if_object()->Find("err")) {
            return Fail(err->if_string() != nullptr ? *err->if_string() : "error");
          }
          if (const json::Value* ok = v->if_object()->Find("ok")) {
            std::string out;
            json::Writer(out).Write(*ok);
            return out;
          }
          if (v->if_object()->Find("done") != nullptr) return std::string("null");  // a value JSON cannot carry
        }
      }
      std::this_thread::sleep_for(kShowPoll);
    }
    return Fail("页面脚本未完成");
  }

  void LoadURLForTesting(const std::string& url) override {
    (void)app_->InvokeSync([&] {
      // Set before the load, because allowNavigation lets this address through only on an exact
      // match.
      testing_url_ = url;
      win_->LoadURL(url);
    });
  }

  bool Visible() override {
    bool visible = false;
    (void)app_->InvokeSync([&] { visible = win_->Visible(); });
    return visible;
  }

  std::string PageURL() override {
    Result<json::Value> v = json::Parse(RunScript("location.href"));
    return v && v->if_string() != nullptr ? *v->if_string() : "";
  }

  void Quit(const std::string& reason) override { quit(reason); }

  std::string DrawnTheme() override {
    switch (drawn_theme_.load()) {
      case kThemeDark: return "dark";
      case kThemeLight: return "light";
      default: return "";
    }
  }

 private:
  // One evaluation, waited for: its JSON, "" on error.
  std::string RunScript(const std::string& script) {
    struct Slot {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::string json;
    };
    // Shared with the callback, which may still come after the wait below has given up; the slot
    // must then still exist. On a timeout json is still "".
    auto slot = std::make_shared<Slot>();
    bool ran = app_->InvokeSync([&] {
      win_->Evaluate(script, [slot](const std::string& json, const std::string&) {
        std::lock_guard lock(slot->mu);
        slot->json = json;
        slot->done = true;
        slot->cv.notify_all();
      });
    });
    if (!ran) return "";
    std::unique_lock lock(slot->mu);
    slot->cv.wait_for(lock, 10s, [&] { return slot->done; });
    return slot->json;
  }

  // Leaves the object in place; Run frees it after the loop. Before setupTray has stored an icon
  // there is nothing to do.
  void RemoveTray() {
    std::lock_guard lock(tray_mu_);
    if (tray_ != nullptr) tray_->Destroy();
  }

  void setupMenu();
  void setupTray();

  App rec_;
  std::unique_ptr<NativeLayer> native_;
  // Members are destroyed in reverse order, so the tray icon and the window go before the
  // framework and the application they depend on.
  std::unique_ptr<gui::Application> app_;
  std::unique_ptr<GuiFramework> framework_;
  std::unique_ptr<gui::Window> win_;
  std::mutex tray_mu_;  // guards tray_'s pointer; the icon itself is the main thread's
  std::unique_ptr<gui::TrayIcon> tray_;
  std::once_flag quit_once_;
  // Set by the first panel:shown and kept for the rest of the run.
  std::atomic<bool> shown_{false};
  // The theme of the window's latest frame on the screen.
  static constexpr int kThemeNone = 0, kThemeLight = 1, kThemeDark = 2;
  std::atomic<int> drawn_theme_{kThemeNone};
  std::mutex show_mu_;
  // Written by Run before the window exists and only read afterwards.
  std::string loopback_base_;
  std::string testing_url_;  // main thread only
  std::mutex threads_mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

void Shell::setupMenu() {
  gui::Menu tavik = app_->NewMenu();
  tavik.AddItem("打开配置面板", [this] { showAsync(); });
  tavik.AddItem("添加目录…", "CmdOrCtrl+O", [this] { addFolderRequested(); });
  tavik.AddItem("在浏览器打开面板", [this] {
    // The application's opener is tried first, and the tray's opener only if that fails.
    if (Result<void> r = app_->OpenURL(tray::NormalizeBrowserURL(rec_.opts.UIURL)); !r) {
      (void)tray::openBrowser(tray::NormalizeBrowserURL(rec_.opts.UIURL));
    }
  });
  tavik.AddSeparator();
  tavik.AddItem("退出 Tavik", "CmdOrCtrl+Q", [this] { quit("菜单退出"); });
  gui::Menu bar = app_->NewMenuBar();
  bar.AddSubmenu("Tavik", std::move(tavik));
  bar.AddStandardEditMenu();
  bar.AddStandardWindowMenu();
  win_->SetMenuBar(std::move(bar));
}

void Shell::setupTray() {
  Result<std::unique_ptr<gui::TrayIcon>> tray = app_->NewTray();
  // A desktop without a tray is no error: the window keeps its menu, and tray_ stays null.
  if (!tray) {
    log::Printf("⚠️  托盘图标不可用: %v", tray.error().message());
    return;
  }
  (*tray)->SetTooltip("Tavik");
  (void)tray::SetStatusIcon(**tray);
  gui::Menu menu = app_->NewMenu();
  menu.AddItem("打开配置面板", [this] { showAsync(); });
  menu.AddItem("在浏览器打开配置面板",
               [this] { (void)tray::openBrowser(tray::NormalizeBrowserURL(rec_.opts.UIURL)); });
  menu.AddSeparator();
  menu.AddItem("退出 Tavik", [this] { quit("托盘退出"); });
  (*tray)->SetMenu(std::move(menu));
  // Stored only when tooltip, icon and menu are set, so RemoveTray on another thread finds either
  // nothing or a complete icon.
  std::lock_guard lock(tray_mu_);
  tray_ = std::move(*tray);
}

// Blocks until the application ends. A bad address, or a proxy or application that cannot be made,
// is an error; finding another running instance is a normal end.
Result<void> Shell::Run(SignalWaiter wait_signal) {
  // Only processes started from here on see the fuller search path.
  bootstrapEnv();
  if (rec_.opts.RegisterQuit) rec_.opts.RegisterQuit([this](const std::string& reason) { quit(reason); });
  // The panel proxy's target, which the media player also loads from.
  loopback_base_ = "http://" + tray::LoopbackAddr(rec_.opts.Addr);
  if (Result<http::URLParts> parts = http::ParseURLParts(loopback_base_); !parts || parts->host.empty()) {
    return Fail(Sprintf("面板代理地址无效: %s", loopback_base_));
  }
  Result<http::Handler> proxy = newPanelProxy(loopback_base_);
  if (!proxy) return Fail(proxy.error());
  // The proxy is handed to the bridge handler, so that a single handler can serve the window's
  // whole scheme.
  http::Handler handler = NewBridgeHandler(rec_, *proxy);

  // The first SIGINT or SIGTERM quits.
  std::jthread signals;
  if (wait_signal) {
    // The waiter has to return once stop is requested, since the thread is joined on the way out,
    // at the latest by the jthread destructor.
    signals = std::jthread([this, wait_signal](std::stop_token stop) {
      if (std::optional<std::string> name = wait_signal(stop)) quit("收到系统信号 " + *name);
    });
  }

  const std::string config_dir =
      !rec_.opts.ConfigPath.empty() ? path::Dir(rec_.opts.ConfigPath) : daemoncfg::ConfigDir();
  // The path is captured by value: after an early return this thread may still run while Run's
  // locals are already gone.
  Spawn([config_dir] { ensureStartMenuShortcut(config_dir); });
  (void)::mkdir(config_dir.c_str(), 0755);
  // An error leaves the view without kept data, nothing worse.
  const WebViewDirs view_dirs = webViewDirs(HostOS(), config_dir, Environment::Process());
  (void)MakeDirs(view_dirs.data, 0755);

  Result<std::unique_ptr<gui::Application>> app = gui::Application::New({
      .name = "Tavik",
      .description = "本地视频索引服务（MCP）v" + rec_.opts.Version,
      .icon_png = std::string(brand::AppIconPNG()),
      .activation_policy = gui::ActivationPolicy::kAccessory,
      .linux_program_name = "tavik",
  });
  if (!app) {
    signals.request_stop();
    return Fail(app.error());
  }
  app_ = std::move(*app);
  // Taken before the window is made, so a second start shows none of its own. The variable holds
  // the lock until Run returns. A later start makes this instance call showAsync.
  std::unique_ptr<gui::SingleInstance> single = gui::SingleInstance::Acquire(kUniqueID, [this] { showAsync(); });
  if (single == nullptr) {
    // Another window holds the lock and has been told to show itself.
    log::Printf("Tavik 桌面版已在运行");
    // The loop never ran here, so Shutdown is called directly; there is no tray icon to remove
    // yet.
    onAppShutdown();
    signals.request_stop();
    return {};
  }
  framework_ = std::make_unique<GuiFramework>(*app_);
  // From here on the bridge can reach the framework through the record.
  rec_.app.store(framework_.get());
  native_->setDockIconVisible(false);

  win_ = app_->NewWindow({
      .title = "Tavik",
      .width = 1280,
      .height = 860,
      .min_width = 960,
      .min_height = 640,
      .url = kPanelURL,
      .scheme = kScheme,
      .handler = [this, handler](gui::SchemeRequest r, gui::SchemeReply reply) {
        // The lambda holds its own copy of the handler, which keeps the proxy alive as long as the
        // window may send requests.
        handleScheme(std::move(r), std::move(reply), handler);
      },
      .data_dir = view_dirs.data,
      .cache_dir = view_dirs.cache,
      .user_script = InjectedScript(loopback_base_),
      .message_channel = kMessageChannel,
      .on_message = [this](const std::string& page, const std::string& text) { onMessage(page, text); },
      .on_close = [this] { return onWindowClosing(); },
      .on_drop = [this](std::vector<std::string> paths) { onFilesDropped(paths); },
      .allow_navigation = [this](const std::string& uri, bool new_window) { return allowNavigation(uri, new_window); },
      .on_theme_drawn =
          [this](bool dark) {
            debugLog("窗口已按面板主题绘制: %s", dark ? "dark" : "light");
            drawn_theme_.store(dark ? kThemeDark : kThemeLight);
          },
      .download_path = [](const std::string& name) { return exportPath(name); },
      .on_download_done = [this](const std::string& uri, const std::string& path,
                                 const std::string& error) { onDownloadDone(uri, path, error); },
  });

  // Shown once the panel says so, at the latest after 3 s. GTK has no
  // reopen request (the Dock icon's click), so there is no hook for it.
  showAsync();
  setupMenu();
  setupTray();

  {
    std::lock_guard lock(g_hook_mu);
    // The hook is copied under the lock and runs on its own thread, so it can wait for the loop
    // that starts below.
    if (g_started_hook) Spawn([this, hook = g_started_hook] { hook(*this); });
  }

  app_->Run();
  onAppShutdown();
  // The handlers use this shell: none may outlive it, and a reply still
  // being written ends here, as no page reads it any more.
  win_->StopRequests();
  // The signal thread goes first, because it may still call quit(), which spawns a thread;
  // JoinThreads then collects that one too.
  signals.request_stop();
  if (signals.joinable()) signals.join();
  JoinThreads();
  // Cleared only now, when no spawned thread is left that could use the framework.
  rec_.app.store(nullptr);
  {
    std::lock_guard lock(tray_mu_);
    tray_.reset();
  }
  win_.reset();
  return {};
}

}  // namespace

// On Linux with HOME=/home/u and no XDG values, the result is /home/u/.local/share/tavik/webview
// and /home/u/.cache/tavik/webview. Elsewhere both folders lie under webview2 in the configuration
// folder.
WebViewDirs webViewDirs(std::string_view os, std::string_view config_dir, const Environment& env) {
  if (os != "linux") {
    const std::string data = path::Join(config_dir, "webview2");
    return {data, path::Join(data, "cache")};
  }
  const std::string_view home = env.Get("HOME");
  // The XDG rules: a relative value is invalid and is passed over.
  const auto base = [&](std::string_view var, std::string_view fallback) -> std::string {
    const std::string_view v = env.Get(var);
    if (path::IsAbs(v)) return std::string(v);
    return home.empty() ? std::string() : path::Join(home, fallback);
  };
  const std::string data = base("XDG_DATA_HOME", ".local/share");
  const std::string cache = base("XDG_CACHE_HOME", ".cache");
  // If one base is missing, both folders move to the configuration folder, even when the other
  // base is known.
  if (data.empty() || cache.empty()) {
    const std::string here = path::Join(config_dir, "webview");
    return {here, path::Join(here, "cache")};
  }
  return {path::Join({data, "tavik", "webview"}), path::Join({cache, "tavik", "webview"})};
}

std::string DownloadDir(std::string_view user_dirs, std::string_view home) {
  if (home.empty()) return "";
  std::string found;
  // A later valid line replaces an earlier one; lines that do not fit are skipped and leave the
  // earlier value standing.
  for (const std::string& raw : strings::Split(user_dirs, "\n")) {
    std::string_view line = strings::TrimSpace(raw);
    if (!line.starts_with("XDG_DOWNLOAD_DIR")) continue;
    // 16 is the length of XDG_DOWNLOAD_DIR. The "=" has to follow, apart from blanks, so a longer
    // name with the same start is passed over.
    line = strings::TrimSpace(line.substr(16));
    if (!line.starts_with("=")) continue;
    line = strings::TrimSpace(line.substr(1));
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    // Inside the quotes a backslash takes the next character as it is.
    std::string value;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      // "a\"b" gives a"b. A backslash right before the closing quote has nothing left to escape
      // and is kept as it is.
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      value.push_back(line[i]);
    }
    if (value == "$HOME") {
      found = std::string(home);
    } else if (value.starts_with("$HOME/")) {
      // Cuts the six characters of "$HOME/", so "$HOME/Videos" becomes Videos below home. Other
      // relative values are ignored.
      found = path::Join(home, std::string_view(value).substr(6));
    } else if (value.starts_with("/")) {
      found = path::Clean(value);
    }
  }
  return found.empty() ? path::Join(home, "Downloads") : found;
}

std::string UniqueDownloadPath(std::string_view dir, std::string_view name,
                               const std::function<bool(const std::string&)>& exists) {
  // Keeps the last path element alone, so a name such as "../x" still lands in dir as "x". Names
  // that leave nothing usable become "download".
  std::string base = path::Base(name);
  if (base.empty() || base == "." || base == ".." || base == "/") base = "download";
  std::string candidate = path::Join(dir, base);
  // A name like ".profile" is all extension by path::Ext. It is treated as having none, so the
  // number goes to the end: ".profile (1)", but "clip (1).mp4".
  const std::string ext = base.size() > 1 && base.front() == '.' && path::Ext(base) == base ? "" : path::Ext(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  for (int n = 1; exists(candidate); ++n) candidate = path::Join(dir, Sprintf("%s (%d)%s", stem, n, ext));
  return candidate;
}

std::string OriginOf(std::string_view url) {
  Result<http::URLParts> parts = http::ParseURLParts(url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) return "";
  std::string origin = parts->scheme + "://" + parts->host;
  const bool default_port = (parts->scheme == "http" && parts->port == "80") ||
                            (parts->scheme == "https" && parts->port == "443") || parts->port.empty();
  if (!default_port) origin += ":" + parts->port;
  return origin;
}

bool AllowedInWindow(std::string_view url, std::string_view loopback_base) {
  if (url.starts_with("about:")) return true;
  // A file the panel made itself (an exported clip or log), which the view
  // saves as a download: only the panel's own blobs.
  if (url.starts_with("blob:")) return OriginOf(url.substr(5)) == kPanelOrigin;
  const std::string origin = OriginOf(url);
  // Without this check, an address without an origin would match a loopback base that has none
  // either.
  if (origin.empty()) return false;
  // Whole origins are compared, not prefixes: a base on port 90 does not admit port 9000.
  return origin == kPanelOrigin || origin == OriginOf(loopback_base);
}

// The scheme and channel are pasted in as plain text, the base address as a JSON literal. A page
// that already has the object is left alone. Dispatch walks a copy of the listeners, so one may
// unsubscribe while it runs, and one that throws does not stop the rest.
std::string InjectedScript(std::string_view loopback_base) {
  // The theme is posted only when it differs from the last one sent, so repeated changes of the
  // attribute to the same value cost no message.
  return R"JS((() => {
  if (location.protocol !== ")JS" + std::string(kScheme) + R"JS(:" || window.tavikDesktop) return;
  const listeners = new Map();
  const post = (m) => window.webkit.messageHandlers.)JS" +
         std::string(kMessageChannel) + R"JS(.postMessage(JSON.stringify(m));
  Object.defineProperty(window, "tavikDesktop", { value: Object.freeze({
    loopbackBase: )JS" +
         JSONText(loopback_base) + R"JS(,
    emit(event, ...data) { post({ event, data }); },
    on(event, listener) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(listener);
      return () => set.delete(listener);
    },
    _dispatch(event, data) {
      for (const listener of [...(listeners.get(event) || [])]) {
        try { listener(...data); } catch (e) { console.error(e); }
      }
    },
  }) });
  // The page's theme for the window around it: at once from the choice the
  // panel stored (else the system's), then whenever the panel sets it on
  // <html>.
  const themeOf = () => {
    const set = document.documentElement && document.documentElement.dataset.theme;
    if (set === "dark" || set === "light") return set;
    let stored = null;
    try { stored = localStorage.getItem("tavik_theme"); } catch (e) { /* no storage: the system's */ }
    if (stored === "dark" || stored === "light") return stored;
    return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  };
  let sent = "";
  const sendTheme = () => {
    const theme = themeOf();
    if (theme !== sent) post({ event: "panel:theme", data: [(sent = theme)] });
  };
  sendTheme();
  new MutationObserver(sendTheme).observe(document, { attributes: true, subtree: true, attributeFilter: ["data-theme"] });
})();)JS";
}

// The shell lives on this stack frame, and its destructor joins the remaining threads before the
// call returns.
Result<void> Run(const Options& opts, SignalWaiter wait_signal) {
  Shell shell(opts);
  return shell.Run(std::move(wait_signal));
}

// Has to be set before Run, which copies the hook once, just before its loop starts; an empty
// function clears it.
void SetStartedHookForTesting(std::function<void(ShellForTesting&)> hook) {
  std::lock_guard lock(g_hook_mu);
  g_started_hook = std::move(hook);
}

}  // namespace tavik::desktop
