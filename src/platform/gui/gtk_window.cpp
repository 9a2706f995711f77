// The web-view window on WebKitGTK 4.1: a GtkWindow holding the menu bar
// and one WebKitWebView whose own scheme is answered by the program.
//
// A scheme request is taken on the main thread (its headers and body read
// there), handed to a thread of its own, and answered through a pipe: the
// reply's Start finishes the request on the main thread with the pipe's
// read end as the body stream, so the page reads the body while the
// handler still writes it.
//
// The window keeps its handler threads and joins them when it stops taking
// requests (StopRequests, at the latest its destruction): a handler uses
// whatever its owner gave it, which must not go before the handler does.
// Stopping also ends the replies still being written, since after the loop
// nobody reads their pipes.
#include "platform/gui/gtk_window.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavik::gui::internal {

namespace {

WebKitWebView* g_focused_view = nullptr;  // main thread only; the last window presented

// The handler threads of one window, shared by the scheme callback and the
// replies (which outlive neither the threads nor this).
class HandlerThreads {
 public:
  HandlerThreads() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HandlerThreads() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Readable once Stop began; -1 when no descriptor could be made (replies
  // then block as plain pipes do).
  int stop_fd() const { return stop_fd_; }
  bool stopped() const { return stopped_.load(); }

  // Main thread. False once stopped: the request is not run.
  bool Start(std::function<void()> work) {
    std::vector<Worker> finished;
    {
      std::lock_guard lock(mu_);
      if (stopped_.load()) return false;
      // Threads that are done are joined here, so the list stays short.
      for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = workers_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers_.push_back({std::thread([work = std::move(work), done]() mutable {
                            work();
                            work = nullptr;
                            done->store(true);
                          }),
                          done});
    }
    for (Worker& w : finished) w.thread.join();
    return true;
  }

  // Refuses later requests, ends the replies being written and waits for
  // every handler. Not while the loop runs: a handler may be waiting for
  // the main thread.
  void Stop() {
    std::vector<Worker> all;
    {
      std::lock_guard lock(mu_);
      stopped_.store(true);
      all.swap(workers_);
    }
    if (stop_fd_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    for (Worker& w : all) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  const int stop_fd_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // guards workers_
  std::vector<Worker> workers_;
};

class ReplyOverPipe final : public SchemeReply {
 public:
  ReplyOverPipe(Backend* backend, WebKitURISchemeRequest* request, std::shared_ptr<HandlerThreads> threads)
      : backend_(backend), request_(request), threads_(std::move(threads)) {}

  ~ReplyOverPipe() override {
    if (!started_) Start(500, {{"Content-Type", "text/plain; charset=utf-8"}});
    End();
    WebKitURISchemeRequest* r = request_;
    backend_->Post([r] { g_object_unref(r); });
  }

  void Start(int status, const HeaderList& headers) override {
    if (started_) return;
    started_ = true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      WebKitURISchemeRequest* r = request_;
      std::string why = std::strerror(errno);
      backend_->Post([r, why] {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why.c_str());
        webkit_uri_scheme_request_finish_error(r, err);
        g_error_free(err);
      });
      return;
    }
    write_fd_ = fds[1];
    // Non-blocking, so a write that waits for the page can also see a stop.
    (void)::fcntl(write_fd_, F_SETFL, ::fcntl(write_fd_, F_GETFL) | O_NONBLOCK);
    WebKitURISchemeRequest* r = request_;
    int read_fd = fds[0];
    backend_->Post([r, read_fd, status, headers] {
      GInputStream* stream = g_unix_input_stream_new(read_fd, TRUE);
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, -1);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : headers) {
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
          webkit_uri_scheme_response_set_content_type(resp, value.c_str());
        }
        if (g_ascii_strcasecmp(name.c_str(), "Content-Length") == 0) continue;  // the pipe knows no length
        soup_message_headers_append(h, name.c_str(), value.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
      webkit_uri_scheme_request_finish_with_response(r, resp);
      g_object_unref(resp);
      g_object_unref(stream);
    });
  }

