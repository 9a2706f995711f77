/*
 * Puts the public GUI classes on top of a backend found in a shared module. Application::New and
 * ShowMessageDialog both go through InitBackend, which loads the module if needed, asks it for a
 * Backend and initialises that. Application then wraps the menu, window and tray objects the
 * backend makes, and their methods mostly forward to the wrapped object. Translation happens here
 * for accelerators, scheme requests and tray images. NativeLayer is a second way into the same
 * module, for plain function pointers, and shares the handle and its mutex.
 */
#include "platform/gui/gui.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "base/companion.h"
#include "base/environment.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "platform/gui/backend.h"
#include "platform/gui/native_abi.h"

namespace tavik::gui {

namespace {

// Also covers the static caches inside LoadModuleLocked, LoadBackend and NativeLayer. It is not
// recursive, so code that holds it must not call the latter two.
std::mutex g_module_mu;
void* g_module = nullptr;  // guarded by g_module_mu

// The module stays loaded to the end of the process: GTK cannot be unloaded.
// REQUIRES: g_module_mu held.
Result<void*> LoadModuleLocked() {
  // A failure is final for the process: later calls get this same text without another dlopen.
  static std::string load_error;
  if (g_module != nullptr) return g_module;
  if (!load_error.empty()) return Fail(load_error);
  std::string module = ModulePath();
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, instead of at its
  // first call. RTLD_LOCAL keeps the module's symbols out of later libraries' lookups, so they are
  // reached through dlsym on this handle.
  g_module = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (g_module == nullptr) {
    // Read once into a variable, because dlerror clears its message when it returns it.
    const char* why = ::dlerror();
    load_error = Sprintf("加载图形界面模块: %s", why != nullptr ? why : module);
    return Fail(load_error);
  }
  return g_module;
}

// Both outcomes are remembered. A refused version does not undo the load: g_module stays set, so
// NativeLayer can still look up its own symbols in it.
Result<internal::Backend*> LoadBackend() {
  static internal::Backend* backend = nullptr;
  static std::string load_error;
  std::lock_guard lock(g_module_mu);
  if (backend != nullptr) return backend;
  if (!load_error.empty()) return Fail(load_error);
  Result<void*> handle = LoadModuleLocked();
  if (!handle) return Fail(handle.error());
  std::string module = ModulePath();
  auto fn = reinterpret_cast<TavikGuiBackendFn>(::dlsym(*handle, internal::kBackendSymbol));
  // The module receives the ABI number this side was built with and may answer null. A symbol that
  // is not found and a null answer end in the same error.
  backend = fn != nullptr ? fn(internal::kBackendAbi) : nullptr;
  if (backend == nullptr) {
    load_error = Sprintf("加载图形界面模块 %s: 版本不符", module);
    return Fail(load_error);
  }
  return backend;
}

// Init runs on every call, not just the first, so a dialog shown after Application::New
// initialises the same backend again, with its own names. An empty text from Init means success.
Result<internal::Backend*> InitBackend(const std::string& program_name, const std::string& app_name) {
  Result<internal::Backend*> backend = LoadBackend();
  if (!backend) return Fail(backend.error());
  std::string err = (*backend)->Init(program_name.empty() ? "tavik" : program_name, app_name);
  if (!err.empty()) return Fail(err);
  return *backend;
}

// A private directory for the files GTK and AppIndicator read images from:
// the user's run directory when there is one, else the temporary one.
Result<std::string> MakeRunDir() {
  const Environment env = Environment::Process();
  std::string base(env.Get("XDG_RUNTIME_DIR"));
  // An empty path, or one this user cannot write to, selects the temporary directory instead.
  if (base.empty() || ::access(base.c_str(), W_OK) != 0) {
    base = SystemTempDir(env);
  }
  Result<tavik::TempDir> dir = tavik::TempDir::Make(base, "tavik-gui-");
  if (!dir) return Fail(dir.error());
  // Release stops the TempDir object from deleting the directory on return; from here ~Application
  // is what removes it.
  return dir->Release();  // kept for the process's life
}

}  // namespace

// The table is static, so the returned pointer stays good for the whole process. `loaded` is set
// after all five lookups succeed; until then a failed call hands out no table, and the next call
// looks the symbols up again.
Result<const NativeEntryPoints*> NativeLayer() {
  static NativeEntryPoints entries{};
  static bool loaded = false;
  std::lock_guard lock(g_module_mu);
  if (loaded) return &entries;
  Result<void*> handle = LoadModuleLocked();
  if (!handle) return Fail(handle.error());
  auto find = [&](const char* name, auto& slot) {
    // The cast takes its type from the slot itself, so each pointer gets the signature its field
    // declares.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(*handle, name));
    return slot != nullptr;
  };
  if (!find("tavikActivateApp", entries.activate_app) ||
      !find("tavikSetDockIconVisible", entries.set_dock_icon_visible) ||
      !find("tavikMessageDialog", entries.message_dialog) ||
      !find("tavikOpenDirectoryDialog", entries.open_directory_dialog) ||
      !find("tavikSaveFileDialog", entries.save_file_dialog)) {
    return Fail(Sprintf("加载图形界面模块 %s: 缺少原生入口", ModulePath()));
  }
  loaded = true;
  return &entries;
}

std::string ModulePath() { return CompanionFile("libtavik-gui.so"); }

// The special members are defined here because unique_ptr needs the complete MenuImpl to delete
// it, and gui.h merely declares that class. A moved-from Menu holds null and its methods do not
// test for that, so it may be assigned to or destroyed but not used.
Menu::Menu(std::unique_ptr<internal::MenuImpl> impl) : impl_(std::move(impl)) {}
Menu::Menu(Menu&&) noexcept = default;
Menu& Menu::operator=(Menu&&) noexcept = default;
Menu::~Menu() = default;

void Menu::AddItem(const std::string& label, std::function<void()> on_click) {
  impl_->AddItem(label, std::move(on_click));
}

void Menu::AddSeparator() { impl_->AddSeparator(); }

namespace {

// "CmdOrCtrl+Shift+O" in GTK's notation, "<Control><Shift>o".
std::string GtkAccelerator(std::string_view accel) {
  std::string out;
  while (!accel.empty()) {
    size_t plus = accel.find('+');
    // For "CmdOrCtrl+Shift+O" the parts are "CmdOrCtrl", "Shift" and "O". The first two have a
    // plus after them and become "<Control>" and "<Shift>"; the last has none, so it is the key,
    // and emptying `accel` ends the loop. An empty string skips the loop and gives "", no
    // accelerator.
    std::string_view part = accel.substr(0, plus);
    accel = plus == std::string_view::npos ? std::string_view() : accel.substr(plus + 1);
    if (plus == std::string_view::npos) {
      std::string key(part);
      // Single characters are lowered, "O" to "o"; longer key names such as "F5" keep their case.
      // The unsigned char cast is needed because tolower is undefined for negative values.
      if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
      out += key;
    } else if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control" || part == "Cmd" || part == "Command") {
      out += "<Control>";
    } else if (part == "Shift") {
      out += "<Shift>";
    } else if (part == "Alt" || part == "Option") {
      out += "<Alt>";
    } else if (part == "Super") {
      out += "<Super>";
    }
  }
  return out;
}

}  // namespace

