// The folder scan: which video files lie under a folder, with their size and
// modification time, and the one list of extensions that makes a file a
// video file for the scan, the watcher and single-file indexing alike.
//
//   auto files = scan::Walk("/Users/me/Movies");
//   if (!files) return Fail(files.error());      // no partial list, ever
//   for (const scan::File& f : *files) ...       // walk order, absolute paths
//
// Safe to call from any thread; nothing is kept between calls. Walk lists
// directories and reads files on up to three threads of its own besides the
// caller's, all ended before it returns.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::scan {

inline constexpr std::array<std::string_view, 6> VideoExts = {".mp4", ".mov",  ".mkv",
                                                              ".avi", ".webm", ".m4v"};

// The extension of the path's last element, from its last "." on, lower-cased
// by each character's Unicode simple mapping; "" when the element has no dot.
[[nodiscard]] std::string LowerExt(std::string_view path);

// True when LowerExt(path) is one of VideoExts.
[[nodiscard]] bool IsVideoPath(std::string_view path);

struct File {
  std::string Path;       // the cleaned absolute root joined with the names below it
  int64_t Size = 0;       // bytes; a symbolic link's own size
  int64_t MtimeUnix = 0;  // whole seconds since the Unix epoch, fraction dropped

  bool operator==(const File&) const = default;
};

// Every video file below `folder`, depth first in pre-order: each directory's
// entries in ascending byte order of their names, a subdirectory's contents
// at the place of its own name. Names beginning with "." below the root are
// skipped (files) or not entered (directories). Symbolic links are listed
// when their own name is a video name, with their own size and time, and
// never entered; named pipes, sockets and device nodes are left out. A root
// that is a file or a symbolic link gives an empty list.
//
// Errors, "扫描 <absolute root>: <cause>": the root cannot be examined or
// listed, or a listed entry keeps vanishing before it can be read (the walk
// starts again from the root twice first). A relative folder that cannot be
// made absolute gives "解析目录 <folder>: <cause>". Unreadable
// subdirectories are left out silently.
[[nodiscard]] Result<std::vector<File>> Walk(std::string_view folder);

// Points where tests change the tree under a running walk. Each is called,
// when set, with the absolute path the walk is about to examine.
struct WalkHooksForTesting {
  std::function<void(const std::string& path)> before_lstat;     // a video file
  std::function<void(const std::string& path)> before_open_dir;  // a subdirectory
};

[[nodiscard]] Result<std::vector<File>> WalkForTesting(std::string_view folder,
                                                       const WalkHooksForTesting& hooks);

}  // namespace tavik::scan