  bool Write(std::string_view data) override {
    if (!started_) Start(200, {});
    if (write_fd_ < 0) return false;
    while (!data.empty()) {
      if (threads_->stopped()) return false;
      ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd fds[2] = {{.fd = write_fd_, .events = POLLOUT, .revents = 0},
                         {.fd = threads_->stop_fd(), .events = POLLIN, .revents = 0}};
        (void)::poll(fds, threads_->stop_fd() >= 0 ? 2 : 1, -1);
        continue;
      }
      if (n <= 0) return false;  // EPIPE: the page stopped reading
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void End() override {
    if (write_fd_ >= 0) ::close(write_fd_);
    write_fd_ = -1;
  }

 private:
  Backend* backend_;
  WebKitURISchemeRequest* request_;
  std::shared_ptr<HandlerThreads> threads_;
  bool started_ = false;
  int write_fd_ = -1;
};

class WindowOverGtk;

// What the scheme callback needs; owned by the web context.
struct SchemeTarget {
  Backend* backend;
  SchemeHandler handler;
  std::shared_ptr<HandlerThreads> threads;
};

void FinishWithError(WebKitURISchemeRequest* request, const char* why) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, why);
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

void CollectHeader(const char* name, const char* value, gpointer data) {
  static_cast<HeaderList*>(data)->emplace_back(name, value);
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* target = static_cast<SchemeTarget*>(data);
  if (target->threads->stopped()) {
    FinishWithError(request, "window closed");
    return;
  }
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method != nullptr ? method : "GET";
  r.uri = webkit_uri_scheme_request_get_uri(request);
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    if (const char* page = webkit_web_view_get_uri(view)) r.page_uri = page;
  }
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(h, CollectHeader, &r.headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buf[64 * 1024];
    while (true) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    g_object_unref(body);
  }
  g_object_ref(request);
  auto reply = std::make_unique<ReplyOverPipe>(target->backend, request, target->threads);
  struct Call {
    SchemeHandler handler;
    SchemeRequest request;
    std::unique_ptr<SchemeReply> reply;
  };
  auto call = std::make_shared<Call>(Call{target->handler, std::move(r), std::move(reply)});
  // Refused only once stopped; the reply's end then answers the request.
  (void)target->threads->Start([call = std::move(call)] { call->handler(std::move(call->request), std::move(call->reply)); });
}

std::vector<std::string> PathsOf(GtkSelectionData* data) {
  std::vector<std::string> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

// Dark menus for a window whose page is dark, whatever the GTK theme: the
// class "tavik-dark" goes on the window, its menu bar and every submenu.
void InstallThemeCss() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "menubar.tavik-dark { background-color: #141414; color: rgba(255, 255, 255, 0.85);"
                                  " box-shadow: none; border-color: #262626; }\n"
                                  "menu.tavik-dark { background-color: #1f1f1f; color: rgba(255, 255, 255, 0.85);"
                                  " border-color: #303030; }\n"
                                  "menubar.tavik-dark > menuitem:hover, menu.tavik-dark menuitem:hover"
                                  " { background-color: #303030; color: #ffffff; }\n"
                                  "menu.tavik-dark separator { background-color: #303030; }\n",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void MarkDark(GtkWidget* w, bool dark) {
  GtkStyleContext* sc = gtk_widget_get_style_context(w);
  if (dark) {
    gtk_style_context_add_class(sc, "tavik-dark");
  } else {
    gtk_style_context_remove_class(sc, "tavik-dark");
  }
}

// The menu shell and, through its items, every submenu below it.
void MarkMenus(GtkWidget* shell, bool dark) {
  MarkDark(shell, dark);
  GList* items = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* i = items; i != nullptr; i = i->next) {
    if (!GTK_IS_MENU_ITEM(i->data)) continue;
    GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(i->data));
    if (sub != nullptr) {
      MarkMenus(sub, dark);
      // A submenu lives in a popup window of its own.
      if (GtkWidget* top = gtk_widget_get_toplevel(sub); top != nullptr && top != sub) MarkDark(top, dark);
    }
  }
  g_list_free(items);
}

