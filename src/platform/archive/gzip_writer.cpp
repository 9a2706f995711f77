/*
 * Compresses bytes to gzip and hands the output to the caller's sink as it is produced, in pieces
 * of at most 64 KiB. Write and Close both go through Deflate, and the first failure stays in err_,
 * which both return from then on. Close is needed for a complete stream, since destruction only
 * frees zlib's state.
 */
#include <zlib.h>

#include <array>

#include "base/format.h"
#include "platform/archive/writer.h"

namespace tavik::archive {

struct GzipWriter::State {
  z_stream z{};
  bool ready = false;
  ~State() {
    if (ready) deflateEnd(&z);
  }
};

GzipWriter::GzipWriter(WriteSink out) : out_(std::move(out)), state_(std::make_unique<State>()) {
  // Window bits 15 + 16 makes zlib write a gzip header of its own: no name,
  // no comment, time 0.
  if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    state_->ready = true;
  } else {
    err_ = Error("gzip: cannot initialise zlib");
  }
}

GzipWriter::~GzipWriter() = default;

Result<void> GzipWriter::Deflate(std::string_view data, bool finish) {
  z_stream& z = state_->z;
  std::array<unsigned char, 64 * 1024> buf;
  // zlib's avail_in is 32 bits; feed large pieces in slices.
  while (true) {
    // A 2.5 GiB piece goes in as 1, 1 and 0.5 GiB; only the final slice can carry Z_FINISH.
    const size_t slice = std::min<size_t>(data.size(), 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(slice);
    const bool last = finish && slice == data.size();
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR passes: it only means no progress, as when the previous round used up the
      // input and exactly filled the buffer.
      if (rc == Z_STREAM_ERROR) {
        err_ = Error("gzip: deflate failed");
        return Fail(*err_);
      }
      if (size_t n = buf.size() - z.avail_out; n > 0) {
        if (auto r = out_(std::string_view(reinterpret_cast<char*>(buf.data()), n)); !r) {
          err_ = r.error();
          return Fail(*err_);
        }
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    data.remove_prefix(slice);
    if (data.empty()) return {};
  }
}

Result<void> GzipWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  if (closed_) return Fail("gzip: write after close");
  if (data.empty()) return {};
  return Deflate(data, false);
}

Result<void> GzipWriter::Close() {
  if (err_) return Fail(*err_);
  if (closed_) return {};
  // Set before finishing, so the stream is not finished twice; if that fails, err_ is checked
  // first and later calls still report it.
  closed_ = true;
  return Deflate({}, true);
}

Result<std::string> GzipBytes(std::string_view data) {
  std::string out;
  GzipWriter gz(StringSink(out));
  if (auto r = gz.Write(data); !r) return Fail(r.error());
  if (auto r = gz.Close(); !r) return Fail(r.error());
  return out;
}

}  // namespace tavik::archive
