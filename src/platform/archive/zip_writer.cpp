/*
 * Streams a zip archive: a local header, deflated contents and a data descriptor for each entry,
 * then the central directory. Create ends the open entry through EndEntry, records an Entry and
 * resets the one z_stream that all entries share; Write compresses through a 64 KiB buffer and
 * keeps the entry's CRC and sizes current; Close turns the recorded entries into the directory.
 * Emit advances State::offset, from which entry and directory positions are taken, so output has
 * to go through it. An error kept in err_ stops later calls, so a failed archive gets no
 * directory.
 */
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <limits>

#include "base/format.h"
#include "base/utf8.h"
#include "platform/archive/writer.h"

namespace tavik::archive {
namespace {

constexpr uint16_t kVersion20 = 20;
// The high byte names the host system, 3 for Unix, and the low byte the version: 0x0300 | 20 =
// 0x0314.
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kDeflate = 8;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Low byte first, as zip requires whatever the host's byte order: 20 becomes 14 00 in hex.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool NeedsUTF8Flag(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  return !ascii && utf8::Valid(name);
}

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  uint16_t flags = 0;
  uint32_t mode = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

struct ZipWriter::State {
  std::vector<Entry> entries;
  bool open = false;  // an entry is receiving data
  bool closed = false;
  uint64_t offset = 0;  // bytes written so far
  // zlib keeps a pointer back to this struct, so it must not move after deflateInit2. The writer
  // holds State through a unique_ptr, which keeps the address fixed.
  z_stream z{};
  bool z_ready = false;
  ~State() {
    if (z_ready) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter(WriteSink out) : out_(std::move(out)), state_(std::make_unique<State>()) {
  // Raw Deflate (negative window bits): zip frames the data itself.
  if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    state_->z_ready = true;
  } else {
    err_ = Error("zip: cannot initialise zlib");
  }
}

ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::Emit(std::string_view data) {
  if (err_) return Fail(*err_);
  if (auto r = out_(data); !r) {
    err_ = r.error();
    return Fail(*err_);
  }
  state_->offset += data.size();
  return {};
}

Result<void> ZipWriter::Create(std::string_view name, uint32_t mode) {
  if (err_) return Fail(*err_);
  if (state_->closed) return Fail("zip: write after close");
  // Must come before e.offset is taken, because it writes the previous entry's last compressed
  // bytes and its descriptor, which move the offset.
  if (auto r = EndEntry(); !r) return r;
  if (name.size() > 0xffff) {
    err_ = Errorf("zip: name too long: %d bytes", name.size());
    return Fail(*err_);
  }
  Entry e;
  e.name = std::string(name);
  e.flags = kFlagDescriptor | (NeedsUTF8Flag(name) ? kFlagUTF8 : 0);
  e.mode = mode & 07777;
  e.offset = state_->offset;
  std::string h;
  Put32(h, 0x04034b50);
  Put16(h, kVersion20);
  Put16(h, e.flags);
  Put16(h, kDeflate);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, 0);  // CRC and sizes follow in the data descriptor
  Put32(h, 0);
  Put32(h, 0);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, 0);
  h.append(name);
  state_->entries.push_back(std::move(e));
  if (auto r = Emit(h); !r) return r;
  deflateReset(&state_->z);
  state_->open = true;
  return {};
}

Result<void> ZipWriter::Write(std::string_view data) {
  if (err_) return Fail(*err_);
  if (!state_->open) return Fail("zip: write outside an entry");
  Entry& e = state_->entries.back();
  z_stream& z = state_->z;
  std::array<unsigned char, 64 * 1024> buf;
  while (!data.empty()) {
    // avail_in is a uInt, narrower than size_t on 64-bit systems, so a larger piece goes in turns
    // of at most 1 GiB.
    const size_t slice = std::min<size_t>(data.size(), 1u << 30);
    e.crc = static_cast<uint32_t>(crc32_z(e.crc, reinterpret_cast<const Bytef*>(data.data()), slice));
    e.size += slice;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(slice);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      // Z_BUF_ERROR is let through: it comes when the previous turn filled buf exactly and nothing
      // is left to do, and the loop then ends because avail_out is above 0.
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
        err_ = Error("zip: deflate failed");
        return Fail(*err_);
      }
      if (size_t n = buf.size() - z.avail_out; n > 0) {
        e.compressed += n;
        if (auto r = Emit(std::string_view(reinterpret_cast<char*>(buf.data()), n)); !r) return r;
      }
    } while (z.avail_out == 0);
    data.remove_prefix(slice);
  }
  if (e.size > kMax32 || state_->offset > kMax32) {
    err_ = Errorf("zip: %s: archive over 4 GiB", e.name);
    return Fail(*err_);
  }
  return {};
}

