// Test-only: "none [SIG]" raises SIGINT, or SIGHUP when SIG is "HUP", with
// nobody subscribed (the process must die by it); "subscribe [SIG]" raises
// it under a SignalContext and reports the cancel; "later" does the same
// with SIGINT, drops the subscription, raises SIGINT again (which must be
// ignored) and proves it survived with a SIGTERM to a new subscriber (the
// reader takes signals in order, so the SIGINT came first); "nohup" starts
// with SIGHUP ignored, as nohup starts a program, raises it and proves it
// survived the same way.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "app/signals.h"

namespace {

bool survivesToSigterm() {
  tavik::app::SignalSubscription term({SIGTERM});
  ::kill(::getpid(), SIGTERM);
  return term.Wait({}) == SIGTERM;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::string_view mode = argc > 1 ? argv[1] : "";
  const int sig = argc > 2 && std::string_view(argv[2]) == "HUP" ? SIGHUP : SIGINT;
  if (mode == "nohup") ::signal(SIGHUP, SIG_IGN);
  tavik::app::InstallSignalHandlers();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  if (mode == "none") {
    ::kill(::getpid(), sig);
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::puts("still alive");
    return 3;
  }
  if (mode == "nohup") {
    ::kill(::getpid(), SIGHUP);
    std::puts(survivesToSigterm() ? "survived" : "no SIGTERM");
    std::fflush(stdout);
    return 0;
  }
  bool canceled = false;
  {
    tavik::app::SignalContext ctx({SIGINT, SIGTERM, SIGHUP});
    ::kill(::getpid(), sig);
    while (!ctx.context().Done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    canceled = ctx.context().Done();
  }
  std::puts(canceled ? "canceled" : "not canceled");
  if (mode == "later") {
    ::kill(::getpid(), SIGINT);
    std::puts(survivesToSigterm() ? "survived" : "no SIGTERM");
  }
  std::fflush(stdout);
  return 0;
}
