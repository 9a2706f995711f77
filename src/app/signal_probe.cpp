// Test-only: "none" raises SIGINT with nobody subscribed (the process must
// die by it); "subscribe" raises it under a SignalContext and reports the
// cancel.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "app/signals.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::string_view mode = argc > 1 ? argv[1] : "";
  tavik::app::InstallSignalHandlers();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  if (mode == "none") {
    ::kill(::getpid(), SIGINT);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::puts("still alive");
    return 3;
  }
  tavik::app::SignalContext sig({SIGINT, SIGTERM});
  ::kill(::getpid(), SIGINT);
  while (!sig.context().Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  std::puts(sig.context().Done() ? "canceled" : "not canceled");
  return 0;
}
