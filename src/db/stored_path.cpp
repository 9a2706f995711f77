#include "db/stored_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/path.h"

namespace tavik::db {
namespace {

Error outside(std::string_view stored) {
  return Errorf("拒绝存储路径 %q: %w", stored, ErrOutsideDataDir);
}

// realpath(3) of `p`; the errno on failure.
Result<std::string> realPath(const std::string& p, int* err) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(p.c_str(), nullptr), &free);
  if (resolved == nullptr) {
    *err = errno;
    return Fail(Error::FromErrno("realpath", p, errno));
  }
  return std::string(resolved.get());
}

// Below `root` and not `root` itself.
bool strictlyWithin(std::string_view root, std::string_view p) {
  return p != root && path::IsWithin(root, p);
}

}  // namespace

Result<std::string> ResolveStoredPath(std::string_view folder, std::string_view stored) {
  if (stored.empty() || path::IsAbs(stored) || stored.find('\0') != std::string_view::npos) {
    return Fail(outside(stored));
  }
  auto abs_folder = path::Abs(folder);
  if (!abs_folder) return Fail(Errorf("解析存储路径 %q: %w", stored, abs_folder.error()));
  const std::string data_dir = path::Join(*abs_folder, ".tavik");
  // Lexically first: Join cleans "..", so what remains must stay below.
  const std::string lexical = path::Join(data_dir, stored);
  if (!strictlyWithin(data_dir, lexical)) return Fail(outside(stored));

  int err = 0;
  auto real_data_dir = realPath(data_dir, &err);
  if (!real_data_dir) return Fail(Errorf("解析存储路径 %q: %w", stored, real_data_dir.error()));
  // Then through links: resolve the longest part that exists; the missing
  // rest holds no links (and, cleaned, no "..").
  std::string existing = lexical;
  std::string rest;
  for (;;) {
    auto real = realPath(existing, &err);
    if (real) {
      const std::string resolved = rest.empty() ? *real : path::Join(*real, rest);
      if (!strictlyWithin(*real_data_dir, resolved)) return Fail(outside(stored));
      return resolved;
    }
    if (err != ENOENT || existing == data_dir) {
      return Fail(Errorf("解析存储路径 %q: %w", stored, real.error()));
    }
    // There but unresolvable: a dangling link, whose target a writer would
    // create wherever it points.
    struct stat st {};
    if (lstat(existing.c_str(), &st) == 0) return Fail(outside(stored));
    rest = rest.empty() ? path::Base(existing) : path::Join(path::Base(existing), rest);
    existing = path::Dir(existing);
  }
}

}  // namespace tavik::db
