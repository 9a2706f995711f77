#include "app/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

#include "app/build_info.h"
#include "app/exit_watchdog.h"
#include "app/runtime.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "config/settings.h"
#include "daemoncfg/config.h"
#include "daemoncfg/overlay.h"
#include "daemoncfg/paths.h"
#include "daemoncfg/template.h"
#include "history/store.h"
#include "logstore/hub.h"
#include "platform/http/status.h"
#include "platform/log/logger.h"
#include "server/tasks/task.h"
#include "server/core/watch_controller.h"
#include "tray/tray.h"
#include "update/manager.h"
#include "update/version.h"

namespace tavik::app {

namespace {

using namespace std::chrono_literals;

std::atomic<ProcessState*> g_process{nullptr};

std::mutex g_testing_mu;  // guards the two testing hooks
std::optional<std::vector<plugins::Maker>> g_makers;
std::function<void(ProcessState&)> g_before_publish;

// The watcher as the service's folder controller.
class WatcherController final : public server::WatchController {
 public:
  explicit WatcherController(watcher::Watcher& w) : w_(w) {}
  Result<void> AddFolder(std::string_view path) override { return w_.AddFolder(path); }
  Result<void> RemoveFolder(std::string_view path) override { return w_.RemoveFolder(path); }
  Result<void> RefreshFolder(std::string_view path) override { return w_.RefreshFolder(path); }

