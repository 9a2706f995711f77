/*
 * Lays out a tar stream and passes it to a sink. Add ends the previous entry, writes a 512-byte
 * header and sets left_ to the bytes the new entry expects; Write passes contents on, lowering
 * left_ and raising written_; FinishEntry insists that left_ is 0 and pads the contents to a full
 * block. Add and Close both go through FinishEntry, so the last entry gets its padding from Close.
 * Output goes through Emit, which keeps the first sink error in err_ for later calls to return.
 */
#include <array>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "platform/archive/writer.h"

namespace tavik::archive {
namespace {

constexpr size_t kTarBlock = 512;

// An octal field of `width` bytes: width-1 digits and a NUL. Sizes too large
// for that use the base-256 form GNU tar reads (high bit set).
bool PutOctal(char* field, size_t width, uint64_t v) {
  // A width of 12 leaves 11 digits, so values up to 8589934591 (8 GiB - 1) stay octal, while 8 GiB
  // itself needs 12 digits and takes the binary branch.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  if (digits.size() > width - 1) {
    std::memset(field, 0, width);
    for (size_t i = width; i-- > 0; v >>= 8) field[i] = static_cast<char>(v & 0xff);
    if (v != 0) return false;
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
    return true;
  }
  std::memcpy(field, digits.data(), digits.size());
  field[width - 1] = '\0';
  return true;
}

}  // namespace

WriteSink StringSink(std::string& out) {
  return [&out](std::string_view data) -> Result<void> {
    out.append(data);
    return {};
  };
}

WriteSink FdSink(int fd, std::string path) {
  return [fd, path = std::move(path)](std::string_view data) { return WriteAll(fd, data, path); };
}

TarWriter::TarWriter(WriteSink out) : out_(std::move(out)) {}

Result<void> TarWriter::Emit(std::string_view data) {
  if (err_) return Fail(*err_);
  if (auto r = out_(data); !r) {
    err_ = r.error();
    return Fail(*err_);
  }
  return {};
}

Result<void> TarWriter::Header(std::string_view name, uint32_t mode, int64_t size, char type,
                               int64_t mtime, bool gnu) {
  std::array<char, kTarBlock> h{};
  // Cuts a longer name to its first 100 bytes; Add has by then written the whole name in a
  // long-name record. A name of exactly 100 bytes fills the field without a NUL.
  std::memcpy(h.data(), name.data(), std::min(name.size(), size_t{100}));
  PutOctal(&h[100], 8, mode & 07777);
  PutOctal(&h[108], 8, 0);
  PutOctal(&h[116], 8, 0);
  if (size < 0 || !PutOctal(&h[124], 12, static_cast<uint64_t>(size))) {
    err_ = Errorf("archive/tar: %s: size %d out of range", name, size);
    return Fail(*err_);
  }
  // A negative time becomes 0, since the cast to unsigned would turn it into a huge value.
  PutOctal(&h[136], 12, static_cast<uint64_t>(std::max<int64_t>(mtime, 0)));
  h[156] = type;
  if (gnu) {
    std::memcpy(&h[257], "ustar  ", 8);  // GNU magic and version, NUL ended
  } else {
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    PutOctal(&h[329], 8, 0);
    PutOctal(&h[337], 8, 0);
  }
  // The checksum is taken with its own field as spaces.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  // No block can sum to more than 512 * 255 = 130560, which is 377000 in octal, so six digits
  // suffice.
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&h[148], chk.data(), 6);
  h[154] = '\0';
  h[155] = ' ';
  return Emit(std::string_view(h.data(), h.size()));
}

Result<void> TarWriter::FinishEntry() {
  if (left_ != 0) {
    err_ = Errorf("archive/tar: entry ended %d bytes short", left_);
    return Fail(*err_);
  }
  static constexpr std::array<char, kTarBlock> kZeros{};
  // 1000 bytes written leave 1000 % 512 = 488 in the last block, so pad is 24. The outer modulo
  // gives 0 instead of 512 when the contents end on a block boundary or are empty.
  if (size_t pad = (kTarBlock - written_ % kTarBlock) % kTarBlock; pad > 0) {
    if (auto r = Emit(std::string_view(kZeros.data(), pad)); !r) return r;
  }
  written_ = 0;
  return {};
}

Result<void> TarWriter::Add(const TarEntry& e) {
  if (err_) return Fail(*err_);
  if (closed_) return Fail("archive/tar: write after close");
  if (auto r = FinishEntry(); !r) return r;
  const int64_t size = e.dir ? 0 : e.size;
  const bool long_name = e.name.size() > 100;
  if (long_name) {
    // The record's contents are the name with a closing NUL.
    std::string body = e.name;
    body.push_back('\0');
    if (auto r = Header("././@LongLink", 0, static_cast<int64_t>(body.size()), 'L', 0, true); !r) return r;
    left_ = static_cast<int64_t>(body.size());
    if (auto r = Write(body); !r) return r;
    if (auto r = FinishEntry(); !r) return r;
  }
  if (auto r = Header(e.name, e.mode, size, e.dir ? '5' : '0', e.mtime, long_name); !r) return r;
  left_ = size;
  return {};
}

Result<void> TarWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  if (static_cast<int64_t>(data.size()) > left_) {
    err_ = Error("archive/tar: write too long");
    return Fail(*err_);
  }
  if (data.empty()) return {};
  if (auto r = Emit(data); !r) return r;
  left_ -= static_cast<int64_t>(data.size());
  written_ += static_cast<int64_t>(data.size());
  return {};
}

Result<void> TarWriter::Close() {
  if (err_) return Fail(*err_);
  if (closed_) return {};
  if (auto r = FinishEntry(); !r) return r;
  closed_ = true;
  static constexpr std::array<char, 2 * kTarBlock> kEnd{};
  return Emit(std::string_view(kEnd.data(), kEnd.size()));
}

}  // namespace tavik::archive
