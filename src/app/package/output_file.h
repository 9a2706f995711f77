// The one file a package target writes, given its name only once whole: the
// bytes go to a temporary file beside it, reach the disk, and are renamed
// over the output, so a build that fails leaves whatever was at the output
// byte for byte as it was and no partial package under its name.
//
//   auto r = writeOutputFile("dist/t.deb", 0666, OutputReplace::kThrough,
//                            [&](const archive::WriteSink& w) { return w(bytes); });
//
// Thread-compatible: no shared state.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/archive/writer.h"

namespace tavik::package {

// What becomes of the entry at the output's name.
enum class OutputReplace {
  // The file is written where open(2) with O_CREAT | O_TRUNC would write
  // it: at the end of a link (one that leads nowhere yet too), the link
  // itself staying; an existing file's permission bits carry over; a
  // device, pipe or directory there is opened as it is, not replaced.
  kThrough,
  // The new file takes the place of whatever is at the name, a link too.
  kEntry,
};

// Writes the output through `write`, whose sink's errors name `output`. A
// new file gets `mode` less the umask. On failure only the temporary file
// goes.
[[nodiscard]] Result<void> writeOutputFile(const std::string& output, mode_t mode, OutputReplace how,
                                           const std::function<Result<void>(const archive::WriteSink&)>& write);

}  // namespace tavik::package