 private:
  watcher::Watcher& w_;
};

void LogLine(std::string_view line) { log::Print(line); }

// An exclusive lock on the instance lock file beside `config_path`, held as
// long as the descriptor lives; the kernel lets it go with the process. A
// lock file that cannot be made leaves the run unguarded rather than
// stopping it (a read-only configuration directory still serves).
Result<OwnedFd> LockInstance(const std::string& config_path) {
  const std::string file = daemoncfg::InstanceLockPath(config_path);
  OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return OwnedFd();
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) return OwnedFd();
  return Fail(Sprintf("配置目录 %s 已有 tavik serve/desktop 在使用（任务历史与引擎日志不能由两个实例共用）："
                      "请先退出它，或用 --config 指定其他目录下的配置",
                      path::Dir(config_path)));
}

// The configuration a run starts from: the file (its template on first
// start), the runtime settings with it laid over them, the watch timings.
struct StartConfig {
  std::string path;
  daemoncfg::Config file;
  config::Config settings;
  Duration debounce{};
  Duration rescan{};
};

Result<StartConfig> ReadStartConfig(std::string config_path) {
  StartConfig out;
  // 1. Which file.
  std::string& path = out.path;
  path = std::move(config_path);
  if (path.empty()) {
    if (daemoncfg::Migration m = daemoncfg::MigrateLegacy(); m.copied) {
      log::Printf("已迁移配置文件到新位置: %s（旧文件保留于 %s）", m.path, daemoncfg::LegacyPath());
    }
    path = daemoncfg::ConfigPath();
  }

  // 2. The template on first start; this run then uses an empty record.
  Result<bool> created = daemoncfg::WriteTemplate(path);
  if (!created) return Fail(created.error());
  daemoncfg::Config& file = out.file;
  if (*created) {
    log::Printf("已生成配置模板: %s（编辑后重启生效；本次按命令行参数运行）", path);
  } else {
    Result<daemoncfg::Config> loaded = daemoncfg::Load(path);
    if (!loaded) return Fail(loaded.error());
    file = std::move(*loaded);
  }

  // 3. Runtime settings with the file laid over them.
  out.settings = config::Load();
  daemoncfg::ApplyOverlay(out.settings, &file);

  // 4. Watch timings.
  Result<Duration> debounce = daemoncfg::ParseDuration(file.Watch.Debounce, 5s);
  if (!debounce) return Fail(debounce.error());
  Result<Duration> rescan = daemoncfg::ParseDuration(file.Watch.Rescan, 15min);
  if (!rescan) return Fail(rescan.error());
  out.debounce = *debounce;
  out.rescan = *rescan;
  return out;
}

Result<std::unique_ptr<watcher::Watcher>> NewWatcher(Duration debounce, Duration rescan) {
  Result<std::unique_ptr<watcher::Watcher>> w = watcher::Watcher::New(
      {}, {.Debounce = debounce, .Rescan = rescan, .StabilityCheck = {}},
      [](std::string_view f, std::initializer_list<FmtArg> args) { log::Print(SprintfArgs(f, args)); });
  if (!w) return Fail(Errorf("启动文件监控: %w", w.error()));
  return w;
}

// Every plugin there is, or the testing hook's; their configuration edits
// go through the mirror.
std::vector<std::unique_ptr<plugin::Plugin>> BuildPlugins(const config::Config& settings, DaemonMirror& mirror) {
  plugins::ConfigUpdater update_config = [&mirror](const plugins::ConfigMutation& m) {
    return mirror.updateDaemonConfig(m);
  };
  std::lock_guard lock(g_testing_mu);
  return g_makers ? plugins::Build(settings, mirror.AdSync(), update_config, *g_makers)
                  : plugins::Build(settings, mirror.AdSync(), update_config);
}

// 12, 13. History and engine log beside the file; either one that cannot
// be opened keeps its records in memory for this run.
std::unique_ptr<history::Store> OpenStoresBeside(const std::string& path) {
  std::unique_ptr<history::Store> out;
  if (Result<std::unique_ptr<history::Store>> hist = history::Store::Open(daemoncfg::HistoryDBPath(path)); hist) {
    out = std::move(*hist);
  } else {
    log::Printf("⚠️  任务历史库打开失败（历史仅保留在内存，重启即丢）: %v", hist.error());
  }
  if (Result<void> attached = logstore::EngineLogHub()->AttachDB(daemoncfg::LogDBPath(path)); !attached) {
    log::Printf("⚠️  引擎日志库打开失败（日志仅保留在内存，重启即丢）: %v", attached.error());
  }
  return out;
}

// 16, 17. Folders: the file's first, then the command line's (this run only).
Result<void> AttachStartFolders(server::Server& srv, DaemonMirror& mirror, const std::vector<std::string>& folders) {
  for (const daemoncfg::FolderConfig& entry : mirror.Snapshot().AbsFolders()) {
    server::Attached a = srv.GetFolders().Attach(entry.Path);
    if (a.error) return Fail(Errorf("注册目录 %s: %w", entry.Path, *a.error));
    mirror.SetFolderNoVLM(a.folder, entry.NoVLM);
    srv.GetFolders().SetOptions(a.folder, entry.NoVLM);  // what the folder list and its rescans go by
    log::Printf("✅ 已注册目录: %s", entry.Path);
  }
  for (const std::string& folder : folders) {
    server::Attached a = srv.GetFolders().Attach(folder);
    if (a.error) return Fail(*a.error);
    mirror.SetFolderNoVLM(a.folder, false);
    srv.GetFolders().SetOptions(a.folder, false);
    log::Printf("✅ 已注册目录: %s", a.folder);
  }
  return {};
}

// 19. A scan of every folder: new files, and what vanished while we were
// away; 20, automatic description after them when it is on.
void ScanStartFolders(server::Server& srv, DaemonMirror& mirror, bool auto_describe) {
  const std::vector<std::string> registered_folders = srv.GetFolders().List();
  for (const std::string& folder : registered_folders) {
    server::Task t;
    t.Kind = "rescan";
    t.Folder = folder;
    t.NoVLM = mirror.folderNoVLM(folder);
    t.State = std::string(server::kStateQueued);
    (void)srv.Tasks().Submit(std::move(t));
    log::Printf("🔍 启动扫描与复核（增量 + 清理）: %s", folder);
  }
  if (auto_describe) {
    for (const std::string& folder : registered_folders) (void)srv.Tasks().SubmitDescribeFolder(folder);
    log::Printf("🎬 自动生成视频源文件已开启：待索引任务完成后补齐 %d 个目录", registered_folders.size());
  }
}

// 24. One router for everything.
Result<void> MountRoutes(http::Router& router, server::Server& srv) {
  router.Handle("/mcp", srv.MCPHandler());
  if (Result<void> mounted = srv.Admin().Mount(router); !mounted) return Fail(mounted.error());
  auto to_panel = [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", http::kStatusFound); };
  router.Handle("/ui", to_panel);
  Result<http::Handler> panel = PanelHandler();
  if (!panel) return Fail(panel.error());
  router.Handle("/ui/", std::move(*panel));
  router.Handle("/", to_panel);
  if (router.error()) return Fail(*router.error());
  return {};
}

void LogServing(const std::string& listen, const std::string& ui_url, size_t registered, Duration debounce,
                Duration rescan) {
  log::Printf("文件监控已启动（写入静默期 %s，周期性重新扫描 %s）", FormatDuration(debounce), FormatDuration(rescan));
  log::Printf("MCP 服务已监听 http://%s/mcp（已注册 %d 个目录）", listen, registered);
  log::Printf("配置面板: %s ｜ 接入示例: claude mcp add --transport http tavik http://%s/mcp", ui_url,
              tray::LoopbackAddr(listen));
}

void RunBeforePublishHook(ProcessState& process) {
  std::function<void(ProcessState&)> hook;
  {
    std::lock_guard lock(g_testing_mu);
    hook = g_before_publish;
  }
  if (hook) hook(process);
}

}  // namespace

ProcessState::ProcessState() { g_process = this; }

ProcessState::~ProcessState() {
  StopDispatcher();
  {
    std::lock_guard lock(threads_mu_);
    assets_.request_stop();
    if (assets_.joinable()) assets_.join();
  }
  ProcessState* self = this;
  g_process.compare_exchange_strong(self, nullptr);
}

ProcessState* ProcessState::Current() { return g_process.load(); }

void ProcessState::SetQuit(QuitFunc fn) {
  std::lock_guard lock(quit_mu_);
  quit_ = std::move(fn);
}

ProcessState::QuitFunc ProcessState::Quit() const {
  std::lock_guard lock(quit_mu_);
  return quit_;
}

void ProcessState::quitHook(std::string_view reason) {
  if (QuitFunc quit = Quit()) {
    quit(reason);
    return;
  }
  if (std::shared_ptr<serviceHandle> h = Handle()) {
    h->Shutdown(reason);
    // A running tray holds the main thread: it must end, as after a
    // signal, so that Close runs instead of the watchdog cutting it short
    // (the log's last records and the tasks' final records would be lost).
    tray::Quit();
  }
}

void ProcessState::StartDispatcher(watcher::ActionQueue& queue, DispatchTarget target) {
  std::lock_guard lock(threads_mu_);
  dispatcher_ = std::make_unique<WatchDispatcher>(queue, std::move(target));
}

void ProcessState::StopDispatcher() {
  std::unique_ptr<WatchDispatcher> d;
  {
    std::lock_guard lock(threads_mu_);
    d = std::move(dispatcher_);
  }
  if (d) d->Stop();
}

std::shared_ptr<SignalSubscription> ProcessState::StopSignals() {
  std::lock_guard lock(threads_mu_);
  if (!stop_signals_) {
    stop_signals_ = std::make_shared<SignalSubscription>(std::initializer_list<int>{SIGINT, SIGTERM},
                                                         [this](int sig) {
                                                           if (listening_.load()) return;
                                                           ::signal(sig, SIG_DFL);
                                                           ::kill(::getpid(), sig);
                                                         });
  }
  return stop_signals_;
}

void ProcessState::StartAssetInstall() {
  std::lock_guard lock(threads_mu_);
  if (!assets_.joinable()) assets_ = installBundledAssetsAsync();
}

serviceHandle::~serviceHandle() {
  // A handle that never reached Close (a start that failed early) still
  // must not leave the watcher's loop running into its destruction.
  if (watch_) watch_->Close();
  if (watch_loop_.joinable()) watch_loop_.join();
}

std::vector<plugin::Plugin*> serviceHandle::Plugins() const {
  std::vector<plugin::Plugin*> out;
  for (const auto& p : plugins_) out.push_back(p.get());
  return out;
}

void serviceHandle::PostServe(std::optional<Error> err) {
  {
    std::lock_guard lock(mu_);
    if (serve_result_) return;
    serve_result_ = std::move(err);
  }
  cv_.notify_all();
}

Result<void> serviceHandle::WaitServe() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return serve_result_.has_value(); });
  if (*serve_result_) return Fail(**serve_result_);
  return {};
}

