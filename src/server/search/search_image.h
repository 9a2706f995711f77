// The query picture of a search by image: a file named by the client, or
// bytes it sent, written to a temporary file that lives as long as the
// request needs it.
//
//   Result<QueryImage> image = ResolveQueryImage(args.ImagePath, args.ImageBase64);
//   if (!image) return Fail(image.error());
//   engine.EmbedImages({image->path}, ctx);   // the temporary file goes with `image`
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/temp_dir.h"

namespace tavik::server {

// The largest query picture, file or decoded bytes.
inline constexpr int64_t kMaxQueryImageBytes = int64_t{10} << 20;

struct QueryImage {
  std::string path;  // a readable picture file
  TempFile owned;    // the file made from Base64 bytes, removed with it; empty for a named file
};

// Exactly one of the two inputs (both trimmed first). A path must end in
// .jpg, .jpeg, .png or .webp (any case; refused before the file is
// touched) and name a regular file of at most 10 MiB, which is used where
// it is. Base64 (padded, else unpadded) must decode to at most 10 MiB of a
// PNG, JPEG or WebP picture, which goes to a temporary "tavik-query-…".
// Failures: "image_path 与 image_base64 只能二选一", "image_path 与
// image_base64 必填其一", "不支持的图片类型（仅 jpg/png/webp）", "查询图片不可读:
// %w", "查询图片超过 10MB 上限", "image_base64 解码失败: %w", "不支持的图片类型（%s，
// 仅 jpg/png/webp）" with the sniffed type, or the temporary file's own error.
[[nodiscard]] Result<QueryImage> ResolveQueryImage(std::string_view image_path,
                                                   std::string_view image_base64);

namespace internal {
// The extension of `path` from its last "." when no "/" follows, lowered;
// "" when there is none.
[[nodiscard]] std::string LowerExtension(std::string_view path);
}  // namespace internal

}  // namespace tavik::server
