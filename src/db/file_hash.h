// Content hashing: a video's identity is the SHA-256 of its file's bytes,
// taken from one stable state of the file. A file that is written, touched,
// replaced or deleted while it is read gives errFileChanged instead of a hash.
//
// Thread-safe: no shared state; many files may be hashed at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavik::db {

inline const Error errFileChanged = Error::Sentinel("文件已变化，请等待文件写入完成后重试");

// True when `err` is, or wraps, errFileChanged.
inline bool IsFileChanged(const Error& err) { return Is(err, errFileChanged); }

// What the operating system reports for a file. `valid` is set only when the
// fields come from a real stat call.
struct FileStatus {
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  mode_t mode = 0;
};

struct HashedFile {
  std::string hash;  // 64 lowercase hexadecimal characters
  FileStatus status;  // taken when the file was opened
};

// Points where tests change the file under the hasher. Each is called, when
// set, after every read with the running byte count.
struct HashHooksForTesting {
  std::function<void(int64_t total)> after_read;
};

// The content hash of the regular file at `path`.
[[nodiscard]] Result<std::string> HashFile(const Context& ctx, const std::string& path);

// HashFile with the file status taken when the file was opened.
[[nodiscard]] Result<HashedFile> hashFile(const Context& ctx, const std::string& path,
                                          const HashHooksForTesting* hooks = nullptr);

// Same device, inode, size, modification instant and mode, both real.
bool sameFileSnapshot(const FileStatus& a, const FileStatus& b);

// Whether `path` (links followed) still names the file seen in `earlier`.
[[nodiscard]] Result<void> checkFileSnapshot(const std::string& path, const FileStatus& earlier);

}  // namespace tavik::db
