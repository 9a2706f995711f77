#include "asr/onnx_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/format.h"
#include "base/owned_fd.h"

namespace tavik::asr {

namespace {

constexpr size_t kBufferSize = 64 * 1024;
constexpr int kMaxVarintBytes = 10;
constexpr uint64_t kMetadataPropsField = 14;

enum WireType : uint64_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kFixed32 = 5,
};

// Sequential reads through one fixed buffer. Knows the file size so that a
// declared length can be checked against the bytes left before anything is
// reserved for it.
class StreamReader {
 public:
  static Result<std::unique_ptr<StreamReader>> Open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
    auto reader = std::unique_ptr<StreamReader>(new StreamReader(fd, path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", path, errno));
    if (S_ISREG(st.st_mode)) reader->size_ = static_cast<uint64_t>(st.st_size);
    return reader;
  }

  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // Nothing when the file ends before the byte; a read error otherwise.
  Result<std::optional<uint8_t>> ReadByte() {
    if (pos_ == len_) {
      auto filled = Fill();
      if (!filled) return Fail(filled.error());
      if (len_ == 0) return std::optional<uint8_t>();
    }
    ++consumed_;
    return std::optional<uint8_t>(buf_[pos_++]);
  }

  // Nothing at a clean end of file (no byte of the varint read).
  Result<std::optional<uint64_t>> ReadVarint() {
    uint64_t v = 0;
    for (int i = 0; i < kMaxVarintBytes; ++i) {
      auto b = ReadByte();
      if (!b) return Fail(b.error());
      if (!*b) {
        if (i == 0) return std::optional<uint64_t>();
        return Fail(ErrUnexpectedEOF);
      }
      const uint8_t byte = **b;
      // The tenth byte may only carry the 64th bit.
      if (i == kMaxVarintBytes - 1 && byte > 1) return Fail(ErrVarintOverflow);
      v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if (byte < 0x80) return std::optional<uint64_t>(v);
    }
    return Fail(ErrVarintOverflow);
  }

  // A varint inside a field, where an end of file is a truncation.
  Result<uint64_t> ReadFieldVarint() {
    auto v = ReadVarint();
    if (!v) return Fail(v.error());
    if (!*v) return Fail(ErrUnexpectedEOF);
    return **v;
  }

  Result<std::string> ReadExact(uint64_t n) {
    if (Exceeds(n)) return Fail(ErrUnexpectedEOF);
    std::string out;
    // Without a known size the string grows only with bytes actually read.
    if (size_) out.reserve(static_cast<size_t>(n));
    while (out.size() < n) {
      if (pos_ == len_) {
        auto filled = Fill();
        if (!filled) return Fail(filled.error());
        if (len_ == 0) return Fail(ErrUnexpectedEOF);
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, n - out.size()));
      out.append(reinterpret_cast<const char*>(buf_.get() + pos_), take);
      pos_ += take;
      consumed_ += take;
    }
    return out;
  }

  // Discards n bytes: what is buffered is dropped, the rest is seeked over.
  Result<void> Skip(uint64_t n) {
    if (Exceeds(n)) return Fail(ErrUnexpectedEOF);
    const size_t buffered = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, n));
    pos_ += buffered;
    consumed_ += buffered;
    n -= buffered;
    while (n > 0) {
      if (size_) {
        // The size check above already proved these bytes exist.
        if (::lseek(fd_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) {
          return Fail(Error::FromErrno("seek", path_, errno));
        }
        consumed_ += n;
        return {};
      }
      auto filled = Fill();
      if (!filled) return Fail(filled.error());
      if (len_ == 0) return Fail(ErrUnexpectedEOF);
      const size_t take = static_cast<size_t>(std::min<uint64_t>(len_, n));
      pos_ = take;
      consumed_ += take;
      n -= take;
    }
    return {};
  }

 private:
  StreamReader(int fd, std::string path)
      : fd_(fd), path_(std::move(path)), buf_(new uint8_t[kBufferSize]) {}

  // True when fewer than n bytes are left in a file of known size.
  bool Exceeds(uint64_t n) const { return size_ && n > *size_ - std::min(*size_, consumed_); }

  Result<void> Fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf_.get(), kBufferSize);
      if (got < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::FromErrno("read", path_, errno));
      }
      len_ = static_cast<size_t>(got);
      return {};
    }
  }

  const OwnedFd fd_;
  const std::string path_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t consumed_ = 0;         // bytes handed out or skipped so far
  std::optional<uint64_t> size_;  // known for regular files
};

// Varint over in-memory bytes; nothing on truncation or overflow.
std::optional<uint64_t> DecodeVarint(std::string_view& in) {
  uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes && i < static_cast<int>(in.size()); ++i) {
    const auto byte = static_cast<uint8_t>(in[i]);
    if (i == kMaxVarintBytes - 1 && byte > 1) return std::nullopt;
    v |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
    if (byte < 0x80) {
      in.remove_prefix(static_cast<size_t>(i) + 1);
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> ParseStringEntry(std::string_view entry) {
  std::pair<std::string, std::string> kv;
  while (!entry.empty()) {
    auto tag = DecodeVarint(entry);
    if (!tag || (*tag & 7) != kLengthDelimited) break;
    auto len = DecodeVarint(entry);
    if (!len || *len > entry.size()) break;
    const std::string_view bytes = entry.substr(0, static_cast<size_t>(*len));
    entry.remove_prefix(static_cast<size_t>(*len));
    if (const uint64_t field = *tag >> 3; field == 1) {
      kv.first = bytes;
    } else if (field == 2) {
      kv.second = bytes;
    }
  }
  return kv;
}

Result<std::map<std::string, std::string>> ReadONNXMetadata(const std::string& path) {
  auto opened = StreamReader::Open(path);
  if (!opened) return Fail(opened.error());
  StreamReader& in = **opened;
  std::map<std::string, std::string> props;
  for (;;) {
    auto tag = in.ReadVarint();
    if (!tag) return Fail(Errorf("解析 ONNX: %w", tag.error()));
    if (!*tag) return props;
    const uint64_t wire = **tag & 7;
    const uint64_t field = **tag >> 3;
    switch (wire) {
      case kVarint: {
        auto v = in.ReadFieldVarint();
        if (!v) return Fail(v.error());
        break;
      }
      case kFixed64:
      case kFixed32: {
        auto skipped = in.Skip(wire == kFixed64 ? 8 : 4);
        if (!skipped) return Fail(skipped.error());
        break;
      }
      case kLengthDelimited: {
        auto len = in.ReadFieldVarint();
        if (!len) return Fail(len.error());
        if (field != kMetadataPropsField) {
          auto skipped = in.Skip(*len);
          if (!skipped) return Fail(skipped.error());
          break;
        }
        auto entry = in.ReadExact(*len);
        if (!entry) return Fail(entry.error());
        auto [key, value] = ParseStringEntry(*entry);
        props.insert_or_assign(std::move(key), std::move(value));
        break;
      }
      default:
        return Fail(Errorf("解析 ONNX: 不支持的 wire type %d", wire));
    }
  }
}

}  // namespace tavik::asr
