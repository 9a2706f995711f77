// The one file a package target writes, given its name only once whole: the
// bytes go to a temporary file beside it, reach the disk, and are renamed
// over the output, so a build that fails leaves whatever was at the output
// byte for byte as it was and no partial package under its name. Where the
// output's folder takes no new names, the temporary file goes under TMPDIR
// and, once whole, is copied into the output; where the rename cannot
// replace the output (a bind-mounted file), the finished file is copied
// into it too. Such a copy first reserves the new length on the disk, so
// one without room for it keeps the old package whole. What no rename can
// stand for (a pipe, a device, a link in /proc such as /dev/stdout) is
// written as it is, created or truncated.
//
//   auto r = writeOutputFile("dist/t.deb", 0666, OutputReplace::kThrough,
//                            [&](const archive::WriteSink& w) { return w(bytes); });
//
// The temporary file and staging folder are scratch (scratch.h): a signal
// that stops the build takes them with it. Thread-compatible.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "app/package/scratch.h"
#include "base/error.h"
#include "platform/archive/writer.h"

namespace tavik::package {

// What becomes of the entry at the output's name when it leads to a
// regular file or to nothing; whatever else it leads to (a pipe, a device,
// a directory) is opened as it is, never replaced.
enum class OutputReplace {
  // The file is written where open(2) with O_CREAT | O_TRUNC would write
  // it: at the end of a link (one that leads nowhere yet too), the link
  // itself staying; an existing file's permission bits carry over.
  kThrough,
  // The new file takes the place of whatever is at the name, a link too.
  kEntry,
};

// Writes the output through `write`, whose sink's errors name `output`. A
// new file gets `mode` less the umask. On failure only the temporary file
// goes. A kEntry output that is a link, or a file with other hard links, in
// a folder that takes no new names fails before `write` runs: nothing could
// take its place without changing what the other name holds.
[[nodiscard]] Result<void> writeOutputFile(const std::string& output, mode_t mode, OutputReplace how,
                                           const std::function<Result<void>(const archive::WriteSink&)>& write);

// A hidden folder of the build's own beside the name the output's file
// takes ("." + its name + ".tmp-XXXXXX"), for a tool that makes the file
// itself; it goes when the object does. Where the output's folder takes no
// new names, a folder under TMPDIR instead (a kEntry output that is a link
// or hard-linked file there fails, as for writeOutputFile). Owns nothing when the tool had
// better write the output itself: what is there is not a regular file.
[[nodiscard]] Result<ScratchPath> makeStagingFolder(const std::string& output, OutputReplace how);

// Puts the finished file `made`, in a staging folder, at `output`: renamed
// over it, or where the rename cannot replace what is there, its bytes
// copied into the output as it is (for kEntry, never through a link or
// into a file other names share).
[[nodiscard]] Result<void> placeOutputFile(const std::string& made, const std::string& output, OutputReplace how);

namespace internal {
// "<dir>/<prefix><name><suffix>" with the name cut, at a character's
// boundary, so the last component stays within NAME_MAX bytes.
[[nodiscard]] std::string besideName(const std::string& path, std::string_view prefix, std::string_view suffix);
}  // namespace internal

}  // namespace tavik::package