class WindowOverGtk final : public WindowImpl {
 public:
  WindowOverGtk(Backend* backend, WindowSpec spec, const std::string& first_uri,
                std::function<GtkWidget*(MenuImpl&)> bar_widget)
      : spec_(std::move(spec)), bar_widget_(std::move(bar_widget)) {
    WebKitWebsiteDataManager* data = nullptr;
    if (!spec_.data_dir.empty()) {
      const std::string cache = spec_.cache_dir.empty() ? spec_.data_dir + "/cache" : spec_.cache_dir;
      data = webkit_website_data_manager_new("base-data-directory", spec_.data_dir.c_str(), "base-cache-directory",
                                             cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (spec_.download_path || spec_.on_download_done) {
      download_started_ = g_signal_connect(context_, "download-started", G_CALLBACK(OnDownloadStarted), this);
    }
    if (!spec_.scheme.empty()) {
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
      webkit_security_manager_register_uri_scheme_as_secure(security, spec_.scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, spec_.scheme.c_str());
      webkit_web_context_register_uri_scheme(
          context_, spec_.scheme.c_str(), OnSchemeRequest, new SchemeTarget{backend, spec_.handler, threads_},
          [](gpointer p) { delete static_cast<SchemeTarget*>(p); });
    }

    content_ = webkit_user_content_manager_new();
    if (!spec_.user_script.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(spec_.user_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
    if (!spec_.message_channel.empty()) {
      std::string signal = "script-message-received::" + spec_.message_channel;
      g_signal_connect(content_, signal.c_str(), G_CALLBACK(OnMessage), this);
      webkit_user_content_manager_register_script_message_handler(content_, spec_.message_channel.c_str());
    }

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(OnDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
    if (spec_.width > 0 && spec_.height > 0) gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
    if (spec_.min_width > 0 && spec_.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = spec_.min_width;
      geometry.min_height = spec_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window_), SharedAccelGroup());
    g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
    g_signal_connect_after(window_, "draw", G_CALLBACK(OnDrawn), this);
    g_signal_connect(window_, "realize", G_CALLBACK(OnRealize), this);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(box_);
    g_focused_view = view_;
    if (!first_uri.empty()) LoadURI(first_uri);
  }

  ~WindowOverGtk() override {
    StopRequests();
    if (download_started_ != 0) g_signal_handler_disconnect(context_, download_started_);
    if (clock_ != nullptr) {
      g_signal_handler_disconnect(clock_, after_paint_);
      g_object_unref(clock_);
    }
    if (g_focused_view == view_) g_focused_view = nullptr;
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    if (window_css_ != nullptr) g_object_unref(window_css_);
    g_object_unref(content_);
    g_object_unref(context_);
  }

  void LoadURI(const std::string& uri) override { webkit_web_view_load_uri(view_, uri.c_str()); }

  void StopRequests() override { threads_->Stop(); }

  void Show() override {
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    g_focused_view = view_;
  }

  void Hide() override { gtk_widget_hide(window_); }

  bool Visible() override { return gtk_widget_get_visible(window_); }

  void SetMenuBar(std::unique_ptr<MenuImpl> bar) override {
    if (menu_bar_) gtk_container_remove(GTK_CONTAINER(box_), bar_widget_(*menu_bar_));
    menu_bar_ = std::move(bar);
    if (!menu_bar_) return;
    GtkWidget* w = bar_widget_(*menu_bar_);
    gtk_box_pack_start(GTK_BOX(box_), w, FALSE, FALSE, 0);
    gtk_widget_show_all(w);
    if (dark_) MarkMenus(w, true);
  }

  void SetTheme(bool dark, uint32_t rgb) override {
    GdkRGBA bg{.red = ((rgb >> 16) & 0xff) / 255.0, .green = ((rgb >> 8) & 0xff) / 255.0,
               .blue = (rgb & 0xff) / 255.0, .alpha = 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    // Until the page has drawn, the view lets the window's own background
    // through: that too in the page's colour.
    if (window_css_ == nullptr) {
      window_css_ = gtk_css_provider_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(window_css_),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    char css[64];
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", rgb & 0xffffffu);
    gtk_css_provider_load_from_data(window_css_, css, -1, nullptr);
    InstallThemeCss();
    dark_ = dark;
    MarkDark(window_, dark);
    if (menu_bar_) MarkMenus(bar_widget_(*menu_bar_), dark);
    // The whole window again, so the next frame is all in this theme.
    ++theme_serial_;
    gtk_widget_queue_draw(window_);
  }

  void Evaluate(const std::string& script,
                std::function<void(const std::string& json, const std::string& error)> done) override {
    auto* cb = new std::function<void(const std::string&, const std::string&)>(std::move(done));
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, OnEvaluated, cb);
  }

 private:
  // One download's callbacks, copied from the WindowSpec: a download may still
  // end while its window goes. Freed with the download's last handler.
  struct DownloadWatch {
    std::function<std::string(const std::string&)> path_for;
    std::function<void(const std::string&, const std::string&, const std::string&)> done;
    std::string failure;
    bool failed = false;
  };

  static void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    auto* watch = new DownloadWatch{w->spec_.download_path, w->spec_.on_download_done, "", false};
    if (watch->path_for) g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), watch);
    g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), watch);
    g_signal_connect_data(download, "finished", G_CALLBACK(OnDownloadFinished), watch,
                          [](gpointer p, GClosure*) { delete static_cast<DownloadWatch*>(p); }, GConnectFlags(0));
  }

