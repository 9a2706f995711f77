// Unpacking a model's tar.gz release archive into a staging directory of our
// own, every member checked before anything is written for it.
//
//   if (auto r = ExtractTarGz(archive, staging, limits, ctx); !r) return r;
//
// Members are taken one after the other, in this order of checks: the count
// ("压缩包成员过多" past `max_members`), the Context, the name (a leading
// "./" and a trailing "/" dropped; "" and "." skipped; SafeRelative or
// "压缩包内不安全的路径 %q"), the type (regular files and directories only,
// else "压缩包内不允许链接与特殊成员: %s"), the size ("压缩包解压后超过大小上限"
// past `max_member_size`, or when the sum of sizes passes `max_unpacked`).
// Directory members create nothing; a file is created exclusively (0644,
// its parents 0755) and gets exactly its declared size, else "压缩包成员 %s
// 不完整或超限". After the last member the rest of the decompressed stream is
// read and counted: more than `max_stream` decompressed bytes in all fail
// with "压缩包解压后超过大小上限" (a member cut off by that limit earlier fails
// as a truncated archive). A gzip header that cannot be read fails
// with "打开 gzip: %w"; other errors of the reader come back unchanged. A
// failure may leave members written so far (never a part-written one): the
// caller's staging directory goes with them.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "modelinstall/limits.h"

namespace tavik::modelinstall {

// False for "", a name beginning with "/" or a backslash, and a name with an
// empty, "." or ".." part between its slashes. A backslash later in a name
// is an ordinary character.
[[nodiscard]] bool SafeRelative(std::string_view name);

// Unpacks the gzip-compressed tar archive `archive` into `dir`, an existing
// directory of our own that holds nothing the archive may name (the
// archive's own file excepted: a member of that name fails as existing).
[[nodiscard]] Result<void> ExtractTarGz(const std::string& archive, const std::string& dir,
                                        const Limits& limits, const Context& ctx);

}  // namespace tavik::modelinstall