Result<void> ZipWriter::EndEntry() {
  if (!state_->open) return {};
  state_->open = false;
  Entry& e = state_->entries.back();
  z_stream& z = state_->z;
  std::array<unsigned char, 64 * 1024> buf;
  int rc;
  do {
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    // An entry with no contents still yields a stream, the two bytes 03 00, so its compressed size
    // is 2 while its size is 0.
    rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR) {
      err_ = Error("zip: deflate failed");
      return Fail(*err_);
    }
    if (size_t n = buf.size() - z.avail_out; n > 0) {
      e.compressed += n;
      if (auto r = Emit(std::string_view(reinterpret_cast<char*>(buf.data()), n)); !r) return r;
    }
  } while (rc != Z_STREAM_END);
  if (e.compressed > kMax32) {
    err_ = Errorf("zip: %s: entry over 4 GiB", e.name);
    return Fail(*err_);
  }
  std::string d;
  Put32(d, 0x08074b50);
  Put32(d, e.crc);
  Put32(d, static_cast<uint32_t>(e.compressed));
  Put32(d, static_cast<uint32_t>(e.size));
  return Emit(d);
}

Result<void> ZipWriter::Close() {
  if (err_) return Fail(*err_);
  if (state_->closed) return {};
  if (auto r = EndEntry(); !r) return r;
  state_->closed = true;
  const uint64_t start = state_->offset;
  std::string cd;
  for (const Entry& e : state_->entries) {
    Put32(cd, 0x02014b50);
    Put16(cd, kMadeByUnix | kVersion20);
    Put16(cd, kVersion20);
    Put16(cd, e.flags);
    Put16(cd, kDeflate);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, e.crc);
    Put32(cd, static_cast<uint32_t>(e.compressed));
    Put32(cd, static_cast<uint32_t>(e.size));
    Put16(cd, static_cast<uint16_t>(e.name.size()));
    Put16(cd, 0);  // extra
    Put16(cd, 0);  // comment
    Put16(cd, 0);  // disk
    Put16(cd, 0);  // internal attributes
    // Mode 0755 gives (0100000 | 0755) << 16 = 0x81ED0000.
    Put32(cd, (static_cast<uint32_t>(S_IFREG) | e.mode) << 16);
    Put32(cd, static_cast<uint32_t>(e.offset));
    cd.append(e.name);
  }
  // Comes before any directory byte goes out. No entry's offset exceeds start, so this limit also
  // covers the 32-bit casts of the offsets above.
  if (state_->entries.size() > 0xffff || start + cd.size() > kMax32) {
    err_ = Error("zip: too many entries or archive over 4 GiB");
    return Fail(*err_);
  }
  // Taken before the end record is appended to the same string: a single entry named "a" makes a
  // directory of 46 + 1 = 47 bytes, while cd grows to 69.
  const auto cd_size = static_cast<uint32_t>(cd.size());
  Put32(cd, 0x06054b50);
  Put16(cd, 0);
  Put16(cd, 0);
  Put16(cd, static_cast<uint16_t>(state_->entries.size()));
  Put16(cd, static_cast<uint16_t>(state_->entries.size()));
  Put32(cd, cd_size);
  Put32(cd, static_cast<uint32_t>(start));
  Put16(cd, 0);
  return Emit(cd);
}

}  // namespace tavik::archive
