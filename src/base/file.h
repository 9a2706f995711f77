// Whole-file reads and atomic writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

// Reads the whole file. Errors read as Go's ("open /x: no such file or
// directory") and keep the OS code.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// The detail of a ReadRegularFile error that is a refusal rather than a
// failure of the system; callers word each reason in their own messages.
struct RegularFileRefusal final : ErrorDetail {
  enum class Reason {
    kNotRegular,  // a directory, a named pipe, a device, ...
    kTooLarge,    // more than max_bytes
  };
  RegularFileRefusal(Reason r, int64_t s, bool g) : reason(r), size(s), grew(g) {}
  Reason reason;
  // kTooLarge: the size fstat gave, or max_bytes + 1 when the file grew past
  // the limit while it was read (`grew`).
  int64_t size;
  bool grew;
};

struct RegularReadOptions {
  // A link as the last component fails to open (ELOOP) instead of being
  // followed.
  bool no_follow = false;
};

// The whole content of the regular file at `path`, at most `max_bytes`. The
// open never blocks, so a named pipe planted in the file's place cannot hold
// the reader, and the type is checked on the opened file, so nothing can be
// swapped in between. A file larger than `max_bytes` by fstat is refused
// unread; one that grows past it while read is refused after max_bytes + 1
// bytes. Refusals carry a RegularFileRefusal (As<RegularFileRefusal>); a
// failed open, fstat or read is the system's error naming the path ("open
// /x: no such file or directory"), so IsNotExist still tells a missing file.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes,
                                                  RegularReadOptions options = {});

// Writes `data` to a temporary sibling ("<path>.tmp-<random>"), fsyncs it,
// sets `mode`, renames it over `path` and fsyncs the directory. On any
// failure the temporary file is removed and `path` is left as it was.
[[nodiscard]] Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                                           mode_t mode = 0644);

// The permission bits WriteFileAtomicBy gives the new file.
struct AtomicFileMode {
  mode_t bits = 0644;
  // Less the process umask, as open(2) gives them to a file it creates;
  // otherwise exactly `bits`.
  bool less_umask = false;
};

// WriteFileAtomic for content too large to hold whole: `write` puts the
// bytes into the temporary file through its descriptor (the file's name is
// given for messages). Its failure fails the call, with the same cleanup.
[[nodiscard]] Result<void> WriteFileAtomicBy(const std::string& path, AtomicFileMode mode,
                                             const std::function<Result<void>(int fd, const std::string& tmp)>& write);

// Renames `from` over `to` (on one file system) and makes the rename
// durable by flushing `to`'s directory.
[[nodiscard]] Result<void> RenameDurably(const std::string& from, const std::string& to);

// Plain (non-atomic) write, creating or truncating with `mode`.
[[nodiscard]] Result<void> WriteFile(const std::string& path, std::string_view data,
                                     mode_t mode = 0644);

// Writes all of `data` to `fd`, retrying short writes and EINTR; errors name
// `path`.
[[nodiscard]] Result<void> WriteAll(int fd, std::string_view data, const std::string& path);

// mkdir -p with `mode` for the directories it creates.
[[nodiscard]] Result<void> MakeDirs(const std::string& path, mode_t mode = 0755);

// mkdir -p of `path`, which lies at or below the existing directory `root`,
// that never makes `root` or anything above it: a missing `root` fails with
// its not-exist error (IsNotExist), also when it goes while this runs. For
// work inside a folder that may vanish (deleted, its disk unplugged), which
// must not bring the folder back as an empty shell.
[[nodiscard]] Result<void> MakeDirsBelow(const std::string& root, const std::string& path, mode_t mode = 0755);

// Puts the directory `fresh` in the place of `target` (both on one file
// system) and what was at `target` (a directory, a file or a link, never
// followed) at `fresh`; nothing is at `fresh` afterwards when nothing was at
// `target`. Where the file system swaps two names in one step (renameat2
// with RENAME_EXCHANGE), `target` is never missing; where it cannot (FAT,
// exFAT, NFS, ...), the old entry goes to "<fresh>.old" first and for a
// moment nothing is at `target`. On a failure everything is where it was,
// except that the old entry may be left at "<fresh>.old" or at `fresh`
// when the move that would have put it back fails too.
[[nodiscard]] Result<void> ExchangeInto(const std::string& fresh, const std::string& target);

namespace internal {
// ExchangeInto as on a file system without the one-step swap. For tests.
[[nodiscard]] Result<void> ExchangeByRenames(const std::string& fresh, const std::string& target);
}  // namespace internal

// Removes a file or a whole tree; a missing path is not an error. Links
// inside the tree are removed, never followed.
[[nodiscard]] Result<void> RemoveAll(const std::string& path);

// Whether `path` leads to something, following links: a dangling link is not
// there. Any failure to look (permissions, a too-long name) reads as absent,
// and so does a path holding a NUL byte, which the system would cut short.
[[nodiscard]] bool PathExists(const std::string& path);

// Whether there is an entry at `path` itself, a dangling link too.
[[nodiscard]] bool EntryExists(const std::string& path);

// Whether `path` leads (following links) to something other than a directory.
[[nodiscard]] bool ExistsNotDir(const std::string& path);

// Whether `path` leads (following links) to a directory.
[[nodiscard]] bool IsDirectory(const std::string& path);

}  // namespace tavik
