// Writers for the archives the packaging builds: tar, gzip and zip, byte for
// byte as the package formats want them. Our own rather than libarchive's,
// which adds records (pax headers, timestamps, extra fields) that these
// formats must not carry.
//
//   std::string bytes;
//   archive::TarWriter tar(archive::StringSink(bytes));
//   tar.Add({.name = "usr", .mode = 0755, .dir = true, .mtime = now});
//   tar.Add({.name = "usr/x", .mode = 0644, .size = body.size(), .mtime = now});
//   tar.Write(body);
//   tar.Close();
//
//   archive::ZipWriter zip(archive::FdSink(fd, path));
//   zip.Create("tavik.exe", 0755);   // then Write() the contents in pieces
//   zip.Close();                     // the central directory
//
// Every writer passes its output to a sink as it goes; none holds an entry's
// contents whole. The first error is sticky: every later call returns it. A
// writer is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::archive {

// Where a writer's bytes go.
using WriteSink = std::function<Result<void>(std::string_view data)>;

// Appends to `out`, which must outlive the sink.
WriteSink StringSink(std::string& out);
// Writes all of every piece to `fd` (short writes and EINTR retried); errors
// name `path`.
WriteSink FdSink(int fd, std::string path);

struct TarEntry {
  std::string name;  // stored as given
  uint32_t mode = 0644;
  int64_t size = 0;  // bytes that follow through Write; 0 for a directory
  bool dir = false;
  int64_t mtime = 0;  // Unix seconds
};

// A tar stream of ustar headers: owner and group 0 with empty names, a
// directory as type '5' with no content, whole-second times and no pax
// extended headers (dpkg refuses them). A name over 100 bytes gets a GNU
// long-name record first, as GNU tar and dpkg-deb write it.
class TarWriter {
 public:
  explicit TarWriter(WriteSink out);

  // Starts an entry; the previous one must have received all its bytes.
  [[nodiscard]] Result<void> Add(const TarEntry& entry);
  // Contents of the current entry; more than its size is refused.
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Pads the last entry and writes the two closing zero blocks.
  [[nodiscard]] Result<void> Close();

 private:
  Result<void> Emit(std::string_view data);
  Result<void> FinishEntry();
  Result<void> Header(std::string_view name, uint32_t mode, int64_t size, char type, int64_t mtime,
                      bool gnu);

  WriteSink out_;
  int64_t left_ = 0;     // bytes the current entry still expects
  int64_t written_ = 0;  // of the current entry, for its padding
  bool closed_ = false;
  std::optional<Error> err_;
};

// gzip at zlib's default level with an empty header: no name, time 0.
class GzipWriter {
 public:
  explicit GzipWriter(WriteSink out);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  [[nodiscard]] Result<void> Write(std::string_view data);
  // Flushes the stream's end and its trailer.
  [[nodiscard]] Result<void> Close();

 private:
  struct State;
  Result<void> Deflate(std::string_view data, bool finish);

  WriteSink out_;
  std::unique_ptr<State> state_;
  bool closed_ = false;
  std::optional<Error> err_;
};

// `data` as one gzip stream (GzipWriter's form).
[[nodiscard]] Result<std::string> GzipBytes(std::string_view data);

// A zip archive of Deflate entries made by Unix: each entry's external
// attributes are (S_IFREG | mode) << 16, so listings show "-rwxr-xr-x"; DOS
// date and time 0; sizes and CRC in a data descriptor after the contents, so
// nothing is held back. Names are stored as given (callers repair UTF-8
// first); names that are valid non-ASCII UTF-8 get the UTF-8 flag. No
// directory entries. Entries and the archive stay below 4 GiB (no zip64).
class ZipWriter {
 public:
  explicit ZipWriter(WriteSink out);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the previous entry and starts a new one.
  [[nodiscard]] Result<void> Create(std::string_view name, uint32_t mode);
  [[nodiscard]] Result<void> Write(std::string_view data);
  // Ends the last entry and writes the central directory.
  [[nodiscard]] Result<void> Close();

 private:
  struct Entry;
  struct State;
  Result<void> Emit(std::string_view data);
  Result<void> EndEntry();

  WriteSink out_;
  std::unique_ptr<State> state_;
  std::optional<Error> err_;
};

}  // namespace tavik::archive
