/*
 * Supplies the byte streams an archive is read from: a plain file, a gzip or bzip2 decompressor
 * wrapped round another source, and a source cut off at a byte limit. Each wrapper owns the source
 * beneath it, so a Read on the outermost one pulls data up through the chain. A Read may return
 * fewer bytes than asked for, and 0 for a non-empty buffer means the end, so the decompressors
 * loop until they have output, an end or an error. ReadFull builds exact-length reads on top of
 * that.
 */
#include "platform/archive/internal/stream.h"

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/owned_fd.h"
#include "platform/archive/archive.h"

namespace tavik::archive::internal {
namespace {

constexpr size_t kBlock = 64 * 1024;

class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::string path, Context ctx) : fd_(fd), path_(std::move(path)), ctx_(std::move(ctx)) {}

  Result<size_t> Read(std::span<char> buf) override {
    // The context is looked at once per call, before reading; a retry after EINTR does not look
    // again.
    if (auto err = ctx_.Err()) return Fail(*err);
    while (true) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return Fail(Error::FromErrno("read", path_, errno));
    }
  }

 private:
  OwnedFd fd_;
  std::string path_;
  Context ctx_;
};

// Compressed input buffered for a decompressor.
class InputBuffer {
 public:
  explicit InputBuffer(std::unique_ptr<ByteSource> in) : in_(std::move(in)), buf_(kBlock) {}
  // Refills when empty; false at the end of the input.
  Result<bool> Fill() {
    // Unread bytes are handed out before the source is asked for more, so input left over when the
    // output buffer filled up is not lost.
    if (pos_ < len_) return true;
    auto n = in_->Read(buf_);
    if (!n) return Fail(n.error());
    pos_ = 0;
    len_ = *n;
    return len_ > 0;
  }
  // Valid until the next Fill, which overwrites the buffer from its start.
  char* data() { return buf_.data() + pos_; }
  size_t size() const { return len_ - pos_; }
  void Consume(size_t n) { pos_ += n; }

 private:
  std::unique_ptr<ByteSource> in_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

class GzipSource : public ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<ByteSource> in) : in_(std::move(in)) {
    std::memset(&z_, 0, sizeof z_);
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and verify its trailer. A
    // constructor cannot return a Result, so a failed init is kept in ok_ for Read to report.
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<size_t> Read(std::span<char> out) override {
    if (!ok_) return Fail("gzip: out of memory");
    if (out.empty() || done_) return 0;
    while (true) {
      if (member_ended_) {
        // Another member may follow; only the end of the input ends the stream.
        auto more = in_.Fill();
        if (!more) return Fail(more.error());
        if (!*more) {
          done_ = true;
          return 0;
        }
        // Reuses the allocated state for the next member. Trailing bytes that are not a gzip
        // header make inflate fail below.
        inflateReset(&z_);
        member_ended_ = false;
      }
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(ErrUnexpectedEOF);
      z_.next_in = reinterpret_cast<Bytef*>(in_.data());
      z_.avail_in = static_cast<uInt>(in_.size());
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      // avail_out is narrower than size_t: without the cap, a 4 GiB buffer would be cast to 0.
      z_.avail_out = static_cast<uInt>(std::min(out.size(), size_t{1} << 30));
      uInt before_out = z_.avail_out;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // avail_in now holds what inflate left unread: of 1000 bytes offered with 300 left, 700 are
      // consumed and 300 are offered again.
      in_.Consume(in_.size() - z_.avail_in);
      size_t produced = before_out - z_.avail_out;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(Sprintf("gzip: %s", z_.msg ? z_.msg : "invalid data"));
      }
      // A pass can use up header bytes and produce nothing. Returning 0 then would look like the
      // end, so the loop goes round again.
      if (produced > 0) return produced;
    }
  }

 private:
  InputBuffer in_;
  z_stream z_;
  bool ok_ = false;
  // Starts false, so a first member is required: input with no bytes at all gives
  // ErrUnexpectedEOF.
  bool member_ended_ = false;
  bool done_ = false;
};

class Bzip2Source : public ByteSource {
 public:
  explicit Bzip2Source(std::unique_ptr<ByteSource> in) : in_(std::move(in)) {}
  ~Bzip2Source() override { End(); }

  Result<size_t> Read(std::span<char> out) override {
    if (out.empty() || done_) return 0;
    while (true) {
      auto more = in_.Fill();
      if (!more) return Fail(more.error());
      if (!open_) {
        // Between streams: the end of the input is the end; anything else
        // must be another stream.
        if (!*more) {
          done_ = true;
          return 0;
        }
        std::memset(&bz_, 0, sizeof bz_);
        if (BZ2_bzDecompressInit(&bz_, 0, 0) != BZ_OK) return Fail("bzip2: out of memory");
        open_ = true;
      }
      // No input while a stream is open means it was cut short.
      if (!*more) return Fail(ErrUnexpectedEOF);
      bz_.next_in = in_.data();
      bz_.avail_in = static_cast<unsigned>(in_.size());
      bz_.next_out = out.data();
      bz_.avail_out = static_cast<unsigned>(std::min(out.size(), size_t{1} << 30));
      unsigned before_out = bz_.avail_out;
      int rc = BZ2_bzDecompress(&bz_);
      in_.Consume(in_.size() - bz_.avail_in);
      size_t produced = before_out - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        // Clears open_, so the next pass either meets the end of the input or sets up a new
        // stream. Output from this last call is still returned first.
        End();
      } else if (rc == BZ_DATA_ERROR_MAGIC) {
        return Fail("bzip2 data invalid: bad magic value");
      } else if (rc == BZ_DATA_ERROR) {
        return Fail("bzip2 data invalid: corrupt data");
      } else if (rc != BZ_OK) {
        return Fail(Sprintf("bzip2: error %d", rc));
      }
      if (produced > 0) return produced;
    }
  }

 private:
  void End() {
    if (open_) BZ2_bzDecompressEnd(&bz_);
    open_ = false;
  }
  InputBuffer in_;
  bz_stream bz_{};
  bool open_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSource>> OpenFile(const std::string& path, Context ctx) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  return std::unique_ptr<ByteSource>(new FileSource(fd, path, std::move(ctx)));
}

std::unique_ptr<ByteSource> Gunzip(std::unique_ptr<ByteSource> in) {
  return std::make_unique<GzipSource>(std::move(in));
}

std::unique_ptr<ByteSource> Bunzip2(std::unique_ptr<ByteSource> in) {
  return std::make_unique<Bzip2Source>(std::move(in));
}

// Hands on at most left_ bytes in total, then returns 0 just as a real end does, so the caller
// cannot tell the two apart from Read alone. With left_ at 10, a 64-byte buffer is cut to 10.
Result<size_t> LimitedSource::Read(std::span<char> buf) {
  if (left_ <= 0) return 0;
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = in_->Read(buf);
  if (n) left_ -= static_cast<int64_t>(*n);
  return n;
}

// Repeats short reads until buf is full. False means the end came before the first byte; 300 bytes
// out of 512 is ErrUnexpectedEOF instead. An empty buf gives true without reading.
Result<bool> ReadFull(ByteSource& in, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = in.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) {
      if (got == 0) return false;
      return Fail(ErrUnexpectedEOF);
    }
    got += *n;
  }
  return true;
}

}  // namespace tavik::archive::internal
