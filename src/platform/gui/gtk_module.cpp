// The GUI layer's shared module: GTK 3 and Ayatana AppIndicator behind the
// Backend interface. Loaded only by what shows something, so the program's
// other commands never pay for loading these libraries.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/gui/backend.h"
#include "platform/gui/gtk_dialogs.h"
#include "platform/gui/gtk_window.h"

namespace tavik::gui::internal {
namespace {

struct Task {
  std::function<void()> fn;
  bool sync = false;
  bool done = false;  // guarded by the backend's mu_
};

void RunClick(GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }

void FreeClick(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

class MenuOverGtk final : public MenuImpl {
 public:
  explicit MenuOverGtk(bool bar = false) : menu_(bar ? gtk_menu_bar_new() : gtk_menu_new()) {
    g_object_ref_sink(menu_);
  }
  ~MenuOverGtk() override { g_object_unref(menu_); }

  void AddItem(const std::string& label, std::function<void()> on_click) override {
    AddItemWithAccelerator(label, "", std::move(on_click));
  }

  void AddItemWithAccelerator(const std::string& label, const std::string& accelerator,
                              std::function<void()> on_click) override {
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(RunClick), new std::function<void()>(std::move(on_click)),
                          FreeClick, GConnectFlags(0));
    guint key = 0;
    GdkModifierType mods{};
    if (!accelerator.empty()) gtk_accelerator_parse(accelerator.c_str(), &key, &mods);
    if (key != 0) gtk_widget_add_accelerator(item, "activate", SharedAccelGroup(), key, mods, GTK_ACCEL_VISIBLE);
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }

  void AddSubmenu(const std::string& label, std::unique_ptr<MenuImpl> submenu) override {
    auto* sub = static_cast<MenuOverGtk*>(submenu.get());
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub->widget());
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    subs_.push_back(std::move(submenu));
  }

  void AddStandardMenu(const std::string& role) override {
    auto sub = std::make_unique<MenuOverGtk>();
    if (role == "edit") {
      for (auto [label, accel, command] : {std::tuple{"撤销", "<Control>z", "Undo"}, {"重做", "<Control><Shift>z", "Redo"},
                                           {"剪切", "<Control>x", "Cut"}, {"复制", "<Control>c", "Copy"},
                                           {"粘贴", "<Control>v", "Paste"}, {"全选", "<Control>a", "SelectAll"}}) {
        // No accelerator of ours: the web view's own keys do these, and a
        // window-wide accelerator would take Ctrl+C from a text field.
        (void)accel;
        sub->AddItem(label, [command = std::string(command)] { RunEditingCommand(command); });
      }
      AddSubmenu("编辑", std::move(sub));
    } else {
      sub->AddItemWithAccelerator("最小化", "<Control>m", [] { MinimiseActiveWindow(); });
      sub->AddItemWithAccelerator("关闭窗口", "<Control>w", [] { CloseActiveWindow(); });
      AddSubmenu("窗口", std::move(sub));
    }
  }

  void AddSeparator() override {
    GtkWidget* item = gtk_separator_menu_item_new();
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }

  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;
  std::vector<std::unique_ptr<MenuImpl>> subs_;
};

// The indicator library can lose its start-up race for good: it makes its
// watcher proxy from the session connection when the watcher's name
// appears, and when that comes before its own bus request returns, the
// proxy is never made and the item never registers while the watcher
// lives. So the tray watches the watcher's name too, and an indicator
// still unconnected a while after the watcher showed up is made anew.
class TrayOverGtk final : public TrayImpl {
 public:
  explicit TrayOverGtk(std::string id) : id_(std::move(id)) {
    Make();
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                              &TrayOverGtk::WatcherAppeared, &TrayOverGtk::WatcherVanished, this, nullptr);
    check_ = g_timeout_add(kCheckMs, &TrayOverGtk::Check, this);
  }
  ~TrayOverGtk() override {
    if (check_ != 0) g_source_remove(check_);
    g_bus_unwatch_name(watch_);
    Retire(indicator_);
  }

