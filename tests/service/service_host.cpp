// service_host: serves the test service until SIGINT or SIGTERM, for tests
// that drive it from node.
//
//   service_host [--addr 127.0.0.1:0] [--token s3cret]
//
// Prints "listening http://127.0.0.1:<port> <config path> http://127.0.0.1:<remote port>"
// once it serves; requests to the remote port come from another host.
#include <signal.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "tests/service/service_fixture.h"

int main(int argc, char** argv) {
  using namespace tavik;
  testservice::ServiceOptions options;
  // The panel driven through this host is past its first-run set-up; the
  // wizard's own test answers the set-up status itself.
  options.setup_done = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--addr") {
      options.addr = value();
    } else if (arg == "--token") {
      options.admin_token = value();
    } else {
      std::fprintf(stderr, "usage: service_host [--addr host:port] [--token text]\n");
      return 2;
    }
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it
  auto svc = testservice::Service::Start(options);
  if (!svc) {
    std::fprintf(stderr, "service_host: %s\n", svc.error().message().c_str());
    return 1;
  }
  std::printf("listening %s %s http://127.0.0.1:%d\n", (*svc)->base_url().c_str(), (*svc)->config_path().c_str(),
              static_cast<int>((*svc)->remote_port()));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*svc)->Shutdown();
  return 0;
}
