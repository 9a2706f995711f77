// Unpacking release archives into a directory, and publishing a prepared
// directory in place of the old one. Internal to the doctor component.
//
// Release archives hold everything under one top directory, which is
// dropped (stripTopDir). Names that would leave the directory are skipped,
// never written, and every file is created beneath the target by
// platform/archive's member writer, through directories opened one at a
// time without following a symbolic link, so nothing already in the target
// can redirect a write. Links and special members are never created, and
// a file whose copy fails is removed rather than left part-written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "doctor/download.h"
#include "platform/archive/archive.h"

namespace tavik::doctor::internal {

// What one archive may unpack. A hostile archive must not fill the disk:
// these bound the members written (and, for zip, all its entries).
struct UnpackLimits {
  int64_t max_entries = 4096;                      // zip: every entry; tar: members written
  int64_t max_member_size = int64_t{2} << 30;      // declared size of one member written
  int64_t max_total_size = int64_t{8} << 30;       // sum of the declared sizes written
};

// The member's name below the archive's top directory: one leading "./"
// removed, then refused (nothing) when it starts with "/", holds ".."
// anywhere (also inside a name such as "a..b"), has no "/" (a top-level
// entry), or when the rest after the first "/" is empty or has an empty or
// "." element (one trailing "/" of a directory entry aside). The trailing
// "/" stays in the result.
[[nodiscard]] std::optional<std::string> stripTopDir(std::string_view name);

// Every member of `reader` that stripTopDir keeps and `filter` accepts,
// written at its `rel` beneath `dir` by platform/archive's member writer
// (`dir` and the parent directories made when missing) and logged
// "  ✓ <rel>". A regular file is created or truncated with the member's
// permission bits (masked to 0777): "写出 %s: %w" when it cannot be,
// "写入 %s: %w" when its content cannot be copied; a directory is made with
// its bits (and always owner rwx); anything else (links, devices) writes
// nothing and is no error. Reader failures come back as "读取 tar 流: %w";
// more members written or more bytes declared than `limits` allow fail with
// "压缩包成员过多" and "压缩包解压后超过大小上限".
[[nodiscard]] Result<void> extractTarMembers(archive::Reader& reader, const std::string& dir,
                                             const MemberFilter& filter, const Logf& logf,
                                             const UnpackLimits& limits = {});

// Writes the content `read` yields to `rel` beneath `dir` (made when
// missing, with the parents of `rel`), created or truncated with mode
// 0755: "写出 %s: %w", "写入 %s: %w", and "压缩包成员 %s
// 不完整: %d/%d" (path, bytes copied, `declared`) when the content is shorter
// or longer than declared (at most declared + 1 bytes are copied). A file
// that fails any of these is removed, not left part-written.
[[nodiscard]] Result<void> writeMember(const archive::ReadFunc& read, const std::string& dir,
                                       const std::string& rel, int64_t declared);

// Unpacks a zip file as extractTarMembers does a tar, every kept member
// with mode 0755. All checks run before anything is written: "打开 zip: %w"
// when it cannot be opened or read, "压缩包成员过多" for more than
// `max_entries` entries (directories included), "压缩包解压后超过大小上限"
// when a member to be written declares more than `max_member_size` or
// those to be written more than `max_total_size` together.
[[nodiscard]] Result<void> extractZipFile(const std::string& zip_path, const std::string& dir,
                                          const MemberFilter& filter, const Logf& logf,
                                          const UnpackLimits& limits = {});

// A zip unpacked flat: each file whose base name `keep` accepts is written
// under that base name at the top of `dir` (created or truncated, mode
// 0755) by writeMember and logged "  ✓ <base>"; directories are skipped.
// Same limits and open errors as extractZipFile.
[[nodiscard]] Result<void> extractFlatZipFile(const std::string& zip_path, const std::string& dir,
                                              const MemberFilter& keep, const Logf& logf,
                                              const UnpackLimits& limits = {});

// Puts the prepared directory `staged` in place of `final`: an existing
// `final` is first moved into `staged` as "previous", then `staged` is
// renamed to `final`, and the old copy is removed from inside it. When the
// second rename fails the old copy is moved back, so `final` is either the
// old or the new directory, never missing or half-written. When there is
// an old copy, `staged` must not hold a "previous" of its own (it would be
// taken for the old copy); onto a missing `final` it is published as it
// is. Not safe against a concurrent publication to the same `final`.
[[nodiscard]] Result<void> publishDir(const std::string& staged, const std::string& final_dir);

}  // namespace tavik::doctor::internal
