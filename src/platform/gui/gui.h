// The GUI layer: an application with its loop on the main thread, calls
// handed to that thread, tray icons with menus, the desktop's browser
// opener and a message dialog.
//
//   Result<std::unique_ptr<gui::Application>> app = gui::Application::New({.name = "Tavik", ...});
//   if (!app) return Fail(app.error());            // no module, or no display
//   Result<std::unique_ptr<gui::TrayIcon>> tray = (*app)->NewTray();
//   gui::Menu menu = (*app)->NewMenu();
//   menu.AddItem("退出", [&] { (*app)->Quit(); });   // on the main thread: direct
//   (*tray)->SetMenu(std::move(menu));
//   (*app)->Run();                                  // until Quit
//
// GTK and AppIndicator live in a shared module, "libtavik-gui.so" beside the
// executable, loaded with dlopen on the first New: linking them costs every
// start of the program tens of milliseconds, which only what shows
// something should pay. A missing module or a display that cannot be opened
// is an error of New.
//
// The desktop shell's native entry points (native_abi.h) and the login
// items (login_items.h) live beside this.
//
// Threads: the thread that first calls New is the main thread. Run, the tray
// and menu calls and OpenURL belong to it; menu callbacks run on it. Quit,
// InvokeSync, OnMainThread and TrayIcon::Destroy may be called from any
// thread. Never wait on the main thread for a thread that is inside
// InvokeSync.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavik::gui {

namespace internal {
class Backend;
class MenuImpl;
class TrayImpl;
class WindowImpl;
class SchemeReply;
}  // namespace internal

// Recorded for the macOS build of the layer; GTK has no such notion.
enum class ActivationPolicy { kRegular, kAccessory, kProhibited };

struct AppOptions {
  std::string name{};
  std::string description{};
  std::string icon_png{};  // the windows' default icon, PNG bytes
  ActivationPolicy activation_policy = ActivationPolicy::kRegular;
  std::string linux_program_name{};  // g_set_prgname: the WM_CLASS and .desktop match
};

class Menu {
 public:
  Menu(Menu&&) noexcept;
  Menu& operator=(Menu&&) noexcept;
  ~Menu();
  void AddItem(const std::string& label, std::function<void()> on_click);
  void AddSeparator();
  // "CmdOrCtrl+O" style: CmdOrCtrl and Ctrl are Control here; empty for none.
  void AddItem(const std::string& label, const std::string& accelerator, std::function<void()> on_click);
  void AddSubmenu(const std::string& label, Menu submenu);
  // The standard Edit menu (on the focused web view) and Window menu.
  void AddStandardEditMenu();
  void AddStandardWindowMenu();

 private:
  friend class Application;
  friend class TrayIcon;
  friend class Window;
  explicit Menu(std::unique_ptr<internal::MenuImpl> impl);
  std::unique_ptr<internal::MenuImpl> impl_;
};

// A status-bar icon. Main thread, except Destroy. Destroyed with the object
// at the latest.
class TrayIcon {
 public:
  ~TrayIcon();
  void SetTooltip(const std::string& text);
  // The icon image as PNG bytes. AppIndicator reads icons from files, so
  // each image becomes a file in the application's private run directory.
  [[nodiscard]] Result<void> SetIcon(std::string_view png);
  // macOS tints a template image for the menu bar; here it is a plain icon.
  [[nodiscard]] Result<void> SetTemplateIcon(std::string_view png) { return SetIcon(png); }
  void SetMenu(Menu menu);
  // Removes the icon; from any thread (done on the main thread). Later
  // calls do nothing.
  void Destroy();

 private:
  friend class Application;
  TrayIcon(internal::Backend* backend, std::unique_ptr<internal::TrayImpl> impl, std::string run_dir);
  internal::Backend* backend_;
  std::shared_ptr<internal::TrayImpl> impl_;
  const std::string run_dir_;
  int icon_serial_ = 0;
};

// One request of a window's web view on its own scheme, and its answer.
struct SchemeRequest {
  std::string method;
  std::string uri;       // "tavik://app/ui/?x=1"
  std::string page_uri;  // the address the requesting view shows now
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Written from the handler's thread: Start once, Write as the body comes;
// the reply ends when the object goes (a reply never started answers 500).
class SchemeReply {
 public:
  explicit SchemeReply(std::unique_ptr<internal::SchemeReply> impl);
  ~SchemeReply();
  SchemeReply(SchemeReply&&) noexcept;
  void Start(int status, const std::vector<std::pair<std::string, std::string>>& headers);
  // False once the page stopped reading or the window stopped its requests.
  bool Write(std::string_view data);