bool serviceHandle::WaitServeFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return serve_result_.has_value(); });
}

void serviceHandle::BeginHTTPClose() {
  std::lock_guard lock(mu_);
  if (closer_started_) return;
  closer_started_ = true;
  closer_ = std::jthread([this] {
    // No grace: the listener and every connection close at once.
    http_->Shutdown(Duration::zero());
    {
      std::lock_guard done(mu_);
      http_closed_ = true;
    }
    cv_.notify_all();
    PostServe(std::nullopt);
  });
}

void serviceHandle::Shutdown(std::string_view reason) {
  log::Printf("正在退出（%s）…", reason);
  startExitWatchdog(reason);
  BeginHTTPClose();
}

void serviceHandle::CloseFromWatcher(bool plugins_first) {
  auto close_plugins = [this] {
    for (auto it = plugins_.rbegin(); it != plugins_.rend(); ++it) (void)(*it)->Close();
  };
  if (plugins_first) close_plugins();
  if (!plugins_first) {
    watch_->Close();
    if (watch_loop_.joinable()) watch_loop_.join();
  }
  server_->Close();
  if (plugins_first) {
    watch_->Close();
    if (watch_loop_.joinable()) watch_loop_.join();
  }
  // The dispatcher submits to the Server; it stops before anything it
  // reaches goes.
  if (process_) process_->StopDispatcher();
  if (!plugins_first) close_plugins();
  if (hist_) (void)hist_->Close();
  (void)logstore::EngineLogHub()->Close();
}

