// Byte streams the tar reader is layered on. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tavik::archive::internal {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 only at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A file, checking `ctx` before every read.
[[nodiscard]] Result<std::unique_ptr<ByteSource>> OpenFile(const std::string& path, Context ctx);
// gzip members one after another, as one stream.
[[nodiscard]] std::unique_ptr<ByteSource> Gunzip(std::unique_ptr<ByteSource> in);
// bzip2 streams one after another, as one stream.
[[nodiscard]] std::unique_ptr<ByteSource> Bunzip2(std::unique_ptr<ByteSource> in);

// At most `limit` bytes of `in`; reached() once it stopped because of that.
class LimitedSource : public ByteSource {
 public:
  LimitedSource(std::unique_ptr<ByteSource> in, int64_t limit) : in_(std::move(in)), left_(limit) {}
  Result<size_t> Read(std::span<char> buf) override;
  bool reached() const { return left_ <= 0; }

 private:
  std::unique_ptr<ByteSource> in_;
  int64_t left_;
};

// Reads exactly buf.size() bytes: true when it did, false when the stream
// ended before the first byte, ErrUnexpectedEOF when it ended in between.
[[nodiscard]] Result<bool> ReadFull(ByteSource& in, std::span<char> buf);

}  // namespace tavik::archive::internal
