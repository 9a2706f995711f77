// The resident memory of `tavik serve` at rest: once over an empty folder
// (the anchor: the service itself) and once over a library of 10,000
// indexed videos of 100 segments and 10 shots each, in the same run. Each
// service is read from /proc after its start-up rescan has finished and it
// has then sat idle. Goal: under 30 MB with the library.
//
// Usage: bench_server_idle_memory [--videos N] [--idle SECONDS]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/temp_dir.h"
#include "bench/support/library.h"
#include "bench/support/measure.h"
#include "config/paths.h"

extern char** environ;

namespace {

using tavik::Sprintf;
using tavik::benchsupport::Die;
using tavik::benchsupport::Must;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A loopback port nobody listens on right now.
int FreePort() {
  const tavik::OwnedFd s(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("port", std::strerror(errno));
  }
  return ntohs(a.sin_port);
}

// The kB figures of /proc/<pid>/status, by name.
std::map<std::string, long> Status(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in(Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || !line.ends_with(" kB")) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

struct Resident {
  double start_ms = 0;    // until the rescan's end was logged
  std::map<std::string, long> after_scan, idle;
};

Resident Serve(const std::string& folder, double idle_seconds) {
  const std::string home = Sprintf("%s.home", folder);
  std::error_code ec;
  fs::remove_all(home, ec);
  fs::create_directories(home);
  const std::string log = home + "/serve.log";
  const std::string addr = Sprintf("127.0.0.1:%d", FreePort());
  std::vector<std::string> args{TAVIK_BENCH_PROGRAM, "serve", "--addr", addr, "--no-tray", folder};
  std::vector<std::string> env{"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
                               "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
                               // Every file is unchanged, so no transcription service is
                               // ever called; one must only be configured.
                               "TAVIK_ASR_BACKEND=openai", "TAVIK_ASR_BASE_URL=http://127.0.0.1:9/v1",
                               "TAVIK_ASR_MODEL=whisper-1",
                               std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")};
  // Passed on, so allocator settings can be tried without a rebuild.
  if (const char* tunables = getenv("GLIBC_TUNABLES")) env.push_back(std::string("GLIBC_TUNABLES=") + tunables);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    Die("spawn", std::strerror(errno));
  }
  posix_spawn_file_actions_destroy(&actions);

  // The folder task's summary line ends the start-up rescan.
  Resident r;
  for (;;) {
    std::string text = tavik::ReadFile(log).value_or("");
    if (text.find("完成：共") != std::string::npos) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) Die("serve ended early", text);
    if (Clock::now() - start > std::chrono::minutes(10)) Die("serve", "no rescan summary in 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.start_ms = tavik::benchsupport::Ms(Clock::now() - start);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the task's last steps
  r.after_scan = Status(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  r.idle = Status(pid);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

double MB(long kb) { return kb / 1024.0; }

void Print(const char* what, const Resident& r) {
  std::printf("%-22s rescan logged after %6.0f ms; then VmRSS %5.1f MB (RssAnon %5.1f); idle VmRSS %5.1f MB "
              "(RssAnon %5.1f, RssFile %4.1f), VmHWM %5.1f MB\n",
              what, r.start_ms, MB(r.after_scan.at("VmRSS")), MB(r.after_scan.at("RssAnon")), MB(r.idle.at("VmRSS")),
              MB(r.idle.at("RssAnon")), MB(r.idle.at("RssFile")), MB(r.idle.at("VmHWM")));
}

}  // namespace

int main(int argc, char** argv) {
  tavik::benchsupport::LibraryShape shape;
  double idle = 30;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--videos") == 0 && i + 1 < argc) {
      shape.videos = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = std::atof(argv[++i]);
    }
  }
  const char* cache = getenv("TAVIK_BENCH_CACHE");
  const std::string work =
      cache && *cache ? std::string(cache) + "/idle-memory" : tavik::SystemTempDir() + "/tavik-bench-idle-memory";
  const std::string empty = work + "/empty";
  std::error_code ec;
  fs::remove_all(empty, ec);
  fs::create_directories(empty);
  // Built once and kept: a realistic catalogue takes a while to write.
  const std::string library = Sprintf("%s/library-%dx%dx%d", work, shape.videos, shape.segments, shape.shots);
  if (!fs::exists(library + ".built")) {
    fs::remove_all(library, ec);
    std::printf("building the library (once; kept in %s)\n", library.c_str());
    tavik::benchsupport::BuildLibrary(library, shape);
    Must(tavik::WriteFile(library + ".built", ""), "mark");
  }
  std::printf("tavik serve at rest, %.0f s after its start-up rescan\n", idle);
  const Resident anchor = Serve(empty, idle);
  const Resident full = Serve(library, idle);
  Print("empty folder", anchor);
  Print(Sprintf("%d videos", shape.videos).c_str(), full);
  std::printf("idle with the library: %.1f MB, %.1f MB above the empty folder (goal < 30 MB)\n",
              MB(full.idle.at("VmRSS")), MB(full.idle.at("VmRSS") - anchor.idle.at("VmRSS")));
  return 0;
}
