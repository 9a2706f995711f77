#include <signal.h>

#include <memory>
#include <stop_token>
#include <thread>

#include "app/commands.h"
#include "app/serve.h"
#include "app/service.h"
#include "app/signals.h"
#include "base/flag.h"
#include "platform/log/logger.h"
#include "tray/tray.h"

namespace tavik::app {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

Result<void> serveForeground(serviceHandle& h, bool no_tray, bool open_ui) {
  // The first signal stops the service; one that came since the listener
  // opened is waiting already.
  ProcessState* process = ProcessState::Current();
  std::shared_ptr<SignalSubscription> sub =
      process ? process->StopSignals()
              : std::make_shared<SignalSubscription>(std::initializer_list<int>{SIGINT, SIGTERM});
  std::jthread signal_thread([&h, sub](std::stop_token stop) {
    if (std::optional<int> sig = sub->Wait(stop)) {
      h.Shutdown("收到系统信号 " + SignalName(*sig));
      tray::Quit();
    }
  });

  if (open_ui) {
    if (Result<void> opened = tray::OpenBrowser(h.UIURL); !opened) {
      log::Printf("⚠️  打开面板失败: %v", opened.error());
    }
  }

  if (!no_tray) {
    log::Printf("系统托盘已启动（点击图标 → 打开配置面板）");
    // True when it could not run: the service goes on without one.
    (void)tray::RunSafe({.UIURL = h.UIURL,
                         .OnQuitRequested = [&h] { h.Shutdown("托盘菜单退出"); },
                         .OnQuit = [&h] { h.Shutdown("托盘退出"); }});
  }
  return h.WaitServe();
}

Result<void> cmdServe(const std::vector<std::string>& args) {
  flag::FlagSet fs("serve");
  std::string* addr = fs.String("addr", "", "监听地址（优先级：--addr > TAVIK_ADDR > 配置文件 > 127.0.0.1:8765）");
  std::string* config = fs.String(
      "config", "", "后台服务配置文件路径（默认 TAVIK_CONFIG 或 ~/.config/tavik/daemon.toml；Windows: %APPDATA%\\tavik\\daemon.toml）");
  bool* no_tray = fs.Bool("no-tray", false, "不显示系统托盘图标（无桌面服务器场景）");
  bool* open_ui = fs.Bool("open-ui", false, "启动后自动打开配置面板");
  if (Result<void> parsed = fs.Parse(args); !parsed) return parsed;

  // Subscribed before the start, so that no signal after the listener
  // opened can find the process without a subscriber.
  if (ProcessState* process = ProcessState::Current()) (void)process->StopSignals();
  Result<std::shared_ptr<serviceHandle>> h = startService(*addr, *config, fs.Args());
  if (!h) return Fail(h.error());
  Result<void> served = serveForeground(**h, *no_tray, *open_ui);
  (*h)->Close();
  return served;
}

}  // namespace tavik::app
