// Test-only: "none" raises SIGINT with nobody subscribed (the process must
// die by it); "subscribe" raises it under a SignalContext and reports the
// cancel; "later" does the same, drops the subscription, raises SIGINT again
// (which must be ignored) and proves it survived with a SIGTERM to a new
// subscriber (the reader takes signals in order, so the SIGINT came first).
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
  bool canceled = false;
  {
    tavik::app::SignalContext sig({SIGINT, SIGTERM});
    ::kill(::getpid(), SIGINT);
    while (!sig.context().Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    canceled = sig.context().Done();
  }
  std::puts(canceled ? "canceled" : "not canceled");
  if (mode == "later") {
    ::kill(::getpid(), SIGINT);
    tavik::app::SignalSubscription term({SIGTERM});
    ::kill(::getpid(), SIGTERM);
    std::puts(term.Wait({}) == SIGTERM ? "survived" : "no SIGTERM");
  }
  std::fflush(stdout);
  return 0;
}
