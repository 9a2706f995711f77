/*
 * Reads a tar stream front to back and presents it as members with their data. Next skips what is
 * left of the current member, then parses 512-byte headers, folding pax and GNU long-name records
 * into the member that follows. Read returns that member's data, and Finish drains the rest of the
 * stream. All three move one shared position, so a member's data must be read before Next is
 * called again. An error from Next or Read is kept and returned by later calls.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/archive/internal/readers.h"

namespace tavik::archive::internal {
namespace {

using namespace std::string_view_literals;

constexpr size_t kBlockSize = 512;
// pax and GNU long-name records are held in memory; real ones are small.
constexpr int64_t kMaxMetaSize = 1 << 20;

// A value that fills its whole field has no NUL and is returned at full length. The view points
// into block, so it must be copied before block is read into again.
std::string_view Field(const char* block, size_t off, size_t len) {
  std::string_view f(block + off, len);
  size_t nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

// Octal padded with spaces or NULs, or GNU base-256 when the top bit is set.
std::optional<int64_t> Numeric(const char* block, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(block + off);
  if (len > 0 && (p[0] & 0x80)) {
    if (p[0] & 0x40) return std::nullopt;  // negative
    // The top two bits are the marker and the sign; the rest starts a big-endian number. A 12-byte
    // field of 0x80, nine zero bytes, 0x02 and 0x00 gives 512.
    uint64_t v = p[0] & 0x3f;
    for (size_t i = 1; i < len; ++i) {
      // From 2^55 upwards, another shift by 8 would pass INT64_MAX.
      if (v >> 55) return std::nullopt;
      v = (v << 8) | p[i];
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  std::string_view f(block + off, len);
  size_t b = f.find_first_not_of(" \0"sv);
  // A blank field counts as 0, not as an error.
  if (b == std::string_view::npos) return 0;
  size_t e = f.find_first_of(" \0"sv, b);
  std::string_view digits = f.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  // Only padding may follow the digits: "0000644" and a NUL gives 420, while "12 34" is refused.
  if (e != std::string_view::npos && f.substr(e).find_first_not_of(" \0"sv) != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t v = 0;
  // from_chars takes a leading minus, so the result can be negative and a caller that needs a size
  // must check for it. An 8 or 9 stops the parse early and fails the ptr test.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 8);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The checksum field itself is summed as eight spaces. Both sums are accepted because tar writers
// have differed on whether bytes are signed: 0xC3 adds 195 to one and takes 61 from the other.
bool ChecksumOk(const char* block) {
  auto want = Numeric(block, 148, 8);
  if (!want) return false;
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    bool in_field = i >= 148 && i < 156;
    unsigned char u = in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed char s = in_field ? ' ' : static_cast<signed char>(block[i]);
    unsigned_sum += u;
    signed_sum += s;
  }
  return *want == unsigned_sum || *want == signed_sum;
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlockSize, [](char c) { return c == 0; });
}

// An unset field means the record was absent, so the value from the header or a GNU record stands.
struct PaxRecords {
  std::optional<std::string> path, linkpath;
  std::optional<int64_t> size;
};

// "%d %s=%s\n" records, the length counting the whole record.
Result<PaxRecords> ParsePax(std::string_view data) {
  PaxRecords out;
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return Fail(ErrBadHeader);
    size_t len = 0;
    auto [p, ec] = std::from_chars(data.data(), data.data() + sp, len);
    // For "12 path=abc\n", sp is 2 and len is 12, so rec is the 8 bytes "path=abc". Requiring len
    // to be above sp + 1 keeps len - sp - 2 from wrapping below zero.
    if (ec != std::errc() || p != data.data() + sp || len <= sp + 1 || len > data.size() ||
        data[len - 1] != '\n') {
      return Fail(ErrBadHeader);
    }
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(ErrBadHeader);
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    // A repeated key overwrites the earlier value, and keys not listed here are ignored.
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      int64_t v = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), v);
      if (ec2 != std::errc() || q != value.data() + value.size() || v < 0) return Fail(ErrBadHeader);
      out.size = v;
    }
  }
  return out;
}

MemberType TypeOf(char flag) {
  switch (flag) {
    // '7' (contiguous file) is left out on purpose: only these two are
    // plain files to every reader, and callers refuse what they do not know.
    case '0': case '\0': return MemberType::kFile;
    case '5': return MemberType::kDirectory;
    case '2': return MemberType::kSymlink;
    case '1': return MemberType::kHardlink;
    default: return MemberType::kOther;
  }
}

class TarReader : public Reader {
 public:
  TarReader(std::unique_ptr<ByteSource> in, LimitedSource* stream) : in_(std::move(in)), stream_(stream) {}

  Result<std::optional<Member>> Next() override {
    // After a failure the position in the stream is no longer known to be at a header, so parsing
    // on could take file data for one.
    if (failed_) return Fail(*failed_);
    auto m = NextHeader();
    if (!m) failed_ = m.error();
    return m;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return Fail(*failed_);
    // The member's end is reported without touching the stream, which leaves its padding for
    // SkipData.
    if (remaining_ == 0 || buf.empty()) return 0;
    if (static_cast<int64_t>(buf.size()) > remaining_) buf = buf.first(static_cast<size_t>(remaining_));
    auto n = in_->Read(buf);
    // The source ended while the member still owed bytes, so a 0 here must not pass for the
    // member's normal end.
    if (n && *n == 0) n = Fail(ErrUnexpectedEOF);
    if (!n) {
      failed_ = n.error();
      return n;
    }
    remaining_ -= static_cast<int64_t>(*n);
    return n;
  }

  // Reading to the very end lets errors behind the end mark surface, such as a bad gzip trailer. A
  // LimitedSource at its limit also returns 0, so stream_, when given, is asked whether that was
  // the cause.
  Result<void> Finish() override {
    if (failed_) return Fail(*failed_);
    std::vector<char> buf(64 * 1024);
    while (true) {
      auto n = in_->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
    if (stream_ != nullptr && stream_->reached()) return Fail(ErrTooLarge);
    return {};
  }

 private:
  // Skips what is left of the current member and its padding.
  Result<void> SkipData() {
    // A size within a block of INT64_MAX (pax and base-256 sizes reach it)
    // cannot be padded to whole blocks in an int64; no real stream has it.
    if (remaining_ > INT64_MAX - padding_) return Fail(ErrBadHeader);
    // For a 700-byte member with 100 bytes read, remaining_ is 600 and padding_ is 324, so 924
    // bytes are skipped.
    int64_t skip = remaining_ + padding_;
    std::array<char, 16 * 1024> buf;
    while (skip > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(skip, buf.size()));
      auto got = ReadFull(*in_, std::span(buf.data(), want));
      if (!got) return Fail(got.error());
      if (!*got) return Fail(ErrUnexpectedEOF);
      skip -= static_cast<int64_t>(want);
    }
    remaining_ = padding_ = 0;
    return {};
  }

  // Reads a record's data and its padding, leaving the stream at the next header. The cap is
  // tested before the allocation, so a header cannot ask for a huge string. NextHeader has already
  // refused negative sizes.
  Result<std::string> ReadMeta(int64_t size) {
    if (size > kMaxMetaSize) return Fail(ErrBadHeader);
    std::string data(static_cast<size_t>(size), '\0');
    auto got = ReadFull(*in_, data);
    if (!got) return Fail(got.error());
    if (!*got && size > 0) return Fail(ErrUnexpectedEOF);
    int64_t pad = (kBlockSize - size % kBlockSize) % kBlockSize;
    std::array<char, kBlockSize> junk;
    if (pad > 0) {
      auto p = ReadFull(*in_, std::span(junk.data(), static_cast<size_t>(pad)));
      if (!p) return Fail(p.error());
      if (!*p) return Fail(ErrUnexpectedEOF);
    }
    return data;
  }

  Result<std::optional<Member>> NextHeader() {
    // Once the end was seen, whatever follows it is not parsed.
    if (ended_) return std::nullopt;
    if (auto r = SkipData(); !r) return Fail(r.error());
    PaxRecords pax;
    // These collect over several passes of the loop and apply to the next ordinary header. Being
    // local, they do not carry over to the member after it.
    std::optional<std::string> long_name, long_link;
    std::array<char, kBlockSize> block;
    while (true) {
      auto got = ReadFull(*in_, block);
      if (!got) return Fail(got.error());
      if (!*got) {
        ended_ = true;
        return std::nullopt;
      }
      if (AllZero(block.data())) {
        // The end is marked by two zero blocks; a missing second one (the
        // stream just ends) is tolerated.
        auto second = ReadFull(*in_, block);
        if (!second) return Fail(second.error());
        if (*second && !AllZero(block.data())) return Fail(ErrBadHeader);
        ended_ = true;
        return std::nullopt;
      }
      // This must come after the zero-block test: a zero block's checksum field reads as 0, but
      // its sum is 256.
      if (!ChecksumOk(block.data())) return Fail(ErrBadHeader);
      auto size = Numeric(block.data(), 124, 12);
      if (!size || *size < 0) return Fail(ErrBadHeader);
      char flag = block[156];
      if (flag == 'x' || flag == 'L' || flag == 'K') {
        auto data = ReadMeta(*size);
        if (!data) return Fail(data.error());
        if (flag == 'x') {
          auto recs = ParsePax(*data);
          if (!recs) return Fail(recs.error());
          if (recs->path) pax.path = recs->path;
          if (recs->linkpath) pax.linkpath = recs->linkpath;
          if (recs->size) pax.size = recs->size;
        } else {
          // The name stops at its first NUL; without one, the whole record is taken.
          std::string v = data->substr(0, data->find('\0'));
          (flag == 'L' ? long_name : long_link) = std::move(v);
        }
        continue;
      }

      Member m;
      m.tar_type = flag;
      m.type = TypeOf(flag);
      // The NUL is part of the comparison. GNU headers have a space there, so their bytes at 345
      // are not taken for a name prefix.
      std::string_view magic(block.data() + 257, 6);
      std::string name(Field(block.data(), 0, 100));
      if (magic == std::string_view("ustar\0", 6)) {
        std::string_view prefix = Field(block.data(), 345, 155);
        if (!prefix.empty()) name = std::string(prefix) + "/" + name;
      }
      // A pax path wins over a GNU long name, which wins over the header's name, whatever order
      // the records came in. Link targets follow the same ranking.
      m.name = long_name ? *long_name : name;
      if (pax.path) m.name = *pax.path;
      m.link_target = long_link ? *long_link : std::string(Field(block.data(), 157, 100));
      if (pax.linkpath) m.link_target = *pax.linkpath;
      auto mode = Numeric(block.data(), 100, 8);
      // Keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644. An unreadable
      // mode gives 0 and does not fail the member.
      m.mode = mode ? static_cast<uint32_t>(*mode & 07777) : 0;
      m.size = pax.size ? *pax.size : *size;
      // Links, directories and special files carry no data whatever the
      // header's size says; a global header's records are data to skip.
      bool has_data = m.type == MemberType::kFile || flag == 'g' ||
                      (m.type == MemberType::kOther && flag != '3' && flag != '4' && flag != '6');
      if (!has_data) m.size = 0;
      int64_t stored = has_data ? m.size : 0;
      remaining_ = stored;
      // 1000 bytes need 24 of padding. The outer modulo turns 512 into 0 when the size is already
      // a multiple of 512.
      padding_ = (kBlockSize - stored % kBlockSize) % kBlockSize;
      return m;
    }
  }

  std::unique_ptr<ByteSource> in_;
  // Not owned, and may be null; otherwise it must stay alive until Finish has returned.
  LimitedSource* stream_;
  int64_t remaining_ = 0;
  int64_t padding_ = 0;
  bool ended_ = false;
  std::optional<Error> failed_;
};

}  // namespace

std::unique_ptr<Reader> NewTarReader(std::unique_ptr<ByteSource> in, LimitedSource* stream) {
  return std::make_unique<TarReader>(std::move(in), stream);
}

}  // namespace tavik::archive::internal
