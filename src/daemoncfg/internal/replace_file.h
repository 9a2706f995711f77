// Whole-file replacement of files that hold secrets. Not for other components.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::daemoncfg::internal {

// The steps of ReplaceFile, for injected failures.
enum class ReplaceStep { kRemoveStale, kCreate, kWrite, kSync, kClose, kRename };

// Gives the errno with which a step is to fail, or 0 to let it run.
using FaultForTesting = std::function<int(ReplaceStep)>;

// Replaces `path` by `data`, readable by the owner only (0600):
//   1. removes "<path>.tmp" (a stale file, or a link planted there);
//   2. creates it with O_CREAT|O_EXCL|O_NOFOLLOW at 0600, so nothing that
//      appears in between is followed or reused;
//   3. writes, fsyncs and closes it; 4. renames it over `path`;
//   5. fsyncs the directory.
// The first failure is returned (Go's "open /x.tmp: permission denied" form,
// never the data), `path` is then as it was and the temporary file is
// removed. A crash before the rename leaves at most the temporary file, which
// the next call replaces. The directory must exist.
[[nodiscard]] Result<void> ReplaceFile(const std::string& path, std::string_view data,
                                       const FaultForTesting& fault = nullptr);

}  // namespace tavik::daemoncfg::internal
