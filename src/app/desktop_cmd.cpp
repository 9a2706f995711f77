/*
 * Runs the service and its window in one process. The command leaves early when the lock probe
 * finds another instance; otherwise it takes the stop-signal subscription, starts the service and
 * stays in desktop::Run until the window ends. The window reaches the service through the
 * callbacks in its options, and the process-wide state supplies the signals, the quit hook and the
 * configuration mirror. On the way out serving gets a bounded time to end before the handle is
 * closed.
 */
#include "app/desktop_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "app/build_info.h"
#include "app/serve.h"
#include "app/service.h"
#include "app/signals.h"
#include "app/startup_error.h"
#include "base/flag.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "desktop/window.h"
#include "platform/gui/gui.h"

namespace tavik::app {

namespace {

// The longest the command waits for serving to end once the window is gone; it returns success
// even if that time runs out.
constexpr auto kServeWait = std::chrono::seconds(8);

}  // namespace

// Tries the lock without blocking: a refusal means somebody holds it. A lock gained is given back
// at once, so the answer describes the moment of the call and reserves nothing. If the file cannot
// be opened, for instance because its name is a symbolic link, the answer is false and the start
// goes on.
bool probeDesktopRunning() {
  const std::string file = path::Join(gui::TempDir(), kDesktopProbeLock);
  OwnedFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return true;
  }
  ::flock(fd.get(), LOCK_UN);
  return false;
}

Result<void> cmdDesktop(const std::vector<std::string>& args) {
  flag::FlagSet fs("desktop");
  std::string* addr = fs.String("addr", "", "监听地址（优先级：--addr > TAVIK_ADDR > 配置文件 > 127.0.0.1:8765）");
  std::string* config = fs.String(
      "config", "", "后台服务配置文件路径（默认 TAVIK_CONFIG 或 ~/.config/tavik/daemon.toml；Windows: %APPDATA%\\tavik\\daemon.toml）");
  if (Result<void> parsed = fs.Parse(args); !parsed) return parsed;

  if (probeDesktopRunning()) {
    std::fputs("Tavik 桌面版已在运行（关窗只是隐藏，服务常驻）——可从系统菜单栏托盘唤起窗口（macOS 关窗后 Dock 图标已隐藏）。\n",
               stdout);
    std::fflush(stdout);
    return {};
  }

  // Subscribed before the start, so that no signal after the listener
  // opened can find the process without a subscriber.
  if (ProcessState* process = ProcessState::Current()) (void)process->StopSignals();
  Result<std::shared_ptr<serviceHandle>> started = startService(*addr, *config, fs.Args());
  if (!started) {
    // Reported here for the dialog, and again by ExitStatus on standard error through the returned
    // error.
    notifyStartupError(started.error());
    return Fail(started.error());
  }
  std::shared_ptr<serviceHandle> h = *started;
  // Close on every way out from here.
  struct Closer {
    // Declared after `h` and before `opts`, so the options and their callbacks are destroyed first
    // and Close runs while `h` still holds the service.
    serviceHandle& h;
    ~Closer() { h.Close(); }
  } closer{*h};

  // The first signal ends the window; the subscription stays to the end of
  // the process, so a second one is ignored rather than killing Close.
  ProcessState* current = ProcessState::Current();
  // Without a ProcessState, as when the command is not run through Main, it makes a subscription
  // of its own.
  std::shared_ptr<SignalSubscription> sub =
      current ? current->StopSignals()
              : std::make_shared<SignalSubscription>(std::initializer_list<int>{SIGINT, SIGTERM});
  // Holds `sub` by value, so the subscription lasts as long as the waiter does.
  desktop::SignalWaiter wait_signal = [sub](std::stop_token stop) -> std::optional<std::string> {
    if (std::optional<int> sig = sub->Wait(stop)) return SignalName(*sig);
    return std::nullopt;
  };

  ProcessState* process = ProcessState::Current();
  desktop::Options opts{
      .Addr = h->Addr,
      .UIURL = h->UIURL,
      .ConfigPath = *config,
      .Version = Version(),
      .Shutdown = [h](const std::string& reason) { h->Shutdown(reason); },
      .OnAddrSaved =
          [h](const std::string& saved) {
            h->Server().Settings().Update([&saved](config::Config& c) { c.Addr = saved; });
          },
      .RegisterQuit =
          [process](std::function<void(const std::string&)> quit) {
            if (process == nullptr) return;
            process->SetQuit([quit = std::move(quit)](std::string_view reason) { quit(std::string(reason)); });
          },
      .UpdateDaemonConfig = {},
      .DaemonAddr = {},
  };
  // Without a mirror both callbacks stay empty. The raw pointer is borrowed from the process
  // state, which Main keeps until the command has returned.
  if (process != nullptr && process->mirror) {
    DaemonMirror* mirror = process->mirror.get();
    opts.UpdateDaemonConfig = [mirror](const desktop::DaemonConfigChange& change) {
      return mirror->updateDaemonConfig([&change](daemoncfg::Config& c) { change(c); });
    };
    opts.DaemonAddr = [mirror] { return mirror->Snapshot().Addr; };
  }

  if (Result<void> ran = desktop::Run(opts, wait_signal); !ran) {
    notifyStartupError(ran.error());
    return Fail(ran.error());
  }
  // The serve result is not needed, only that serving has ended.
  (void)h->WaitServeFor(kServeWait);
  return {};
}

}  // namespace tavik::app