  void SetTitle(const std::string& title) override {
    title_ = title;
    app_indicator_set_title(indicator_, title.c_str());
  }

  void SetIcon(const std::string& dir, const std::string& name) override {
    icon_dir_ = dir;
    icon_name_ = name;
    app_indicator_set_icon_theme_path(indicator_, dir.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), "");
  }

  void SetMenu(std::unique_ptr<MenuImpl> menu) override {
    menu_.reset(static_cast<MenuOverGtk*>(menu.release()));
    app_indicator_set_menu(indicator_, GTK_MENU(menu_->widget()));
  }

 private:
  static constexpr guint kCheckMs = 2000;
  static constexpr int kMisses = 2;   // checks in a row before the indicator is made anew
  static constexpr int kRemakes = 3;  // and at most this often

  void Make() {
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    if (!title_.empty()) app_indicator_set_title(indicator_, title_.c_str());
    if (!icon_name_.empty()) {
      app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
      app_indicator_set_icon_full(indicator_, icon_name_.c_str(), "");
    }
    if (menu_) app_indicator_set_menu(indicator_, GTK_MENU(menu_->widget()));
  }

  // Passive first, so a status-notifier host drops the item at once rather
  // than when the bus notices the object is gone. The dispose unexports the
  // item and its menu, so a new indicator of the same id can export them,
  // even when the library's failed start-up left a reference of its own
  // behind. A disposed indicator is never finalised: the library's dispose
  // is not safe to run twice.
  static void Retire(AppIndicator* indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_run_dispose(G_OBJECT(indicator));
    static auto* retired = new std::vector<AppIndicator*>;
    retired->push_back(indicator);
  }

  static void WatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<TrayOverGtk*>(self)->watcher_ = true;
  }
  static void WatcherVanished(GDBusConnection*, const gchar*, gpointer self) {
    auto* t = static_cast<TrayOverGtk*>(self);
    t->watcher_ = false;
    t->misses_ = 0;
  }

  static gboolean Check(gpointer self) {
    auto* t = static_cast<TrayOverGtk*>(self);
    gboolean connected = FALSE;
    g_object_get(t->indicator_, "connected", &connected, nullptr);
    if (connected) {
      // From here the library follows the watcher itself.
      t->check_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (!t->watcher_) return G_SOURCE_CONTINUE;
    if (++t->misses_ < kMisses) return G_SOURCE_CONTINUE;
    Retire(t->indicator_);
    t->Make();
    t->misses_ = 0;
    if (++t->remakes_ < kRemakes) return G_SOURCE_CONTINUE;
    t->check_ = 0;
    return G_SOURCE_REMOVE;
  }

  std::string id_, title_, icon_dir_, icon_name_;
  AppIndicator* indicator_ = nullptr;
  std::unique_ptr<MenuOverGtk> menu_;
  guint watch_ = 0;
  guint check_ = 0;
  bool watcher_ = false;
  int misses_ = 0;
  int remakes_ = 0;
};

class GtkBackend final : public Backend {
 public:
  std::string Init(const std::string& program_name, const std::string& app_name) override {
    if (!initialised_) {
      g_set_prgname(program_name.c_str());
      g_set_application_name(app_name.c_str());
      if (!gtk_init_check(nullptr, nullptr)) return "无法打开图形显示（gtk_init_check 失败）";
      initialised_ = true;
      main_thread_ = g_thread_self();
    }
    std::lock_guard lock(mu_);
    closed_ = false;
    quit_requested_ = false;
    return "";
  }

  void SetDefaultIcon(const std::string& png_path) override {
    gtk_window_set_default_icon_from_file(png_path.c_str(), nullptr);
  }

  bool OnMainThread() override { return main_thread_ != nullptr && g_thread_self() == main_thread_; }

