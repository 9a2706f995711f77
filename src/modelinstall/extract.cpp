/*
 * Unpacks a tar.gz in one pass over its members. The ten header bytes are checked first through a
 * descriptor of their own, then the reader opens the file again and WriteMembers drives two
 * callbacks: one refuses, skips or names a member, the other compares the bytes written with the
 * declared size. The count and the running total live in ExtractTarGz, so the limits span the
 * whole archive. Finish has to come last, as it reads what follows the last member.
 */
#include "modelinstall/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/owned_fd.h"
#include "platform/archive/archive.h"
#include "platform/archive/member_writer.h"

namespace tavik::modelinstall {
namespace {

const char kTooLarge[] = "压缩包解压后超过大小上限";

// What gzip.NewReader checks before any data: the fixed ten-byte header.
Result<void> CheckGzipHeader(const std::string& file) {
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", file, errno));
  unsigned char h[10];
  // One read may bring fewer bytes than asked; got at the end tells an empty file (0) from a cut
  // header (1 to 9).
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd.get(), h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno("read", file, errno);
      return Fail(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fd.reset();
  if (got == 0) return Fail(Errorf("打开 gzip: %w", Error("EOF")));
  if (got < sizeof h) return Fail(Errorf("打开 gzip: %w", archive::ErrUnexpectedEOF));
  // The gzip magic, method 8 for deflate, and the three flag bits the format reserves, which must
  // be zero.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) {
    return Fail(Errorf("打开 gzip: %w", Error("gzip: invalid header")));
  }
  return {};
}

}  // namespace

bool SafeRelative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  while (true) {
    size_t slash = name.find('/');
    // Without a further slash this is the whole rest, so the last part is checked too: "a/" leaves
    // "" and fails.
    std::string_view part = name.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<void> ExtractTarGz(const std::string& file, const std::string& dir, const Limits& limits,
                          const Context& ctx) {
  if (auto r = CheckGzipHeader(file); !r) return r;
  archive::Limits stream;
  stream.max_stream_bytes = limits.max_stream;
  auto opened = archive::Open(file, archive::Format::kTarGzip, stream, ctx);
  if (!opened) return Fail(opened.error());
  archive::Reader& r = **opened;
  // The directory is ours and holds no links; the writer follows none all
  // the same.
  archive::Destination dest(dir);
  int64_t count = 0;
  int64_t total = 0;
  archive::MemberRules rules;
  rules.place = [&](const archive::Member& m) -> Result<std::optional<archive::Placement>> {
    if (++count > limits.max_members) return Fail("压缩包成员过多");
    if (auto err = ctx.Err()) return Fail(*err);
    std::string_view name = m.name;
    // One "./" goes, no more: "./a/./b" becomes "a/./b", which SafeRelative refuses.
    if (name.size() >= 2 && name.starts_with("./")) name.remove_prefix(2);
    if (name.ends_with("/")) name.remove_suffix(1);
    if (name.empty() || name == ".") return std::nullopt;
    if (!SafeRelative(name)) return Fail(Errorf("压缩包内不安全的路径 %q", m.name));
    const bool is_dir = m.type == archive::MemberType::kDirectory;
    if (m.type != archive::MemberType::kFile && !is_dir) {
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", m.name));
    }
    // Subtracting keeps the sum from overflowing on a huge declared size: with max_unpacked 160
    // and 100 taken, 60 more fit and 61 do not.
    if (m.size < 0 || m.size > limits.max_member_size || m.size > limits.max_unpacked - total) {
      return Fail(kTooLarge);
    }
    total += m.size;
    // Directory members create nothing: a file's directories are made for it.
    if (is_dir) return std::nullopt;
    return archive::Placement{.name = std::string(name), .mode = 0644};
  };
  rules.written = [](const archive::Member& m, const archive::Placement&, int64_t written) -> Result<void> {
    if (written != m.size) return Fail(Errorf("压缩包成员 %s 不完整或超限", m.name));
    return {};
  };
  if (auto w = archive::WriteMembers(r, dest, rules); !w) return w;
  if (auto done = r.Finish(); !done) {
    if (Is(done.error(), archive::ErrTooLarge)) return Fail(kTooLarge);
    return done;
  }
  return {};
}

}  // namespace tavik::modelinstall
