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
#include <vector>

#include "base/error.h"

namespace tavik::gui {

namespace internal {
class Backend;
class MenuImpl;
class TrayImpl;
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

 private:
  friend class Application;
  friend class TrayIcon;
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

class Application {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Application>> New(AppOptions options);
  ~Application();  // removes the run directory

  const AppOptions& options() const { return options_; }

  [[nodiscard]] Result<std::unique_ptr<TrayIcon>> NewTray();
  Menu NewMenu();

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

// The module's path: beside the running executable.
std::string ModulePath();

}  // namespace tavik::gui