  bool InvokeSync(std::function<void()> fn) override {
    if (OnMainThread()) {
      fn();
      return true;
    }
    auto task = std::make_shared<Task>(Task{std::move(fn), true, false});
    std::unique_lock lock(mu_);
    if (closed_) return false;
    Enqueue(task);
    done_cv_.wait(lock, [&] { return task->done; });
    return task->fn == nullptr;
  }

  void Post(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        // Queued even on the main thread: a menu callback may remove the
        // very menu it runs from.
        Enqueue(std::make_shared<Task>(Task{std::move(fn), false, false}));
        return;
      }
    }
    // After the loop only the main thread is left to do GTK's work; from
    // elsewhere it stays undone, which the process end takes care of.
    if (OnMainThread()) fn();
  }

  void RunLoop() override {
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!quit_requested_) g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    // Whatever was queued before the close still runs here, on the main
    // thread, so no waiter is left hanging; later callers are refused.
    std::deque<std::shared_ptr<Task>> rest;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      rest.swap(queue_);
    }
    RunTasks(rest);
  }

  void QuitLoop() override {
    quit_requested_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

  std::unique_ptr<TrayImpl> NewTray(const std::string& id) override { return std::make_unique<TrayOverGtk>(id); }

  std::unique_ptr<MenuImpl> NewMenu() override { return std::make_unique<MenuOverGtk>(); }
  std::unique_ptr<MenuImpl> NewMenuBar() override { return std::make_unique<MenuOverGtk>(true); }

  std::unique_ptr<WindowImpl> NewWindow(WindowSpec spec, const std::string& first_uri) override {
    return NewGtkWindow(this, std::move(spec), first_uri,
                        [](MenuImpl& bar) { return static_cast<MenuOverGtk&>(bar).widget(); });
  }

  std::string OpenURI(const std::string& uri) override {
    GError* err = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return "";
    std::string message = err != nullptr ? err->message : "无法打开 " + uri;
    if (err != nullptr) g_error_free(err);
    return message;
  }

  std::string MessageDialog(const DialogSpec& spec) override { return RunMessageDialog(spec, true); }

  bool initialised() const { return initialised_; }

 private:
  // REQUIRES: mu_ held.
  void Enqueue(std::shared_ptr<Task> task) {
    queue_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::Drain, this, nullptr);
    }
  }

  // Runs the queued tasks one at a time: a task that spins a loop of its
  // own (a dialog) lets tasks queued meanwhile run inside that loop, through
  // the idle source that their Enqueue scheduled anew.
  static gboolean Drain(gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    {
      std::lock_guard lock(b->mu_);
      b->scheduled_ = false;
    }
    while (true) {
      std::shared_ptr<Task> t;
      {
        std::lock_guard lock(b->mu_);
        if (b->queue_.empty()) break;
        t = std::move(b->queue_.front());
        b->queue_.pop_front();
      }
      b->RunOne(*t);
    }
    return G_SOURCE_REMOVE;
  }

  void RunTasks(std::deque<std::shared_ptr<Task>>& tasks) {
    for (auto& t : tasks) RunOne(*t);
  }

  void RunOne(Task& t) {
    t.fn();
    t.fn = nullptr;
    {
      std::lock_guard lock(mu_);
      t.done = true;
    }
    done_cv_.notify_all();
  }

  // Main thread only.
  std::atomic<bool> initialised_{false};
  std::atomic<GThread*> main_thread_{nullptr};
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;

  std::mutex mu_;  // guards what follows
  std::deque<std::shared_ptr<Task>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::condition_variable done_cv_;
};

GtkBackend* TheBackend() {
  static auto* backend = new GtkBackend();
  return backend;
}

}  // namespace

Backend* InitialisedBackend() {
  GtkBackend* b = TheBackend();
  return b->initialised() ? b : nullptr;
}

}  // namespace tavik::gui::internal

extern "C" __attribute__((visibility("default"))) tavik::gui::internal::Backend* tavik_gui_backend(int abi) {
  if (abi != tavik::gui::internal::kBackendAbi) return nullptr;
  return tavik::gui::internal::TheBackend();
}
