// Folder resolution: the folder and video arguments of the service's tools
// and endpoints turned into registered folders with their catalogues and
// stores, with one set of checks and error texts for all of them.
//
//   auto sources = ResolveFolders(registry, {"/videos", "~/clips"});
//   auto video = ResolveVideo(registry, "/videos", id);   // never looked for elsewhere
//
// Paths are resolved as config::ResolvePath does (two spellings of one
// folder name one entry). Each call holds the registry's folder lock for
// writing while it resolves and takes no other lock; what it hands out is
// shared with the registry (FolderSource).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "db/db.h"
#include "server/core/folder_registry.h"
#include "server/core/folder_source.h"

namespace tavik::server {

// ResolveFolder's answer.
struct ResolvedFolder {
  std::string folder;  // canonical
  std::shared_ptr<db::DB> db;
};

// ResolveVideo's answer.
struct ResolvedVideo {
  std::string folder;  // canonical
  std::shared_ptr<db::DB> db;
  db::Video video;
};

// The folders named, each once in order of first mention, with their
// stores, opened on first use by the engine the catalogue records. Each
// catalogue is the file now at the folder's path (FolderRegistry::CurrentLocked).
// Failures: "folders 必填且至少包含一个来源目录" (empty list), "folders
// 不能包含空白目录" (an entry of Unicode white space only), "folder 未注册:
// %s（先用 index_folder 注册）" (canonical path), a missing folder's error, a
// catalogue's or store's open error. With `skip_missing` a folder that is
// gone or has lost its catalogue is left out instead.
[[nodiscard]] Result<std::vector<FolderSource>> ResolveFolders(FolderRegistry& registry,
                                                               const std::vector<std::string>& folders,
                                                               bool skip_missing = false);
// The single folder of a per-video operation: "folder 必填且不能为空白",
// else as ResolveFolders.
[[nodiscard]] Result<ResolvedFolder> ResolveFolder(FolderRegistry& registry, std::string_view folder);
// A video of one named folder, never looked for in another. The id is
// checked first: "video_id 必须为 64 位小写十六进制 SHA-256 字符串"; then the
// folder as ResolveFolder; then "目录 %s 的索引中没有 video_id=%s 对应的视频（…）"
// when the catalogue has no such video, "目录 %s 中无法获取 video_id=%s: %w"
// for any other read failure.
// resolveVideo
[[nodiscard]] Result<ResolvedVideo> ResolveVideo(FolderRegistry& registry, std::string_view folder,
                                                 std::string_view video_id);

}  // namespace tavik::server
