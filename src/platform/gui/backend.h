// The seam between the GUI layer (gui.h, linked into the program) and its
// shared module (gtk_module.cpp, loaded with dlopen). Only standard-library
// types cross it, so the module needs nothing of ours, and both sides are
// built by the same compiler from this one header; the ABI number guards
// against a stale module beside a newer program.
//
// Every call but InvokeSync, Post and OnMainThread must come from the main
// thread, the one that called Init.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavik::gui::internal {

inline constexpr int kBackendAbi = 1;
inline constexpr const char kBackendSymbol[] = "tavik_gui_backend";

class MenuImpl {
 public:
  virtual ~MenuImpl() = default;
  virtual void AddItem(const std::string& label, std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
};

class TrayImpl {
 public:
  virtual ~TrayImpl() = default;  // removes the icon
  virtual void SetTitle(const std::string& title) = 0;
  // An icon named `name` (a PNG file `name`.png) in the directory `dir`.
  virtual void SetIcon(const std::string& dir, const std::string& name) = 0;
  // The tray keeps the menu alive from here on.
  virtual void SetMenu(std::unique_ptr<MenuImpl> menu) = 0;
};

struct DialogSpec {
  std::string style;  // "info", "warning", "error"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string default_button;  // activated by Return
  std::string cancel_button;   // answered by Escape and the window's close
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the display on the calling thread, which becomes the main thread.
  // Empty on success, else why not.
  virtual std::string Init(const std::string& program_name, const std::string& app_name) = 0;
  virtual void SetDefaultIcon(const std::string& png_path) = 0;
  virtual bool OnMainThread() = 0;
  // Runs `fn` on the main thread and waits for it; directly when called
  // there. False, without running it, once the loop has ended.
  virtual bool InvokeSync(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread later; once the loop has ended, directly
  // when called there and not at all from elsewhere.
  virtual void Post(std::function<void()> fn) = 0;
  // The loop; returns after QuitLoop, at once when that came first.
  virtual void RunLoop() = 0;
  virtual void QuitLoop() = 0;
  virtual std::unique_ptr<TrayImpl> NewTray(const std::string& id) = 0;
  virtual std::unique_ptr<MenuImpl> NewMenu() = 0;
  // The desktop's default handler for the URI's scheme. Empty on success.
  virtual std::string OpenURI(const std::string& uri) = 0;
  // A modal message box; the pressed button's label, empty when closed
  // otherwise.
  virtual std::string MessageDialog(const DialogSpec& spec) = 0;
};

}  // namespace tavik::gui::internal

extern "C" {
// The module's one export: its backend when `abi` matches, else null.
using TavikGuiBackendFn = tavik::gui::internal::Backend* (*)(int abi);
}
