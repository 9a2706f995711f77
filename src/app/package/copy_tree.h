// Copying and walking the trees the packaging ships (the offline asset
// bundle), refusing anything but directories and regular files.
//
//   if (auto r = copyTree(bundle, app + "/Contents/Resources/bundled"); !r) ...
//
// Walk order: the source itself first, then the names of each directory
// sorted byte-wise, each directory's contents right after it. Symbolic links
// are never followed. Thread-compatible.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavik::package {

// The refusal of a symbolic link, device, FIFO or socket.
[[nodiscard]] Error specialFileError(const std::string& path);

// Called for every entry in walk order with its path, its path relative to
// the root ("." for the root itself) and its lstat. An error ends the walk
// and is its result; so is a walk error (an unreadable directory, a missing
// root).
using WalkFunc = std::function<Result<void>(const std::string& path, const std::string& rel, const struct stat& st)>;
[[nodiscard]] Result<void> walkTree(const std::string& root, const WalkFunc& fn);

// Directories made 0755, regular files created with the source's
// permission bits; anything else fails with "不允许符号链接/特殊文件: %s"
// naming the source path.
[[nodiscard]] Result<void> copyTree(const std::string& src, const std::string& dst);

// Copies what `in` holds to `out` (a new, empty file), both opened by the
// caller; `src` and `dst` name them in errors. The holes of a sparse source
// stay holes: a model file that is mostly unwritten is not written out in
// full at every copy. A source whose holes cannot be found is copied whole.
[[nodiscard]] Result<void> copyFileContents(int in, int out, const std::string& src, const std::string& dst);

// The first error present, else none.
[[nodiscard]] std::optional<Error> firstErr(std::initializer_list<std::optional<Error>> errs);

}  // namespace tavik::package
