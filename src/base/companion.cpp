/*
 * Finds a run-time file by testing two places in turn, relative to the directory of the running
 * executable.
 */
#include "base/companion.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace tavik {

std::string ExecutableDir() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return ".";
  // readlink writes no terminating zero and returns the length, so the buffer is cut to it before
  // use.
  buf.resize(static_cast<size_t>(n));
  return path::Dir(buf);
}

std::string CompanionFileIn(std::string_view exe_dir, std::string_view name) {
  struct stat st{};
  std::string beside = path::Join(exe_dir, name);
  if (::stat(beside.c_str(), &st) == 0) return beside;
  std::string installed = path::Join({path::Dir(exe_dir), kPrivateLibDir, name});
  if (::stat(installed.c_str(), &st) == 0) return installed;
  return beside;
}

std::string CompanionFile(std::string_view name) { return CompanionFileIn(ExecutableDir(), name); }

}  // namespace tavik
