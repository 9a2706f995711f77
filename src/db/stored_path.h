// Paths the catalogue stores relative to a folder's data directory ".tavik"
// (shot grid images, source files) are read from a file inside the watched
// folder, which anyone who can write there can craft: "../../etc/passwd", an
// absolute path, or a symbolic link inside ".tavik" that points out of it.
// ResolveStoredPath is the one way to turn such a text into a path to open.
//
//   auto grid = db::ResolveStoredPath(folder, shot.GridImage);
//   if (!grid) return Fail(grid.error());   // Is(err, db::ErrOutsideDataDir)
//   auto bytes = ReadFile(*grid);
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::db {

// A stored path that does not stay below the folder's ".tavik" directory.
inline const Error ErrOutsideDataDir = Error::Sentinel("db: 路径不在索引数据目录内");

// The absolute path, with every symbolic link resolved, of `stored` taken
// relative to `folder`/.tavik. Fails with ErrOutsideDataDir (wrapped, with
// the stored text) when `stored` is empty, absolute, holds a NUL byte, names
// the data directory itself, or leads out of it, lexically or through a
// link; a dangling link on the way is refused too. Components that do not exist yet are taken as they are written, so a
// file about to be created resolves too. Any other failure examining the
// path (no permission) is given back wrapped.
//
// The answer holds at the moment of the call; a link planted afterwards in
// a component is not seen. Open the result at once.
[[nodiscard]] Result<std::string> ResolveStoredPath(std::string_view folder,
                                                    std::string_view stored);

}  // namespace tavik::db
