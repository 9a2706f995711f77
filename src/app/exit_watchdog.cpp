/*
 * Builds the watchdog's log line and runs the thread that writes it and ends the process. The
 * thread keeps its own copy of the first reason and waits on a condition variable that nobody
 * notifies. It therefore wakes for good only at the deadline or when its stop token is triggered.
 */
#include "app/exit_watchdog.h"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/format.h"

namespace tavik::app {

namespace {

// The time as the text handler writes it: 2026-12-16T08:51:22.123+08:00.
std::string NowRFC3339Millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local {};
  ::localtime_r(&ts.tv_sec, &local);
  char date[32];
  ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  ::strftime(zone, sizeof zone, "%z", &local);  // +0800
  std::string z(zone);
  if (z == "+0000") {
    z = "Z";
  } else if (z.size() == 5) {
    // Puts the colon after the sign and the hours: "+0800" becomes "+08:00".
    z.insert(3, ":");
  }
  return Sprintf("%s.%03d%s", date, static_cast<int>(ts.tv_nsec / 1'000'000), z);
}

}  // namespace

std::string ExitWatchdogLine(std::string_view reason) {
  std::string msg = Sprintf("⚠️  退出清理超时（%s），强制结束进程；索引进度已保存，下次启动自动续跑", reason);
  return Sprintf("time=%s level=INFO msg=%q\n", NowRFC3339Millis(), msg);
}

void startExitWatchdog(std::string_view reason) {
  static std::once_flag once;
  static std::mutex mu;
  static std::condition_variable_any cv;
  // Declared last so that it is destroyed first: its destructor asks for the stop and joins while
  // mu and cv still exist.
  static std::jthread thread;
  std::call_once(once, [&] {
    thread = std::jthread([first = std::string(reason)](std::stop_token stop) {
      std::unique_lock lock(mu);
      // The predicate stays false, so wait_for returns false for a stop as well as for the
      // timeout; stop_requested tells them apart.
      if (cv.wait_for(lock, stop, kExitWatchdogDelay, [] { return false; }) || stop.stop_requested()) return;
      const std::string line = ExitWatchdogLine(first);
      size_t at = 0;
      // write may take only part of the line; an error ends the loop, so the exit still follows.
      while (at < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::_exit(0);
    });
  });
}

}  // namespace tavik::app
