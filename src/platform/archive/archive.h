// Streaming readers for the archive formats model and tool downloads come in:
// tar (ustar, pax extended headers, GNU long names), tar inside gzip or bzip2
// (concatenated streams included), and zip.
//
//   auto r = archive::Open(file, archive::Format::kTarBzip2, limits, ctx);
//   while (true) {
//     auto m = (*r)->Next();               // header of the next member
//     if (!m) return Fail(m.error());
//     if (!*m) break;                      // after the last member
//     ... (*r)->Read(buf) ...              // its data, never more than its size
//   }
//   if (auto done = (*r)->Finish(); !done) ...
//
// Nothing is held whole in memory: members stream from the file as they are
// read. Readers report members as stored and write nothing; member_writer.h
// writes them. A Reader is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavik::archive {

enum class Format { kTar, kTarGzip, kTarBzip2, kZip };

// The format a file name's ending names, compared without regard to case:
// ".zip", ".tar.bz2" or ".tbz2", ".tar.gz" or ".tgz", ".tar". Nothing else.
[[nodiscard]] std::optional<Format> FormatFromName(std::string_view name);

enum class MemberType {
  kFile,
  kDirectory,
  kSymlink,
  kHardlink,
  // Devices, FIFOs, contiguous files ('7'), pax global headers and any type
  // this reader does not know; `tar_type` tells which for tar.
  kOther,
};

struct Member {
  std::string name;  // as stored, after pax and GNU long-name records
  MemberType type = MemberType::kFile;
  char tar_type = '0';       // the tar type flag; zip members get '0', '5' or '2'
  int64_t size = 0;          // data size in bytes (uncompressed for zip)
  uint32_t mode = 0;         // permission bits, 0 when the archive keeps none
  std::string link_target;  // for links
};

// Limits a Reader enforces; 0 means none.
struct Limits {
  int64_t max_members = 0;
  int64_t max_member_size = 0;
  // The sum of the sizes of all members seen so far.
  int64_t max_total_size = 0;
  // Bytes of the decompressed tar stream, headers and padding included
  // (guards against a stream of endless padding). Checked by Finish; a member
  // cut off by it fails as a truncated archive.
  int64_t max_stream_bytes = 0;
};

inline const Error ErrTooManyMembers = Error::Sentinel("archive: too many members");
inline const Error ErrMemberTooLarge = Error::Sentinel("archive: member too large");
inline const Error ErrTooLarge = Error::Sentinel("archive: unpacked size over limit");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrBadHeader = Error::Sentinel("archive/tar: invalid tar header");

class Reader {
 public:
  virtual ~Reader() = default;
  // The next member; nothing after the last one. The unread rest of the
  // previous member is skipped. Fails on a limit, on corrupt or truncated
  // data and on cancellation; a failure is final.
  [[nodiscard]] virtual Result<std::optional<Member>> Next() = 0;
  // Up to buf.size() bytes of the current member's data; 0 at its end.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
  // After the last member: reads the rest of the stream to its end and
  // checks max_stream_bytes.
  [[nodiscard]] virtual Result<void> Finish() = 0;
};

// Opens `file`. The file is read in blocks; each block read checks `ctx`, so
// a cancelled context fails the next call with its error.
[[nodiscard]] Result<std::unique_ptr<Reader>> Open(const std::string& file, Format format,
                                                   const Limits& limits, Context ctx);

// A byte stream: up to buf.size() bytes, 0 only at its end.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

// Open for the tar formats over a stream read as it comes (a download being
// unpacked while it arrives); cancellation is the stream's business. Zip
// needs random access and is refused.
[[nodiscard]] Result<std::unique_ptr<Reader>> OpenStream(ReadFunc in, Format format, const Limits& limits);

// `in` decompressed as gzip (members one after another, as one stream).
// Corrupt or truncated data fails the read that meets it.
[[nodiscard]] ReadFunc GunzipStream(ReadFunc in);

}  // namespace tavik::archive
