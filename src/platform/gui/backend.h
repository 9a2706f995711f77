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
#include <string_view>
#include <utility>
#include <vector>

namespace tavik::gui::internal {

inline constexpr int kBackendAbi = 6;
inline constexpr const char kBackendSymbol[] = "tavik_gui_backend";

class MenuImpl {
 public:
  virtual ~MenuImpl() = default;
  virtual void AddItem(const std::string& label, std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
  // `accelerator` in GTK's notation ("<Control>o"); empty for none.
  virtual void AddItemWithAccelerator(const std::string& label, const std::string& accelerator,
                                      std::function<void()> on_click) = 0;
  // The submenu's items live as long as this menu.
  virtual void AddSubmenu(const std::string& label, std::unique_ptr<MenuImpl> submenu) = 0;
  // The standard "编辑" (undo, redo, cut, copy, paste, select all on the
  // focused web view) or "窗口" (minimise, close) menu.
  virtual void AddStandardMenu(const std::string& role) = 0;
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

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request of a web view on the window's own scheme.
struct SchemeRequest {
  std::string method;
  std::string uri;       // "tavik://app/ui/?x=1"
  std::string page_uri;  // what the requesting view shows now
  HeaderList headers;
  std::string body;
};

// The answer to one scheme request, written from any thread: Start once,
// then Write as the body comes, then End (the destructor ends it too,
// starting it as 500 when nothing was started).
class SchemeReply {
 public:
  virtual ~SchemeReply() = default;
  virtual void Start(int status, const HeaderList& headers) = 0;
  // False once the page stopped reading or the window stopped its requests.
  virtual bool Write(std::string_view data) = 0;
  virtual void End() = 0;
};

// Called on a thread of its own for every request.
using SchemeHandler = std::function<void(SchemeRequest request, std::unique_ptr<SchemeReply> reply)>;

struct WindowSpec {
  std::string title;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string scheme;  // every request on it goes to `handler`
  SchemeHandler handler;
  std::string data_dir;         // website data (local storage, cookies) kept here; empty: none kept
  std::string cache_dir;        // its cache; empty: "cache" inside data_dir
  std::string user_script;      // run at the start of every top-level page
  std::string message_channel;  // window.webkit.messageHandlers.<name>.postMessage(text)
  // The page's address and the posted text.
  std::function<void(const std::string& page_uri, const std::string& text)> on_message;
  std::function<bool()> on_close;  // true cancels the close
  std::function<void(std::vector<std::string> paths)> on_drop;
  // Whether the view may load `uri` (a top-level navigation, or a page that
  // asked for a new window); refused loads end there.
  std::function<bool(const std::string& uri, bool new_window)> allow_navigation;
  // On the main thread once a frame drawn with the theme of a SetTheme call
  // is on the screen (the window mapped, its background and menu bar in the
  // theme's colours): that call's `dark`. Once per SetTheme.
  std::function<void(bool dark)> on_theme_drawn;
  // A file the page saves as a download (a link with "download"): the path
  // it is written to, given the name the page suggests ("" cancels it). Not
  // set: the view's own choice. On the main thread.
  std::function<std::string(const std::string& suggested_name)> download_path;
  // On the main thread when such a download ended: the address it came
  // from, the file written ("" when it failed) and the failure's text.
  std::function<void(const std::string& uri, const std::string& path, const std::string& error)> on_download_done;
};

// Main thread only; the destructor destroys the window.
class WindowImpl {
 public:
  virtual ~WindowImpl() = default;
  virtual void LoadURI(const std::string& uri) = 0;
  // Refuses later requests on the scheme, ends the replies still being
  // written and waits for every handler to return. After the loop has
  // ended, since a handler may be waiting for the main thread; the
  // destructor does it too.
  virtual void StopRequests() = 0;
  virtual void Show() = 0;  // un-minimise, show, focus
  virtual void Hide() = 0;
  virtual bool Visible() = 0;
  virtual void SetMenuBar(std::unique_ptr<MenuImpl> bar) = 0;
  // The page's theme: `rgb` (0xRRGGBB) paints the view where the page has
  // not drawn yet; `dark` gives the window's menus dark colours. The
  // spec's on_theme_drawn tells when it shows.
  virtual void SetTheme(bool dark, uint32_t rgb) = 0;
  // Runs `script` in the page; `done` gets its value as JSON (empty for
  // undefined) or the error text, on the main thread.
  virtual void Evaluate(const std::string& script,
                        std::function<void(const std::string& json, const std::string& error)> done) = 0;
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
  virtual std::unique_ptr<MenuImpl> NewMenuBar() = 0;
  // A hidden window holding one web view that shows spec.scheme's pages.
  virtual std::unique_ptr<WindowImpl> NewWindow(WindowSpec spec, const std::string& first_uri) = 0;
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