void Menu::AddItem(const std::string& label, const std::string& accelerator, std::function<void()> on_click) {
  impl_->AddItemWithAccelerator(label, GtkAccelerator(accelerator), std::move(on_click));
}

void Menu::AddSubmenu(const std::string& label, Menu submenu) { impl_->AddSubmenu(label, std::move(submenu.impl_)); }

void Menu::AddStandardEditMenu() { impl_->AddStandardMenu("edit"); }

void Menu::AddStandardWindowMenu() { impl_->AddStandardMenu("window"); }

SchemeReply::SchemeReply(std::unique_ptr<internal::SchemeReply> impl) : impl_(std::move(impl)) {}
SchemeReply::~SchemeReply() = default;
SchemeReply::SchemeReply(SchemeReply&&) noexcept = default;

void SchemeReply::Start(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  // The pointer is null once this reply has been moved from; Start then does nothing and Write
  // returns false.
  if (impl_) impl_->Start(status, headers);
}

bool SchemeReply::Write(std::string_view data) { return impl_ && impl_->Write(data); }

Window::Window(std::unique_ptr<internal::WindowImpl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;
void Window::LoadURL(const std::string& url) { impl_->LoadURI(url); }
void Window::StopRequests() { impl_->StopRequests(); }
void Window::Show() { impl_->Show(); }
void Window::Hide() { impl_->Hide(); }
bool Window::Visible() const { return impl_->Visible(); }
void Window::SetMenuBar(Menu bar) { impl_->SetMenuBar(std::move(bar.impl_)); }
void Window::SetTheme(bool dark, uint32_t rgb) { impl_->SetTheme(dark, rgb); }
void Window::Evaluate(const std::string& script,
                      std::function<void(const std::string& json, const std::string& error)> done) {
  impl_->Evaluate(script, std::move(done));
}

TrayIcon::TrayIcon(internal::Backend* backend, std::unique_ptr<internal::TrayImpl> impl, std::string run_dir)
    : backend_(backend), impl_(std::move(impl)), run_dir_(std::move(run_dir)) {}

TrayIcon::~TrayIcon() { Destroy(); }

void TrayIcon::SetTooltip(const std::string& text) {
  if (impl_) impl_->SetTitle(text);
}

Result<void> TrayIcon::SetIcon(std::string_view png) {
  // After Destroy this reports success and writes no file.
  if (!impl_) return {};
  // A fresh name for every image: the indicator reloads only a new name.
  std::string name = Sprintf("tavik-tray-%d", ++icon_serial_);
  // The first image is "tavik-tray-1.png" in the run directory, while the indicator gets the
  // directory and the name without its extension. Earlier files stay until the directory is
  // removed. If the write fails, the icon on show is left as it was.
  std::string file = path::Join(run_dir_, name + ".png");
  if (auto r = WriteFile(file, png, 0600); !r) return Fail(r.error());
  impl_->SetIcon(run_dir_, name);
  return {};
}

void TrayIcon::SetMenu(Menu menu) {
  if (impl_) impl_->SetMenu(std::move(menu.impl_));
}

void TrayIcon::Destroy() {
  // Emptying impl_ first makes a second call, including the destructor's, return early, and turns
  // the other methods into no-ops.
  std::shared_ptr<internal::TrayImpl> impl = std::exchange(impl_, nullptr);
  if (!impl) return;
  // The posted closure holds the reference and drops it on the main thread. A shared_ptr keeps the
  // closure copyable, which std::function demands of what it stores.
  backend_->Post([impl = std::move(impl)]() mutable { impl.reset(); });
}

Application::Application(internal::Backend* backend, AppOptions options, std::string run_dir)
    : backend_(backend), options_(std::move(options)), run_dir_(std::move(run_dir)) {}

// TrayIcon objects keep just a copy of this path, so SetIcon on them needs the Application to be
// still alive.
Application::~Application() { (void)RemoveAll(run_dir_); }

Result<std::unique_ptr<Application>> Application::New(AppOptions options) {
  Result<internal::Backend*> backend = InitBackend(options.linux_program_name, options.name);
  if (!backend) return Fail(backend.error());
  Result<std::string> dir = MakeRunDir();
  if (!dir) return Fail(dir.error());
  // Plain `new`, since make_unique cannot reach the private constructor. `options` is moved from
  // here, so the code below reads app->options_.
  std::unique_ptr<Application> app(new Application(*backend, std::move(options), *dir));
  if (!app->options_.icon_png.empty()) {
    std::string file = path::Join(*dir, "tavik.png");
    // The default icon is optional: if its file cannot be written, New still succeeds without it.
    if (WriteFile(file, app->options_.icon_png, 0600)) (*backend)->SetDefaultIcon(file);
  }
  return app;
}

Result<std::unique_ptr<TrayIcon>> Application::NewTray() {
  // The same fallback name as in InitBackend, so the tray id and the program name agree.
  std::string id = options_.linux_program_name.empty() ? "tavik" : options_.linux_program_name;
  return std::unique_ptr<TrayIcon>(new TrayIcon(backend_, backend_->NewTray(id), run_dir_));
}

Menu Application::NewMenu() { return Menu(backend_->NewMenu()); }

Menu Application::NewMenuBar() { return Menu(backend_->NewMenuBar()); }

std::unique_ptr<Window> Application::NewWindow(WindowOptions o) {
  internal::WindowSpec spec{
      .title = o.title,
      .width = o.width,
      .height = o.height,
      .min_width = o.min_width,
      .min_height = o.min_height,
      .scheme = o.scheme,
      .handler = {},
      .data_dir = o.data_dir,
      .cache_dir = o.cache_dir,
      .user_script = o.user_script,
      .message_channel = o.message_channel,
      .on_message = std::move(o.on_message),
      .on_close = std::move(o.on_close),
      .on_drop = std::move(o.on_drop),
      .allow_navigation = std::move(o.allow_navigation),
      .on_theme_drawn = std::move(o.on_theme_drawn),
      .download_path = std::move(o.download_path),
      .on_download_done = std::move(o.on_download_done),
  };
  // spec.handler stays empty when the caller gave none; wrapping an empty function would make it
  // look set, and calling it would throw. The wrapper turns the internal request into the public
  // type field by field and passes on ownership of the reply, which therefore ends when the
  // handler lets go of it.
  if (o.handler) {
    spec.handler = [h = std::move(o.handler)](internal::SchemeRequest r, std::unique_ptr<internal::SchemeReply> reply) {
      h(SchemeRequest{.method = std::move(r.method),
                      .uri = std::move(r.uri),
                      .page_uri = std::move(r.page_uri),
                      .headers = std::move(r.headers),
                      .body = std::move(r.body)},
        SchemeReply(std::move(reply)));
    };
  }
  return std::unique_ptr<Window>(new Window(backend_->NewWindow(std::move(spec), o.url)));
}

void Application::Run() { backend_->RunLoop(); }

void Application::Quit() {
  // Copied to a local so that the closure captures the backend pointer and not `this`.
  internal::Backend* b = backend_;
  (void)b->InvokeSync([b] { b->QuitLoop(); });
}

bool Application::OnMainThread() const { return backend_->OnMainThread(); }

bool Application::InvokeSync(std::function<void()> fn) { return backend_->InvokeSync(std::move(fn)); }

Result<void> Application::OpenURL(const std::string& url) {
  std::string err = backend_->OpenURI(url);
  if (!err.empty()) return Fail(err);
  return {};
}

Result<std::string> ShowMessageDialog(const MessageDialog& dialog) {
  // Works without an Application and creates no run directory. The dialog's title also serves as
  // the application name.
  Result<internal::Backend*> backend = InitBackend("tavik", dialog.title);
  if (!backend) return Fail(backend.error());
  return (*backend)->MessageDialog({.style = dialog.style,
                                    .title = dialog.title,
                                    .message = dialog.message,
                                    .buttons = dialog.buttons,
                                    .default_button = dialog.default_button,
                                    .cancel_button = dialog.cancel_button});
}

}  // namespace tavik::gui
