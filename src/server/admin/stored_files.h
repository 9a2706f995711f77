// Files the video and asset endpoints open from a folder's ".tavik": their
// names come from catalogue rows and source files, which a folder may bring
// along prepared, so each is resolved inside the data directory and must be
// a regular file once links are followed. A named pipe in a file's place
// would otherwise hold the request thread in its open or read for good.
//
//   auto file = OpenStoredFile(folder, source.Path);
//   if (!file) return http::WriteError(w, kNotFound, 404);   // refused or missing alike
//   http::ServeContent(w, r, file->path, file->content->modified(), *file->content);
//
// Thread-safe (no state).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http/file_server.h"

namespace tavik::server {

struct StoredFile {
  std::string path;  // resolved, links followed
  std::unique_ptr<http::FileContent> content;
};

// `stored` relative to `folder`/.tavik, resolved through
// db::ResolveStoredPath and opened without waiting on a pipe. Fails for a
// refused path, a missing file, a directory and anything not a regular file.
[[nodiscard]] Result<StoredFile> OpenStoredFile(std::string_view folder, std::string_view stored);

// The whole of such a file, refused above `max_bytes`.
[[nodiscard]] Result<std::string> ReadStoredFile(std::string_view folder, std::string_view stored,
                                                 int64_t max_bytes);

// True when `stored` names a regular file inside `folder`/.tavik.
[[nodiscard]] bool StoredFileExists(std::string_view folder, std::string_view stored);

}  // namespace tavik::server
