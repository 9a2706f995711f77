// Paths taken relative to a root directory from text that someone else
// wrote (a catalogue row, a platform's asset id): "../../etc/passwd", an
// absolute path, or a symbolic link below the root that points out of it.
// ResolveWithin is the one way to turn such a text into a path to open or
// create.
//
//   auto dest = ResolveWithin(folder, "meta/acct/clip.mp4");
//   if (!dest && Is(dest.error(), ErrOutsideRoot)) ...   // refuse, say why in the caller's words
//   WriteFile(*dest, bytes);
//
// Thread-safe (no state).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

// A relative path that does not stay strictly below its root.
inline const Error ErrOutsideRoot = Error::Sentinel("路径不在根目录内");

// The absolute path, with every symbolic link resolved, of `rel` taken
// relative to `root` (which must exist; it may itself be a link). Fails with
// ErrOutsideRoot itself when `rel` is empty, absolute, holds a NUL byte,
// names the root itself, or leads out of it, lexically or through a link; a
// dangling link on the way is refused too. Components that do not exist yet
// are taken as they are written, so a file about to be created resolves.
// Any other failure examining the path (no permission, a missing root) is
// given back as the system reported it.
//
// The answer holds at the moment of the call; a link planted afterwards in
// a component is not seen. Open or create the result at once.
[[nodiscard]] Result<std::string> ResolveWithin(std::string_view root, std::string_view rel);

}  // namespace tavik
