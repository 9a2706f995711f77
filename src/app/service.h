// The running service as the two long-running commands hold it: startService
// builds every long-lived object in a fixed order, mounts the routes on one
// listener and hands back a serviceHandle; Shutdown stops accepting work,
// Close releases everything in order.
//
//   ProcessState process;                                  // in main, for the whole run
//   auto h = startService(addr_flag, config_flag, folders);
//   if (!h) return Fail(h.error());
//   Result<void> served = (*h)->WaitServe();               // until Shutdown or a serve failure
//   (*h)->Close();
//
// Threads. The serve thread is http::Server's own; Shutdown hands the HTTP
// close to a closer thread the handle owns, because it must not run on a
// request's thread (the updater's restart arrives on one) nor block a tray
// or window callback on the main thread. The serve result is posted once,
// when that close has returned or when accepting failed by itself. The
// event dispatcher and the offline-asset installation belong to the
// ProcessState and are stopped and joined when main returns; the exit
// watchdog is the process's too (exit_watchdog.h).
//
// Ownership: the handle owns the watcher, the plugins, the updater, the
// task-history store, the Server, the router and the HTTP server, declared
// so that each is destroyed after everything that borrows it: the Server
// (whose task threads run plugin runners) goes before the plugins, the
// HTTP server (whose handlers reach the Server) before the Server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/mirror.h"
#include "app/signals.h"
#include "base/error.h"
#include "base/owned_fd.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "plugins/registry.h"
#include "server/server.h"
#include "watcher/watcher.h"

namespace tavik::history {
class Store;
}
namespace tavik::update {
class Manager;
}

namespace tavik::app {

class serviceHandle;

// What lives from the first start-up to the end of main: the handle slot,
// the daemon-configuration mirror, the quit slot and the process-lifetime
// threads. One per process, made by Main; the commands reach it through
// Current(). Destroying it stops and joins the threads (dispatcher first),
// then lets the handle go.
class ProcessState {
 public:
  ProcessState();
  ~ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  // The one made by Main; null outside it.
  static ProcessState* Current();

  // The handle slot: empty until the very end of start-up.
  std::shared_ptr<serviceHandle> Handle() const { return handle_.load(); }
  void Publish(std::shared_ptr<serviceHandle> h) { handle_.store(std::move(h)); }

  // The quit slot: filled only by the desktop shell.
  using QuitFunc = std::function<void(std::string_view reason)>;
  void SetQuit(QuitFunc fn);
  QuitFunc Quit() const;

  // The updater's Quit: the quit slot's function when there is one, else
  // Shutdown of the published handle, else nothing.
  void quitHook(std::string_view reason);

  // Set by startService (step 6); lives to the end.
  std::unique_ptr<DaemonMirror> mirror;

  // Stops and joins the event dispatcher; nothing when none runs.
  void StopDispatcher();
  void StartDispatcher(watcher::ActionQueue& queue, DispatchTarget target);
  void StartAssetInstall();
  // SIGINT and SIGTERM for the foreground loop, subscribed once and kept
  // until the process ends (so a second Ctrl-C during Close is ignored,
  // not a kill). Until the listener is up a signal still ends the process
  // as it would without us; from then on it waits in the queue for the
  // loop's signal thread.
  std::shared_ptr<SignalSubscription> StopSignals();
  // Set by startService once the HTTP server serves.
  void SetListening() { listening_.store(true); }

 private:
  std::atomic<std::shared_ptr<serviceHandle>> handle_;
  mutable std::mutex quit_mu_;  // guards quit_
  QuitFunc quit_;
  std::mutex threads_mu_;  // guards the two threads
  std::jthread assets_;
  std::shared_ptr<SignalSubscription> stop_signals_;
  std::atomic<bool> listening_{false};
  std::unique_ptr<WatchDispatcher> dispatcher_;  // last: stopped before the handle goes
};

class serviceHandle {
 public:
  serviceHandle() = default;
  ~serviceHandle();
  serviceHandle(const serviceHandle&) = delete;
  serviceHandle& operator=(const serviceHandle&) = delete;

