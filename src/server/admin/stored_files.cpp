#include "server/admin/stored_files.h"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "base/format.h"
#include "db/stored_path.h"

namespace tavik::server {

Result<StoredFile> OpenStoredFile(std::string_view folder, std::string_view stored) {
  Result<std::string> path = db::ResolveStoredPath(folder, stored);
  if (!path) return Fail(path.error());
  auto content = http::FileContent::Open(*path);
  if (!content) return Fail(content.error());
  return StoredFile{std::move(*path), std::move(*content)};
}

// Read through the FileContent OpenStoredFile serves from, not through
// ReadRegularFile: the source endpoint shows the failure's text, and this
// way a directory reads "is a directory" and a pipe or socket the file
// server's ErrNotRegularFile, as when the same file is downloaded.
// ReadRegularFile tells neither apart in its refusal, and a socket fails
// its open with ENXIO.
Result<std::string> ReadStoredFile(std::string_view folder, std::string_view stored, int64_t max_bytes) {
  Result<StoredFile> file = OpenStoredFile(folder, stored);
  if (!file) return Fail(file.error());
  http::FileContent& c = *file->content;
  if (c.size() > max_bytes) return Fail(Sprintf("%s: 文件过大（%d 字节）", file->path, c.size()));
  std::string data;
  data.reserve(static_cast<size_t>(c.size()));
  std::array<char, 65536> buf{};
  for (int64_t at = 0;;) {
    Result<size_t> n = c.ReadAt(at, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    data.append(buf.data(), *n);
    at += static_cast<int64_t>(*n);
    if (at > max_bytes) return Fail(Sprintf("%s: 文件过大", file->path));
  }
  return data;
}

bool StoredFileExists(std::string_view folder, std::string_view stored) {
  Result<std::string> path = db::ResolveStoredPath(folder, stored);
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tavik::server