void serviceHandle::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Serving that failed by itself left the HTTP server to us; in any case
  // nothing below may start while a handler still runs.
  BeginHTTPClose();
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return http_closed_; });
  }
  std::call_once(stop_once_, [&] {
    if (update_stop_) update_stop_->request_stop();
  });
  CloseFromWatcher(/*plugins_first=*/false);
}

std::string ListenAddr(std::string_view flag, const char* env_addr, std::string_view file_addr) {
  if (!flag.empty()) return std::string(flag);
  if (env_addr != nullptr && *env_addr != '\0') return env_addr;
  if (!file_addr.empty()) return std::string(file_addr);
  return "127.0.0.1:8765";
}

bool WantsAutoCheck(bool updater_enabled, std::string_view version) {
  return updater_enabled && update::ParseVersion(version).has_value();
}

void SetPluginMakersForTesting(std::vector<plugins::Maker> makers) {
  std::lock_guard lock(g_testing_mu);
  g_makers = std::move(makers);
}

void SetBeforePublishHookForTesting(std::function<void(ProcessState&)> hook) {
  std::lock_guard lock(g_testing_mu);
  g_before_publish = std::move(hook);
}

Result<std::shared_ptr<serviceHandle>> startService(std::string addr, std::string config_path,
                                                    std::vector<std::string> folders) {
  ProcessState* process = ProcessState::Current();
  if (process == nullptr) return Fail("startService: no process state");
  return startServiceIn(*process, std::move(addr), std::move(config_path), std::move(folders));
}

