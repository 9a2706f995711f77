#include "config/paths.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/path.h"
#include "base/temp_dir.h"

namespace tavik::config {
namespace {

constexpr std::string_view kDataDirName = ".tavik";

// Every link resolved; nothing when an element is missing or cannot be
// searched, or the links loop.
std::optional<std::string> EvalSymlinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return path::Clean(resolved.get());
}

}  // namespace

std::string DefaultDataDir() { return DefaultDataDir(Environment::Process()); }

std::string DefaultDataDir(const Environment& env) {
  std::string_view home = env.Get("HOME");
  if (!home.empty()) return path::Join(home, kDataDirName);
  return path::Join(SystemTempDir(env), kDataDirName);
}

std::string ResolvePath(std::string_view input) {
  Result<std::string> abs = path::Abs(input);
  if (!abs) return std::string(input);
  // No file's name holds a NUL byte, and the system calls would cut the
  // path there, resolving a different file: such a path is only itself.
  if (abs->find('\0') != std::string::npos) return *abs;
  if (auto resolved = EvalSymlinks(*abs)) return *resolved;

  // Walk up to the longest ancestor that resolves and re-append the rest as
  // written. `dir` keeps its trailing "/" so the root stays recognisable.
  size_t slash = abs->rfind('/');
  std::string dir = abs->substr(0, slash + 1);
  std::string tail = abs->substr(slash + 1);
  while (dir.find('/') != std::string::npos) {
    std::string clean_dir = path::Clean(dir);
    if (auto resolved = EvalSymlinks(clean_dir)) return path::Join(*resolved, tail);
    size_t cut = clean_dir.rfind('/');
    std::string parent = clean_dir.substr(0, cut + 1);
    if (parent == dir) break;  // only at the root
    tail = path::Join(std::string_view(clean_dir).substr(cut + 1), tail);
    dir = std::move(parent);
  }
  return *abs;
}

}  // namespace tavik::config