  // Logs "正在退出（%s）…", arms the exit watchdog, starts the HTTP close on
  // the closer thread and returns at once. Any thread, any number of times.
  void Shutdown(std::string_view reason);
  // Waits for the HTTP close to have returned, then in order: the update
  // check, the watcher, the Server, the event dispatcher, the plugins in
  // reverse build order, the task-history store, the log hub. Once, from
  // the command's thread.
  void Close();
  // The one serve result: nothing after an orderly close, else the serve
  // error. Waits for it.
  [[nodiscard]] Result<void> WaitServe();
  // Waits at most `limit` for the serve result; whether there is one.
  bool WaitServeFor(std::chrono::milliseconds limit);

  std::string Addr;
  std::string UIURL;

  server::Server& Server() { return *server_; }
  watcher::Watcher& Watch() { return *watch_; }
  http::Server& HTTP() { return *http_; }
  std::vector<plugin::Plugin*> Plugins() const;
  history::Store* Hist() const { return hist_.get(); }

 private:
  friend Result<std::shared_ptr<serviceHandle>> startServiceIn(ProcessState& process, std::string addr,
                                                             std::string config_path,
                                                             std::vector<std::string> folders);
  // The one serve result; the first one posted wins.
  void PostServe(std::optional<Error> err);
  // Starts the closer thread once.
  void BeginHTTPClose();
  // The steps of the clean-up after a failed start or of Close, from the
  // watcher on.
  void CloseFromWatcher(bool plugins_first);

  ProcessState* process_ = nullptr;
  // The lock on the configuration's instance lock file: this run owns the
  // databases beside it until the handle goes.
  OwnedFd instance_;

  std::vector<std::unique_ptr<plugin::Plugin>> plugins_;  // in build order
  std::unique_ptr<update::Manager> update_;
  std::unique_ptr<history::Store> hist_;
  std::unique_ptr<watcher::Watcher> watch_;
  std::jthread watch_loop_;  // Run; returns once the watcher is closed
  std::shared_ptr<server::WatchController> controller_;  // the watcher, as the Server borrows it
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> http_;

  std::optional<std::stop_source> update_stop_;
  std::once_flag stop_once_;

  std::mutex mu_;  // guards what follows; cv_ waits on it
  std::condition_variable cv_;
  std::optional<std::optional<Error>> serve_result_;
  bool http_closed_ = false;
  bool closer_started_ = false;
  bool closed_ = false;
  std::jthread closer_;  // last: joined before the rest goes
};

// startService on the ProcessState of Main. Errors are the start-up's
// texts; before the Server exists nothing is closed, afterwards everything
// opened is closed again and no handle exists.
[[nodiscard]] Result<std::shared_ptr<serviceHandle>> startService(std::string addr, std::string config_path,
                                                                  std::vector<std::string> folders);
[[nodiscard]] Result<std::shared_ptr<serviceHandle>> startServiceIn(ProcessState& process, std::string addr,
                                                                  std::string config_path,
                                                                  std::vector<std::string> folders);

// The listen address by precedence: the flag, a non-empty TAVIK_ADDR, the
// file's addr, "127.0.0.1:8765".
std::string ListenAddr(std::string_view flag, const char* env_addr, std::string_view file_addr);

// Whether the periodic update check runs: an update address and a release
// version.
bool WantsAutoCheck(bool updater_enabled, std::string_view version);

// For the test helper: the plugin makers used instead of the known ones,
// and a hook that runs just before the handle is published.
void SetPluginMakersForTesting(std::vector<plugins::Maker> makers);
void SetBeforePublishHookForTesting(std::function<void(ProcessState&)> hook);

// The panel's embedded files under /ui/; fails only for a broken build.
[[nodiscard]] Result<http::Handler> PanelHandler();

}  // namespace tavik::app
