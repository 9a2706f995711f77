// Serving files and in-memory content with byte ranges and conditional
// requests (RFC 9110): Range with 206 (one range) or multipart/byteranges
// (several), 416 for a range that does not overlap the content; If-Match,
// If-Unmodified-Since (412); If-None-Match and If-Modified-Since (304);
// If-Range; Last-Modified; Accept-Ranges; the content type from the name's
// extension, else sniffed from the first bytes.
//
//   http::ServeFile(w, r, "/videos/a.mp4");        // 404 when missing
//   router.Handle("GET /static/", http::FileServer("/srv/www", "/static/"));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/owned_fd.h"
#include "platform/http/http_date.h"
#include "platform/http/response.h"

namespace tavik::http {

// A path names something other than a regular file or a directory.
inline const Error ErrNotRegularFile = Error::Sentinel("http: not a regular file");

// Bytes that can be read at any offset.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t size() const = 0;
  // Up to out.size() bytes from `offset`; 0 at the end.
  [[nodiscard]] virtual Result<size_t> ReadAt(int64_t offset, std::span<char> out) = 0;
};

class StringContent final : public Content {
 public:
  // `data` must outlive the StringContent.
  explicit StringContent(std::string_view data) : data_(data) {}
  int64_t size() const override { return static_cast<int64_t>(data_.size()); }
  [[nodiscard]] Result<size_t> ReadAt(int64_t offset, std::span<char> out) override;

 private:
  std::string_view data_;
};

// An open regular file.
class FileContent final : public Content {
 public:
  // Fails for a missing file (IsNotExist), for a directory (EISDIR) and
  // with ErrNotRegularFile for a named pipe, device or socket, without
  // waiting for a pipe's writer.
  [[nodiscard]] static Result<std::unique_ptr<FileContent>> Open(const std::string& path);
  ~FileContent() override;
  int64_t size() const override { return size_; }
  SysSeconds modified() const { return modified_; }
  [[nodiscard]] Result<size_t> ReadAt(int64_t offset, std::span<char> out) override;

 private:
  FileContent(int fd, int64_t size, SysSeconds modified, std::string path)
      : fd_(fd), size_(size), modified_(modified), path_(std::move(path)) {}
  OwnedFd fd_;
  int64_t size_;
  SysSeconds modified_;
  std::string path_;
};

// Serves `content`. `name` gives the content type by its extension; a
// Content-Type already set wins. `modified` sets Last-Modified and answers
// date conditions; an ETag the handler set answers tag conditions.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::optional<SysSeconds> modified, Content& content);

// Serves the file at `path`: 404 when it is missing or not a regular file
// (a directory, a named pipe, a device), 403 when it cannot be read.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path);

// Serves the tree below `root` for requests whose path begins with
// `prefix`. A path with a ".." element, a backslash, an encoded "/" or "\"
// or a NUL gets 400; a name that resolves (through links) outside the root
// gets 404; a directory is redirected to its name with "/" and served by
// its index.html (never listed).
Handler FileServer(std::string root, std::string prefix);

}  // namespace tavik::http