 private:
  std::unique_ptr<internal::SchemeReply> impl_;
};

struct WindowOptions {
  std::string title{};
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string url{};  // loaded at creation; the window itself starts hidden
  std::string scheme{};
  // Every request on `scheme`, each on a thread of its own.
  std::function<void(SchemeRequest, SchemeReply)> handler{};
  std::string data_dir{};  // website data kept here (local storage); empty: nothing kept
  std::string cache_dir{};  // its cache; empty: "cache" inside data_dir
  std::string user_script{};
  std::string message_channel{};
  std::function<void(const std::string& page_uri, const std::string& text)> on_message{};
  std::function<bool()> on_close{};  // true cancels the close
  std::function<void(std::vector<std::string> paths)> on_drop{};
  std::function<bool(const std::string& uri, bool new_window)> allow_navigation{};
  // Main thread: a frame drawn in the theme of a SetTheme call is on the
  // screen; that call's `dark`, once per call.
  std::function<void(bool dark)> on_theme_drawn{};
  // Main thread: where a download the page starts is written, given its
  // suggested name ("" cancels it; not set: the view decides), and how it
  // ended (its address, the file or "", the failure's text or "").
  std::function<std::string(const std::string& suggested_name)> download_path{};
  std::function<void(const std::string& uri, const std::string& path, const std::string& error)>
      on_download_done{};
};

// A web-view window. Main thread only; destroyed with the object, which
// first waits for the handlers of its scheme (see StopRequests).
class Window {
 public:
  ~Window();
  void LoadURL(const std::string& url);
  // Refuses later requests on the scheme, ends the replies still being
  // written (false from Write) and waits until every handler has returned,
  // so what the handlers use may go after this. Only after the loop has
  // ended: a handler may be waiting for the main thread.
  void StopRequests();
  void Show();  // un-minimise, show, focus
  void Hide();
  bool Visible() const;
  void SetMenuBar(Menu bar);
  // Follows the page's theme: `rgb` (0xRRGGBB, the page's background) is
  // what the view shows until the page has drawn, so a window mapped before
  // its first frame shows no white; `dark` turns the menu bar and its menus
  // dark. Main thread.
  void SetTheme(bool dark, uint32_t rgb);
  // Runs `script` in the page; `done` gets its value as JSON ("" for
  // undefined) or an error text, on the main thread.
  void Evaluate(const std::string& script,
                std::function<void(const std::string& json, const std::string& error)> done = {});

 private:
  friend class Application;
  explicit Window(std::unique_ptr<internal::WindowImpl> impl);
  std::unique_ptr<internal::WindowImpl> impl_;
};

class Application {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Application>> New(AppOptions options);
  ~Application();  // removes the run directory

  const AppOptions& options() const { return options_; }

  [[nodiscard]] Result<std::unique_ptr<TrayIcon>> NewTray();
  Menu NewMenu();
  Menu NewMenuBar();
  // Main thread.
  [[nodiscard]] std::unique_ptr<Window> NewWindow(WindowOptions options);

  // Runs the loop on the calling (main) thread until Quit; returns at once
  // when Quit came first.
  void Run();
  // Ends the loop: synchronously on the main thread, directly when called
  // there. Nothing once the loop has ended.
  void Quit();

  bool OnMainThread() const;
  // Runs `fn` on the main thread and waits for it; false without running
  // it once the loop has ended.
  bool InvokeSync(std::function<void()> fn);

  // Opens the URL with the desktop's default handler for its scheme.
  [[nodiscard]] Result<void> OpenURL(const std::string& url);

 private:
  Application(internal::Backend* backend, AppOptions options, std::string run_dir);
  internal::Backend* backend_;
  const AppOptions options_;
  const std::string run_dir_;
};

struct MessageDialog {
  std::string style = "info";  // "info", "warning" or "error"
  std::string title{};
  std::string message{};
  std::vector<std::string> buttons{};
  std::string default_button{};
  std::string cancel_button{};
};

// A modal message box on the calling thread (the main thread, or a program
// that has none yet); the label of the pressed button, empty when closed
// otherwise. Errors as New's.
[[nodiscard]] Result<std::string> ShowMessageDialog(const MessageDialog& dialog);

// The single-instance service: an exclusive advisory lock (flock) on
// "<id>.lock" in the temporary directory, held while the object lives. A
// later launch that finds the lock taken tells the holder through an
// abstract local socket; the holder's `on_second_launch` then runs on a
// thread of the service.
class SingleInstance {
 public:
  // Nothing when another process holds the lock (that one has been told).
  [[nodiscard]] static std::unique_ptr<SingleInstance> Acquire(const std::string& id,
                                                               std::function<void()> on_second_launch);
  ~SingleInstance();
  const std::string& lock_path() const { return lock_path_; }

 private:
  SingleInstance() = default;
  std::string lock_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread listener_;
};

// "$TMPDIR" or "/tmp".
std::string TempDir();

// The module's path: beside the running executable, or in the private
// library directory of an installed one (CompanionFile).
std::string ModulePath();

}  // namespace tavik::gui
