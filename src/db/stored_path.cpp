/*
 * Resolves a stored text below the folder's ".tavik" through ResolveWithin and rewords its errors.
 */
#include "db/stored_path.h"

#include "base/confined_path.h"
#include "base/format.h"
#include "base/path.h"

namespace tavik::db {

Result<std::string> ResolveStoredPath(std::string_view folder, std::string_view stored) {
  Result<std::string> got = ResolveWithin(path::Join(folder, ".tavik"), stored);
  if (got) return got;
  // Wraps this component's own sentinel in place of ErrOutsideRoot, so callers test for
  // ErrOutsideDataDir.
  if (Is(got.error(), ErrOutsideRoot)) return Fail(Errorf("拒绝存储路径 %q: %w", stored, ErrOutsideDataDir));
  return Fail(Errorf("解析存储路径 %q: %w", stored, got.error()));
}

}  // namespace tavik::db
