// A tiny self-updating program for the round-trip test, built twice with
// different versions (TAVIK_TEST_PROGRAM_VERSION).
//
//   test_program --version
//   test_program <report dir> <manifest url> <parent wait ms> <port>
//
// Started from its install location, it first does what every start does
// (AwaitParentAndCleanup), notes what its predecessor left behind, listens
// on <port> as a service would, then checks for an update. When one is
// available it installs it and restarts into it, lingering a little before
// it exits so that the successor has to wait. Each run writes
// <report dir>/<version>.report.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "platform/process/detached.h"
#include "update/executable.h"
#include "update/handoff.h"
#include "update/manager.h"

namespace {

constexpr std::string_view kVersion = TAVIK_TEST_PROGRAM_VERSION;

std::string OpenDescriptors() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    out += (out.empty() ? "" : " ") + std::string(e->d_name);
  }
  ::closedir(d);
  return out;
}

// A listening socket as a service holds one, without close-on-exec.
bool Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
         ::listen(fd, 4) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavik;
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (argc != 5) return 2;
  const std::string report_dir = argv[1];
  const std::string manifest_url = argv[2];
  const auto wait = std::chrono::milliseconds(std::atoll(argv[3]));
  const int port = std::atoi(argv[4]);

  // What the predecessor handed over, seen before anything else runs.
  const std::string fds = OpenDescriptors();
  const char* parent_env = std::getenv(update::kParentPidVariable);
  const std::string parent = parent_env != nullptr ? parent_env : "";

  update::AwaitParentAndCleanup(wait);

  std::string report = "version=" + std::string(kVersion) + "\n";
  report += "pid=" + std::to_string(::getpid()) + "\n";
  report += "fds=" + fds + "\n";
  report += "parent=" + parent + "\n";
  report += "parent_env_after=" + std::string(std::getenv(update::kParentPidVariable) ? "set" : "unset") + "\n";
  if (!parent.empty()) {
    bool gone = process::Probe(std::atoi(parent.c_str())) == process::ProbeResult::kGone;
    report += std::string("parent_gone=") + (gone ? "1" : "0") + "\n";
  }
  Result<std::string> exe = update::ExecutablePath();
  const std::string exe_path = exe ? *exe : "";
  report += std::string("old_left=") + (::access((exe_path + ".old").c_str(), F_OK) == 0 ? "1" : "0") + "\n";
  report += std::string("listening=") + (Listen(port) ? "1" : "0") + "\n";

  std::string quit_reason;
  update::Manager m({.ManifestURL = manifest_url,
                     .CurrentVersion = std::string(kVersion),
                     .Variant = "default",
                     .Quit = [&](std::string_view reason) { quit_reason = reason; }});
  update::CheckOutcome c = m.Check({});
  report += "check=" + (c.error ? c.error->message() : c.status.State) + "\n";
  int rc = 0;
  if (!c.error && c.status.UpdateAvailable) {
    Result<void> applied = m.ApplyWait({});
    report += "apply=" + (applied ? std::string("ok") : applied.error().message()) + "\n";
    Result<void> restarted = applied ? m.Restart() : Result<void>();
    report += "restart=" + (restarted ? std::string("ok") : restarted.error().message()) + "\n";
    report += "quit=" + quit_reason + "\n";
    rc = applied && restarted ? 0 : 1;
  }
  (void)WriteFileAtomic(report_dir + "/" + std::string(kVersion) + ".report", report);
  // The service's shut-down takes a moment; its successor must wait it out.
  if (!quit_reason.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(400));
  return rc;
}
