#include "base/confined_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "base/path.h"

namespace tavik {
namespace {

// realpath(3) of `p`; the errno on failure.
Result<std::string> realPath(const std::string& p, int* err) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(p.c_str(), nullptr), &free);
  if (resolved == nullptr) {
    *err = errno;
    return Fail(Error::FromErrno("realpath", p, errno));
  }
  return std::string(resolved.get());
}

// How often an entry that realpath missed but lstat finds is resolved again.
constexpr int kAppearedRetries = 3;

// Below `root` and not `root` itself.
bool strictlyWithin(std::string_view root, std::string_view p) { return p != root && path::IsWithin(root, p); }

}  // namespace

Result<std::string> ResolveWithin(std::string_view root, std::string_view rel) {
  if (rel.empty() || path::IsAbs(rel) || rel.find('\0') != std::string_view::npos) return Fail(ErrOutsideRoot);
  auto abs_root = path::Abs(root);
  if (!abs_root) return Fail(abs_root.error());
  // Lexically first: Join cleans "..", so what remains must stay below.
  const std::string lexical = path::Join(*abs_root, rel);
  if (!strictlyWithin(*abs_root, lexical)) return Fail(ErrOutsideRoot);

  int err = 0;
  auto real_root = realPath(*abs_root, &err);
  if (!real_root) return Fail(real_root.error());
  // Then through links: resolve the longest part that exists; the missing
  // rest holds no links (and, cleaned, no "..").
  std::string existing = lexical;
  std::string rest;
  // Another writer may be making the same directories while we walk: what
  // realpath missed can be there a moment later, so an entry that exists
  // is looked at again before it counts as a dangling link.
  int appeared = 0;
  for (;;) {
    auto real = realPath(existing, &err);
    if (real) {
      const std::string resolved = rest.empty() ? *real : path::Join(*real, rest);
      if (!strictlyWithin(*real_root, resolved)) return Fail(ErrOutsideRoot);
      return resolved;
    }
    if (err != ENOENT || existing == *abs_root) return Fail(real.error());
    struct stat st {};
    if (lstat(existing.c_str(), &st) == 0) {
      if (++appeared <= kAppearedRetries) continue;
      // Still there and still unresolvable: a dangling link, whose target a
      // writer would create wherever it points.
      if (S_ISLNK(st.st_mode)) return Fail(ErrOutsideRoot);
      return Fail(real.error());
    }
    rest = rest.empty() ? path::Base(existing) : path::Join(path::Base(existing), rest);
    existing = path::Dir(existing);
  }
}

}  // namespace tavik
