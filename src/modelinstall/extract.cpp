#include "modelinstall/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/archive/archive.h"

namespace tavik::modelinstall {
namespace {

// Large enough that inflating and writing, not the calls, set the pace.
constexpr size_t kCopyBuffer = 1 << 20;

const char kTooLarge[] = "压缩包解压后超过大小上限";

// What gzip.NewReader checks before any data: the fixed ten-byte header.
Result<void> CheckGzipHeader(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", file, errno));
  unsigned char h[10];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd, h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno("read", file, errno);
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) return Fail(Errorf("打开 gzip: %w", Error("EOF")));
  if (got < sizeof h) return Fail(Errorf("打开 gzip: %w", archive::ErrUnexpectedEOF));
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || (h[3] & 0xe0) != 0) {
    return Fail(Errorf("打开 gzip: %w", Error("gzip: invalid header")));
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the close's failure.
  Result<void> Close(const std::string& shown) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(Error::FromErrno("close", shown, errno));
    return {};
  }

 private:
  int fd_;
};

// Copies at most `limit` bytes of the current member into `fd`.
Result<int64_t> Copy(archive::Reader& r, int fd, const std::string& shown, int64_t limit,
                     std::vector<char>& buf) {
  int64_t n = 0;
  while (n < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - n, static_cast<int64_t>(buf.size())));
    auto got = r.Read(std::span(buf.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (auto w = WriteAll(fd, std::string_view(buf.data(), *got), shown); !w) return Fail(w.error());
    n += static_cast<int64_t>(*got);
  }
  return n;
}

}  // namespace

bool SafeRelative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  while (true) {
    size_t slash = name.find('/');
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
  std::vector<char> buf(kCopyBuffer);
  int64_t count = 0;
  int64_t total = 0;
  while (true) {
    auto next = r.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const archive::Member& m = **next;
    if (++count > limits.max_members) return Fail("压缩包成员过多");
    if (auto err = ctx.Err()) return Fail(*err);
    std::string_view name = m.name;
    if (name.size() >= 2 && name.starts_with("./")) name.remove_prefix(2);
    if (name.ends_with("/")) name.remove_suffix(1);
    if (name.empty() || name == ".") continue;
    if (!SafeRelative(name)) return Fail(Errorf("压缩包内不安全的路径 %q", m.name));
    const bool is_dir = m.type == archive::MemberType::kDirectory;
    if (m.type != archive::MemberType::kFile && !is_dir) {
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", m.name));
    }
    if (m.size < 0 || m.size > limits.max_member_size || m.size > limits.max_unpacked - total) {
      return Fail(kTooLarge);
    }
    total += m.size;
    if (is_dir) continue;

    std::string target = path::Join(dir, std::string(name));
    if (auto made = MakeDirs(path::Dir(target), 0755); !made) return made;
    // The directory is ours and holds no links, so nothing on the way can
    // lead elsewhere; the last step is not followed all the same.
    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.get() < 0) return Fail(Error::FromErrno("open", target, errno));
    Result<int64_t> copied = Copy(r, out.get(), target, m.size + 1, buf);
    Result<void> closed = out.Close(target);
    if (!copied && !closed) return Fail(Errorf("%w\n%w", copied.error(), closed.error()));
    if (!copied) return Fail(copied.error());
    if (!closed) return closed;
    if (*copied != m.size) return Fail(Errorf("压缩包成员 %s 不完整或超限", m.name));
  }
  if (auto done = r.Finish(); !done) {
    if (Is(done.error(), archive::ErrTooLarge)) return Fail(kTooLarge);
    return done;
  }
  return {};
}

}  // namespace tavik::modelinstall