Result<std::shared_ptr<serviceHandle>> startServiceIn(ProcessState& process, std::string addr,
                                                      std::string config_path, std::vector<std::string> folders) {
  Result<StartConfig> start = ReadStartConfig(std::move(config_path));
  if (!start) return Fail(start.error());
  const std::string& path = start->path;
  daemoncfg::Config& file = start->file;
  config::Config& settings = start->settings;
  const Duration debounce = start->debounce;
  const Duration rescan = start->rescan;

  // The listen address is taken now, before anything beside the file is
  // opened: a second instance on a taken address must leave the running
  // one's history, engine log and tasks alone. It is served from step 26.
  const std::string listen = ListenAddr(addr, std::getenv("TAVIK_ADDR"), file.Addr);
  Result<http::Listener> listener = http::Listener::Bind(listen);
  if (!listener) {
    return Fail(Errorf("监听 %s 失败: %w（是否已有 tavik serve/desktop 在运行？可用 --addr 换端口）", listen,
                       listener.error()));
  }
  // Nor may one on another address share them: both would number their
  // tasks from the same history and lose each other's records.
  Result<OwnedFd> instance = LockInstance(path);
  if (!instance) return Fail(instance.error());

  // 5. Offline assets, not awaited.
  process.StartAssetInstall();

  // 6. The mirror and the function values over it.
  const bool setup_done = file.Setup.Done;
  const std::vector<std::string> lab_enabled = labEnabledIDs(file);
  const daemoncfg::PluginLists lists = file.ResolvePlugins();
  process.mirror = std::make_unique<DaemonMirror>(std::move(file), path, settings.AutoDescribe);
  DaemonMirror& mirror = *process.mirror;

  auto h = std::make_shared<serviceHandle>();
  h->process_ = &process;
  h->instance_ = std::move(*instance);

  // 7. Watcher, with no folders yet.
  Result<std::unique_ptr<watcher::Watcher>> w = NewWatcher(debounce, rescan);
  if (!w) return Fail(w.error());
  h->watch_ = std::move(*w);
  auto controller = std::make_shared<WatcherController>(*h->watch_);

  // 8. Plugins.
  h->plugins_ = BuildPlugins(settings, mirror);
  Result<plugins::Resolution> resolved = plugins::Resolve(h->plugins_, lab_enabled, lists.Disabled);
  if (!resolved) return Fail(resolved.error());

  // 9, 10. The handle slot is the process's, still empty; the updater's
  // quit goes through it.
  h->update_ = std::make_unique<update::Manager>(update::Config{
      .ManifestURL = settings.UpdateURL,
      .CurrentVersion = Version(),
      .Variant = "default",
      .Quit = [&process](std::string_view reason) { process.quitHook(reason); }});

  // 11. After a settings save: automatic description and plugin Reload.
  serviceHandle* raw = h.get();
  const std::vector<plugin::Plugin*> active = resolved->active;
  const bool auto_describe = settings.AutoDescribe;
  server::SettingsSavedFunc on_saved = [raw, &mirror, active](const daemoncfg::Config& saved) {
    server::Server* srv = raw->server_.get();
    mirror.onSettingsSaved(
        saved, {.folders = [srv] { return srv->GetFolders().List(); },
                .describe_folder = [srv](const std::string& f) { (void)srv->Tasks().SubmitDescribeFolder(f); },
                .plugins = active});
  };

  h->hist_ = OpenStoresBeside(path);
  std::shared_ptr<logstore::Hub> hub = logstore::EngineLogHub();

  // 14. The service core with its fourteen options. The controller lives
  // as long as the options that hold it, which the Server keeps.
  std::vector<server::Option> options = {
      server::WithWatcherController(controller.get()),
      server::WithOnFolderAttached([&mirror](const std::string& f, bool no_vlm) { mirror.onFolderAttached(f, no_vlm); }),
      server::WithOnFolderDetached([&mirror](const std::string& f, bool purge) { mirror.onFolderDetached(f, purge); }),
      server::WithSettingsSaver([&mirror](const daemoncfg::Config& c) { return mirror.settingsSaver(c); }),
      server::WithMCPAuthSaver([&mirror](const daemoncfg::Config& c) { return mirror.mcpAuthSaver(c); }),
      server::WithAdminTokenSaver([&mirror](const daemoncfg::Config& c) { return mirror.adminTokenSaver(c); }),
      server::WithSetupState(setup_done),
      server::WithSetupSaver([&mirror](bool done) { return mirror.setupSaver(done); }),
      server::WithOnSettingsSaved(on_saved),
      server::WithPlugins(h->Plugins(), resolved->enabled),
      server::WithPluginsSaver([&mirror](const server::PluginsMutator& m) { return mirror.pluginsSaver(m); }),
      server::WithHistoryStore(h->hist_.get()),
      server::WithLogStore(hub.get()),
      server::WithUpdate(h->update_.get()),
  };
  h->controller_ = controller;
  h->server_ = server::Server::New(std::move(settings), LogLine, std::move(options));
  server::Server& srv = *h->server_;

  // From here on a failure closes what is open: plugins, Server, watcher,
  // history, log hub.
  auto fail = [&h](Error err) -> Result<std::shared_ptr<serviceHandle>> {
    h->CloseFromWatcher(/*plugins_first=*/true);
    return Fail(std::move(err));
  };

  // 15. Every built plugin's Init, active or not.
  for (const auto& p : h->plugins_) {
    if (Result<void> ok = p->Init(srv.Plugins().HostFor(*p)); !ok) {
      return fail(Errorf("初始化插件 %s: %w", p->ID(), ok.error()));
    }
  }

  if (Result<void> attached = AttachStartFolders(srv, mirror, folders); !attached) return fail(attached.error());

  // 18. The count for the listening line; the watcher and the dispatcher.
  const size_t registered = mirror.FolderCount();
  h->watch_loop_ = std::jthread([wp = h->watch_.get()] { wp->Run(); });
  process.StartDispatcher(
      h->watch_->Actions(),
      {.folders = [&srv] { return srv.GetFolders().List(); },
       .submit = [&srv](server::Task t) { (void)srv.Tasks().Submit(std::move(t)); },
       .no_vlm = [&mirror](const std::string& f) { return mirror.folderNoVLM(f); }});

  // 19, 20.
  ScanStartFolders(srv, mirror, auto_describe);
  // 21, 22.
  srv.GetSearches().StartWarmup();
  for (plugin::Plugin* p : active) {
    if (Result<void> ok = p->Start(); !ok) log::Printf("⚠️  插件 %s 启动失败: %v", p->ID(), ok.error());
  }

  // 23. The listen address; the MCP host guard reads it from the settings.
  srv.Settings().Update([&listen](config::Config& c) { c.Addr = listen; });
  h->Addr = listen;
  h->UIURL = tray::LocalUIURL(listen);

  // 24.
  h->router_ = std::make_unique<http::Router>();
  http::Router& router = *h->router_;
  if (Result<void> mounted = MountRoutes(router, srv); !mounted) return fail(mounted.error());

  // 25, 26. Serving the listener bound at the start. Accepting ends only
  // by Shutdown; any other end is the serve error.
  Result<std::unique_ptr<http::Server>> served = http::Server::Start(
      {.addr = listen,
       .read_header_timeout = 10s,
       .idle_timeout = 120s,
       .on_error = [](const Error& e) { log::Printf("%v", e); },
       .on_accept_stopped = [raw](const Error& e) { raw->PostServe(e); }},
      router.AsHandler(), std::move(*listener));
  if (!served) {
    return fail(Errorf("监听 %s 失败: %w（是否已有 tavik serve/desktop 在运行？可用 --addr 换端口）", listen,
                       served.error()));
  }
  h->http_ = std::move(*served);
  process.SetListening();

  // 27.
  LogServing(listen, h->UIURL, registered, debounce, rescan);

  // 28. Published last: only now does the quit hook find a handle.
  RunBeforePublishHook(process);
  process.Publish(h);

  // 29. Release builds with an update address check periodically.
  if (h->update_->DisabledReason() == update::kNoChannel) log::Printf("自动检查更新已关闭：%s", update::kNoChannel);
  if (WantsAutoCheck(h->update_->Enabled(), Version())) {
    h->update_stop_.emplace();
    h->update_->StartAutoCheck(h->update_stop_->get_token());
  }
  return h;
}

}  // namespace tavik::app
