// Model downloads and unpacking against the usual tools, in one run:
//
//   bench_models download <dir> [size]   a body of `size` bytes (1 GiB) from a
//                                        loopback server, to a file in <dir>,
//                                        by the downloader and by `curl -o`,
//                                        over http and https
//   bench_models unpack <archive> <dir>  ExtractTarGz against `tar xzf`
//
// Each side runs three times, alternating; the best time of each counts, and
// the ratio is the other tool's time over ours (above 1: we are faster).
#include <dirent.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/hash.h"
#include "base/path.h"
#include "modelinstall/extract.h"
#include "platform/http/downloader.h"
#include "platform/http/testing/mirror_server.h"

extern char** environ;

namespace {

using namespace tavik;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_models: %s\n", msg.c_str());
  std::exit(1);
}

// Runs a program to its end; false unless it exits with 0.
bool Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Best of kRounds for each side, the two alternating so neither always runs
// on a warmer cache.
std::pair<double, double> Race(const std::function<void()>& ours, const std::function<void()>& theirs) {
  double best_ours = 1e30, best_theirs = 1e30;
  for (int i = 0; i < kRounds; ++i) {
    best_ours = std::min(best_ours, Seconds(ours));
    best_theirs = std::min(best_theirs, Seconds(theirs));
  }
  return {best_ours, best_theirs};
}

void Print(const char* what, const char* other, int64_t bytes, std::pair<double, double> t) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-28s ours %7.0f MiB/s (%.2fs)  %-10s %7.0f MiB/s (%.2fs)  ratio %.2fx\n", what, mib / t.first,
              t.first, other, mib / t.second, t.second, t.second / t.first);
}

int Download(const std::string& dir, int64_t size) {
  std::string pattern(1 << 20, '\0');
  RandomBytes(pattern.data(), pattern.size());
  auto handler = [&](const std::string&) { return http::testing::Reply().Pattern(pattern, size); };
  http::testing::TestCert cert = http::testing::MakeTestCert(dir);
  http::testing::MirrorServer plain(handler);
  http::testing::MirrorServer tls(cert, handler);
  const std::string file = path::Join(dir, "body");
  const http::DownloadPolicy policy = {.max_requests = 10, .max_bytes = int64_t{8} << 30};
  http::Downloader downloader({.ca_file = cert.cert_file, .proxy = http::ProxyConfig{}});

  for (auto* server : {&plain, &tls}) {
    const std::string url = server->Url("/body");
    auto ours = [&] {
      ::unlink(file.c_str());
      auto got = downloader.ToFile(url, file, policy, {}, {});
      if (!got || got->bytes != size) Die("download failed: " + (got ? "short" : got.error().message()));
    };
    auto curl = [&] {
      ::unlink(file.c_str());
      if (!Spawn({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert", cert.cert_file, "-o", file, url})) {
        Die("curl failed");
      }
    };
    std::string what = "download " + std::to_string(size >> 20) + " MiB " + (server == &plain ? "http" : "https");
    Print(what.c_str(), "curl -o", size, Race(ours, curl));
  }
  ::unlink(file.c_str());
  return 0;
}

// Bytes of all regular files below `dir`.
int64_t TreeBytes(const std::string& dir) {
  int64_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = path::Join(dir, name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) n += TreeBytes(p);
    if (S_ISREG(st.st_mode)) n += st.st_size;
  }
  ::closedir(d);
  return n;
}

int Unpack(const std::string& archive, const std::string& dir) {
  struct stat st {};
  if (::stat(archive.c_str(), &st) != 0) Die("no archive " + archive);
  const std::string out = path::Join(dir, "out");
  auto fresh = [&] {
    if (auto r = RemoveAll(out); !r) Die(r.error().message());
    if (auto r = MakeDirs(out); !r) Die(r.error().message());
  };
  auto ours = [&] {
    fresh();
    if (auto r = modelinstall::ExtractTarGz(archive, out, {}, {}); !r) Die(r.error().message());
  };
  auto tar = [&] {
    fresh();
    if (!Spawn({"tar", "xzf", archive, "-C", out})) Die("tar failed");
  };
  auto times = Race(ours, tar);
  const int64_t by_tar = TreeBytes(out);
  ours();
  if (TreeBytes(out) != by_tar) Die("ExtractTarGz wrote other files than tar");
  std::string what = "unpack " + std::to_string(st.st_size >> 20) + " MiB tar.gz";
  Print(what.c_str(), "tar xzf", st.st_size, times);
  (void)RemoveAll(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "download" && argc >= 3) {
    return Download(argv[2], argc > 3 ? std::stoll(argv[3]) : int64_t{1} << 30);
  }
  if (cmd == "unpack" && argc == 4) return Unpack(argv[2], argv[3]);
  std::fprintf(stderr, "usage: bench_models download <dir> [size] | unpack <archive> <dir>\n");
  return 2;
}
