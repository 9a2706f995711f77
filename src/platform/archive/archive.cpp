/*
 * Opens tar and zip archives by stacking byte sources and readers: file or caller's stream,
 * decompression, a cap on the stream length, the format reader, and LimitedReader on top. Open and
 * OpenStream share OpenTar and differ only in where the bytes come from. Member counts and sizes
 * are checked in LimitedReader, the stream length below it.
 */
#include "platform/archive/archive.h"

#include "base/strings.h"
#include "platform/archive/internal/readers.h"

namespace tavik::archive {
namespace {

// Enforces Limits over whichever format reader sits below.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::unique_ptr<Reader> inner, Limits limits) : inner_(std::move(inner)), limits_(limits) {}

  Result<std::optional<Member>> Next() override {
    auto m = inner_->Next();
    // A failure and the end of the archive pass through uncounted.
    if (!m || !*m) return m;
    ++members_;
    if (limits_.max_members > 0 && members_ > limits_.max_members) return Fail(ErrTooManyMembers);
    if (limits_.max_member_size > 0 && (*m)->size > limits_.max_member_size) {
      return Fail(ErrMemberTooLarge);
    }
    // Sizes come from the archive and may reach INT64_MAX: compare before
    // adding, and stop counting where the sum would no longer fit.
    int64_t size = (*m)->size;
    // With a limit of 5000 and 4000 counted, 1000 is left: a member of 1000 passes, one of 1001
    // fails.
    if (limits_.max_total_size > 0 && size > limits_.max_total_size - total_) return Fail(ErrTooLarge);
    total_ = size > INT64_MAX - total_ ? INT64_MAX : total_ + size;
    return m;
  }
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  Result<void> Finish() override { return inner_->Finish(); }

 private:
  std::unique_ptr<Reader> inner_;
  Limits limits_;
  int64_t members_ = 0;
  int64_t total_ = 0;
};

class FuncSource : public internal::ByteSource {
 public:
  explicit FuncSource(ReadFunc in) : in_(std::move(in)) {}
  Result<size_t> Read(std::span<char> buf) override { return in_(buf); }

 private:
  ReadFunc in_;
};

std::unique_ptr<Reader> OpenTar(std::unique_ptr<internal::ByteSource> stream, Format format,
                                const Limits& limits) {
  // Decompression comes before the cap, so max_stream_bytes counts unpacked bytes and a small file
  // that expands hugely is still stopped.
  if (format == Format::kTarGzip) stream = internal::Gunzip(std::move(stream));
  if (format == Format::kTarBzip2) stream = internal::Bunzip2(std::move(stream));
  // Points into the stream that is handed to the tar reader, which has to keep that stream alive
  // while it uses the pointer. Null means no stream limit.
  internal::LimitedSource* limited = nullptr;
  if (limits.max_stream_bytes > 0) {
    // One byte past the limit tells "reached" from "exactly at".
    auto l = std::make_unique<internal::LimitedSource>(std::move(stream), limits.max_stream_bytes + 1);
    limited = l.get();
    stream = std::move(l);
  }
  return std::unique_ptr<Reader>(
      new LimitedReader(internal::NewTarReader(std::move(stream), limited), limits));
}

}  // namespace

std::optional<Format> FormatFromName(std::string_view name) {
  std::string lower = strings::AsciiLower(name);
  // The dot is part of each ending, so a file named just "tar" has no format.
  auto ends = [&](std::string_view s) { return std::string_view(lower).ends_with(s); };
  if (ends(".zip")) return Format::kZip;
  if (ends(".tar.bz2") || ends(".tbz2")) return Format::kTarBzip2;
  if (ends(".tar.gz") || ends(".tgz")) return Format::kTarGzip;
  if (ends(".tar")) return Format::kTar;
  return std::nullopt;
}

Result<std::unique_ptr<Reader>> Open(const std::string& file, Format format, const Limits& limits,
                                     Context ctx) {
  if (format == Format::kZip) {
    auto z = internal::OpenZip(file, std::move(ctx));
    if (!z) return Fail(z.error());
    return std::unique_ptr<Reader>(new LimitedReader(std::move(*z), limits));
  }
  auto src = internal::OpenFile(file, std::move(ctx));
  if (!src) return Fail(src.error());
  return OpenTar(std::move(*src), format, limits);
}

Result<std::unique_ptr<Reader>> OpenStream(ReadFunc in, Format format, const Limits& limits) {
  if (format == Format::kZip) return Fail("archive: zip cannot be read from a stream");
  return OpenTar(std::make_unique<FuncSource>(std::move(in)), format, limits);
}

ReadFunc GunzipStream(ReadFunc in) {
  // std::function needs a copyable callable, which a captured unique_ptr would not allow. Copies
  // of the returned function share this one source and thus its position.
  std::shared_ptr<internal::ByteSource> gz = internal::Gunzip(std::make_unique<FuncSource>(std::move(in)));
  return [gz](std::span<char> buf) { return gz->Read(buf); };
}

}  // namespace tavik::archive
