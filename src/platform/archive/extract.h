// Checked extraction of an archive into a directory, written by
// member_writer.h's WriteMembers.
//
//   ExtractOptions opt{.limits = {.max_members = 10000}};
//   opt.want = [](std::string_view name) { return name.starts_with("bin/"); };
//   if (auto r = Extract(file, Format::kTarGzip, dir, opt, ctx); !r) ...
//
// Every name is checked before anything is written for it: no absolute
// names, no ".." anywhere, nothing written through a symbolic link (every
// directory on the way is opened without following links), symbolic links
// only when allowed, no hard links or special files (tar type '7'
// included), and only wanted members written. Once all is written, every
// symbolic link must resolve, through whatever links it passes, to
// something that exists inside the directory (openat2 with
// RESOLVE_BENEATH); when that fails, or the extraction fails earlier, the
// links it made are removed again. A failure can leave the other members
// written so far, though never a part-written file; extract into a fresh
// working directory and publish it when this succeeds.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/archive/archive.h"
#include "platform/archive/member_writer.h"

namespace tavik::archive {

struct ExtractOptions {
  Limits limits;
  // Called with each member's cleaned name (no "./" prefix, no trailing
  // "/"); false skips it. Unset: every member is wanted.
  std::function<bool(std::string_view name)> want;
  // Write symbolic links that lead to something inside the directory
  // (ErrUnsafePath otherwise); when false any link fails the extraction.
  bool allow_symlinks = false;
};

struct ExtractStats {
  int64_t files = 0;
  int64_t bytes = 0;
};

// Extracts into `dir`, which must exist. Files are created exclusively (a
// member that names an existing file fails) with the member's permission
// bits limited to 0755 plus owner write; directories with 0755.
[[nodiscard]] Result<ExtractStats> Extract(const std::string& file, Format format, const std::string& dir,
                                           const ExtractOptions& options, Context ctx);

}  // namespace tavik::archive
