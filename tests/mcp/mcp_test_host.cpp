// mcp_test_host: serves the test host until SIGINT or SIGTERM.
//
//   mcp_test_host [--addr 127.0.0.1:0] [--sse] [--no-get] [--idle 30m]
//
// Prints "listening http://<addr>/mcp" once it serves.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "tests/mcp/test_host.h"

int main(int argc, char** argv) {
  using namespace tavik;
  testhost::TestHostOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the option's argument by advancing i, so the loop does not read it again as an option.
    // At the end of the command line it yields an empty string, which --addr stores as it is and
    // --idle hands to ParseDuration.
    auto value = [&]() -> std::string_view { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--addr") {
      options.addr = value();
    } else if (arg == "--sse") {
      options.sse = true;
    } else if (arg == "--no-get") {
      options.allow_get = false;
    } else if (arg == "--idle") {
      Result<Duration> d = ParseDuration(value());
      if (!d) {
        std::fprintf(stderr, "mcp_test_host: --idle: %s\n", d.error().message().c_str());
        return 2;
      }
      options.idle_timeout = *d;
    } else {
      std::fprintf(stderr, "usage: mcp_test_host [--addr host:port] [--sse] [--no-get] [--idle duration]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
  auto host = testhost::TestHost::Start(options);
  if (!host) {
    std::fprintf(stderr, "mcp_test_host: %s\n", host.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", (*host)->url().c_str());
  // Stdout is fully buffered when it goes to a pipe; without the flush a parent process waiting
  // for the address would not see the line while the host runs.
  std::fflush(stdout);
  int sig = 0;
  // The signals are blocked, so one sent earlier stays pending and is taken here instead of
  // killing the process before Shutdown.
  sigwait(&stop, &sig);
  (*host)->Shutdown();
  return 0;
}
