// The exit watchdog: once a stop has begun, the process ends within a
// bounded time even when a step of the clean-up hangs. Indexing resumes
// from the catalogue's saved stages at the next start, so ending then
// loses nothing that matters; the status is 0.
//
//   startExitWatchdog("收到系统信号 terminated");   // from Shutdown
//
// The first call in the process starts a thread that waits 8 s, writes
// "⚠️  退出清理超时（<first reason>），强制结束进程；索引进度已保存，下次启动自动续跑"
// to standard error with write(2) (the logger's lock may be held by the
// very thread that hangs) and ends the process with _exit(0); later calls
// do nothing. When main returns first, the thread is stopped and joined
// with the statics. Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavik::app {

inline constexpr std::chrono::seconds kExitWatchdogDelay{8};

void startExitWatchdog(std::string_view reason);

// The watchdog's line, in the text form of the process logger's lines.
std::string ExitWatchdogLine(std::string_view reason);

}  // namespace tavik::app