  static gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    const std::string path = watch->path_for(suggested != nullptr ? suggested : "");
    if (path.empty()) {
      webkit_download_cancel(download);
      return TRUE;
    }
    // The 4.1 API takes the destination as a file URI.
    if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
      webkit_download_set_destination(download, uri);
      g_free(uri);
    }
    return TRUE;
  }

  static void OnDownloadFailed(WebKitDownload*, GError* error, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    watch->failed = true;
    watch->failure = error != nullptr && error->message != nullptr ? error->message : "下载失败";
  }

  static void OnDownloadFinished(WebKitDownload* download, gpointer data) {
    auto* watch = static_cast<DownloadWatch*>(data);
    if (!watch->done) return;
    std::string uri;
    if (WebKitURIRequest* r = webkit_download_get_request(download)) {
      if (const gchar* u = webkit_uri_request_get_uri(r)) uri = u;
    }
    std::string path;
    if (!watch->failed) {
      if (const gchar* dest = webkit_download_get_destination(download)) {
        if (gchar* file = g_filename_from_uri(dest, nullptr, nullptr)) {
          path = file;
          g_free(file);
        } else {
          path = dest;
        }
      }
    }
    watch->done(uri, path, watch->failure);
  }

  static void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::function<void(const std::string&, const std::string&)>> done(
        static_cast<std::function<void(const std::string&, const std::string&)>*>(data));
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value == nullptr) {
      std::string why = err != nullptr ? err->message : "evaluate failed";
      if (err != nullptr) g_error_free(err);
      if (*done) (*done)("", why);
      return;
    }
    std::string json;
    if (!jsc_value_is_undefined(value)) {
      if (char* text = jsc_value_to_json(value, 0)) {
        json = text;
        g_free(text);
      }
    }
    g_object_unref(value);
    if (*done) (*done)(json, "");
  }

  static void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (!w->spec_.on_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    std::string text;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      text = s;
      g_free(s);
    }
    const char* page = webkit_web_view_get_uri(w->view_);
    w->spec_.on_message(page != nullptr ? page : "", text);
  }

  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    std::string uri = uri_c != nullptr ? uri_c : "";
    // Only what the view loads itself: a frame inside the page is the page's business.
    if (!new_window && webkit_navigation_action_get_frame_name(action) != nullptr) return FALSE;
    const bool allowed = !w->spec_.allow_navigation || w->spec_.allow_navigation(uri, new_window);
    if (!allowed) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (new_window) {
      // One window: an allowed new-window page opens in this one.
      webkit_policy_decision_ignore(decision);
      webkit_web_view_load_uri(view, uri.c_str());
      return TRUE;
    }
    return FALSE;
  }

  // After the window and everything in it drew into a frame: that frame
  // is in the latest theme, since styles are brought up to date before a
  // frame paints.
  static gboolean OnDrawn(GtkWidget*, cairo_t*, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (w->theme_serial_ > 0) {
      w->drawn_serial_ = w->theme_serial_;
      w->drawn_dark_ = w->dark_;
    }
    return FALSE;
  }

  static void OnRealize(GtkWidget* widget, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (w->clock_ != nullptr) return;
    GdkFrameClock* clock = gdk_window_get_frame_clock(gtk_widget_get_window(widget));
    if (clock == nullptr) return;
    w->clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    w->after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(OnAfterPaint), w);
  }

  // A frame has been painted; once the display has it too (a round trip),
  // a theme that frame drew is reported as on the screen.
  static void OnAfterPaint(GdkFrameClock*, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (w->drawn_serial_ <= w->reported_serial_) return;
    w->reported_serial_ = w->drawn_serial_;
    gdk_display_sync(gtk_widget_get_display(w->window_));
    if (w->spec_.on_theme_drawn) w->spec_.on_theme_drawn(w->drawn_dark_);
  }

  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    return w->spec_.on_close && w->spec_.on_close() ? TRUE : FALSE;
  }

  // A drop that offers a list of files is ours: the paths go to on_drop and
  // WebKit never sees it, so it does not open the file as a page.
  static gboolean OnDragDrop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (!w->spec_.on_drop) return FALSE;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    bool offered = false;
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list) offered = true;
    }
    if (!offered) return FALSE;
    w->dropping_ = true;
    gtk_drag_get_data(widget, context, uri_list, time);
    return TRUE;
  }

  static void OnDragData(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                         guint time, gpointer self) {
    auto* w = static_cast<WindowOverGtk*>(self);
    if (!w->dropping_) return;
    w->dropping_ = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths = PathsOf(data);
    gtk_drag_finish(context, TRUE, FALSE, time);
    w->spec_.on_drop(std::move(paths));
  }

  WindowSpec spec_;
  std::function<GtkWidget*(MenuImpl&)> bar_widget_;
  std::shared_ptr<HandlerThreads> threads_ = std::make_shared<HandlerThreads>();
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  std::unique_ptr<MenuImpl> menu_bar_;
  bool dark_ = false;
  // SetTheme calls so far, the latest of them a frame drew (with its
  // darkness) and the latest reported as on the screen.
  uint64_t theme_serial_ = 0, drawn_serial_ = 0, reported_serial_ = 0;
  bool drawn_dark_ = false;
  GtkCssProvider* window_css_ = nullptr;  // the window's background in the page's colour
  GdkFrameClock* clock_ = nullptr;
  gulong after_paint_ = 0;
  gulong download_started_ = 0;  // on context_, when spec_ watches downloads
  bool dropping_ = false;
};

GtkWindow* ActiveWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    if (gtk_window_is_active(GTK_WINDOW(l->data))) found = GTK_WINDOW(l->data);
  }
  g_list_free(all);
  return found;
}

}  // namespace

GtkAccelGroup* SharedAccelGroup() {
  static GtkAccelGroup* group = gtk_accel_group_new();
  return group;
}

std::unique_ptr<WindowImpl> NewGtkWindow(Backend* backend, WindowSpec spec, const std::string& first_uri,
                                         std::function<GtkWidget*(MenuImpl&)> bar_widget) {
  return std::make_unique<WindowOverGtk>(backend, std::move(spec), first_uri, std::move(bar_widget));
}

void RunEditingCommand(const std::string& command) {
  if (g_focused_view != nullptr) webkit_web_view_execute_editing_command(g_focused_view, command.c_str());
}

void MinimiseActiveWindow() {
  if (GtkWindow* w = ActiveWindow()) gtk_window_iconify(w);
}

void CloseActiveWindow() {
  if (GtkWindow* w = ActiveWindow()) gtk_window_close(w);
}

}  // namespace tavik::gui::internal
