/*
 * Finds the running program's path and arguments through /proc/self, once per process, and hands
 * out copies of them under one mutex. Whichever public call needs them first fills the shared
 * Startup record; later calls return what it holds, even a failed path lookup. A test path, while
 * set, replaces only the executable path and leaves the record alone.
 */
#include "update/executable.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unistd.h>

#include "base/format.h"
#include "base/path.h"

namespace tavik::update {

namespace {

struct Startup {
  Result<std::string> path = Fail("cannot find executable path");
  std::vector<std::string> args;
};

Result<std::string> ReadExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    return Fail(Errorf("update: 定位当前可执行文件: %w",
                       Error::FromErrno("readlink", "/proc/self/exe", errno)));
  }
  if (n == 0) {
    return Fail(Errorf("update: 定位当前可执行文件: %w", Error("cannot find executable path")));
  }
  // readlink writes no terminating NUL and returns the length instead, so the buffer is cut to
  // that length before it is used as a string.
  buf.resize(static_cast<size_t>(n));
  // The kernel reports an absolute path; anything else is taken relative
  // to the directory we started in, which this first call still is.
  if (buf.starts_with("./")) buf.erase(0, 2);
  // realpath allocates its result with malloc, so it is copied into buf and then freed; on failure
  // buf keeps the link's own text.
  if (char* real = ::realpath(buf.c_str(), nullptr)) {
    buf = real;
    std::free(real);
  }
  Result<std::string> abs = path::Abs(buf);
  if (!abs) return Fail(Errorf("update: 定位当前可执行文件: %w", abs.error()));
  return abs;
}

std::vector<std::string> ReadArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    // Empty arguments survive the split: "prog\0\0x\0" gives "prog", "" and "x", of which the
    // first is dropped below.
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::mutex mu;
std::optional<Startup> startup;        // guarded by mu
std::string override_path;             // guarded by mu

// REQUIRES: mu held.
const Startup& StartupLocked() {
  if (!startup) startup = Startup{ReadExecutablePath(), ReadArgs()};
  return *startup;
}

}  // namespace

Result<std::string> ExecutablePath() {
  std::lock_guard lock(mu);
  if (!override_path.empty()) return override_path;
  return StartupLocked().path;
}

std::vector<std::string> CommandLineArgs() {
  std::lock_guard lock(mu);
  return StartupLocked().args;
}

void CaptureStartup() {
  std::lock_guard lock(mu);
  StartupLocked();
}

void SetExecutablePathForTesting(std::string path) {
  std::lock_guard lock(mu);
  override_path = std::move(path);
}

}  // namespace tavik::update
