#include "asrmodels/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/archive/archive.h"

namespace tavik::asrmodels::internal {
namespace {

constexpr int64_t kMaxMembers = 100000;
constexpr int64_t kMaxMemberSize = int64_t{8} << 30;
constexpr int64_t kMaxTotalSize = int64_t{32} << 30;

// The path of the address, without query or fragment.
std::string UrlPath(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return "/";
  url.remove_prefix(slash);
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Pulls a member's data; one interface over an archive member and a plain file.
using ReadFn = std::function<Result<size_t>(std::span<char>)>;

class Unpacker {
 public:
  Unpacker(const std::string& target, std::set<std::string> wanted, const Context& ctx)
      : target_(target), wanted_(std::move(wanted)), ctx_(ctx) {}

  // One member, in the order of checks the format promises.
  Result<void> Member(std::string name, archive::MemberType type, int64_t size, const ReadFn& read) {
    if (++count_ > kMaxMembers) return Fail("压缩包成员过多");
    if (auto err = ctx_.Err()) return Fail(*err);
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with("/")) name.pop_back();
    bool is_dir = type == archive::MemberType::kDirectory;
    // The root entry, written "." or "./" by some tar programs.
    if (name.empty() || name == ".") {
      if (is_dir) return {};
      return Fail("压缩包根目录不合法");
    }
    if (!SafeRelative(name)) return Fail(Errorf("压缩包内不安全的路径 %q", name));
    if (type != archive::MemberType::kFile && !is_dir) {
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", name));
    }
    if (size > kMaxMemberSize || total_ + size > kMaxTotalSize) return Fail("压缩包解压后超过大小上限");
    total_ += size;
    if (is_dir) return {};

    std::string rel, top;
    if (wanted_.contains(name)) {
      rel = name;
    } else {
      size_t slash = name.find('/');
      if (slash == std::string::npos || !wanted_.contains(name.substr(slash + 1))) return {};
      rel = name.substr(slash + 1);
      top = name.substr(0, slash);
    }
    if (!top_set_) {
      top_ = top;
      top_set_ = true;
    } else if (top != top_) {
      return Fail("压缩包内模型目录结构不一致");
    }
    if (!written_.insert(rel).second) return Fail(Errorf("压缩包内必需文件重复: %s", rel));
    return Write(name, rel, size, read);
  }

 private:
  Result<void> Write(const std::string& name, const std::string& rel, int64_t size, const ReadFn& read) {
    std::string file = path::Join(target_, rel);
    // `target_` is our fresh directory and `rel` a checked catalogue path, so
    // nothing on the way can be a link.
    if (auto r = MakeDirs(path::Dir(file), 0755); !r) return r;
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(Error::FromErrno("open", file, errno));
    Result<int64_t> copied = Copy(fd, file, size + 1, read);
    std::optional<Error> close_err;
    if (::fsync(fd) != 0) close_err = Error::FromErrno("sync", file, errno);
    if (::close(fd) != 0 && !close_err) close_err = Error::FromErrno("close", file, errno);
    if (!copied && close_err) return Fail(Errorf("%w\n%w", copied.error(), *close_err));
    if (!copied) return Fail(copied.error());
    if (close_err) return Fail(*close_err);
    if (*copied != size) return Fail(Errorf("压缩包成员 %s 不完整或超限", name));
    return {};
  }

  Result<int64_t> Copy(int fd, const std::string& file, int64_t limit, const ReadFn& read) {
    std::vector<char> buf(256 * 1024);
    int64_t n = 0;
    while (n < limit) {
      if (auto err = ctx_.Err()) return Fail(*err);
      size_t want = static_cast<size_t>(std::min<int64_t>(limit - n, buf.size()));
      auto got = read(std::span(buf.data(), want));
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      for (size_t off = 0; off < *got;) {
        ssize_t w = ::write(fd, buf.data() + off, *got - off);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(Error::FromErrno("write", file, errno));
        off += static_cast<size_t>(w);
      }
      n += static_cast<int64_t>(*got);
    }
    return n;
  }

  const std::string& target_;
  const std::set<std::string> wanted_;
  const Context& ctx_;
  int64_t count_ = 0;
  int64_t total_ = 0;
  std::set<std::string> written_;
  std::string top_;
  bool top_set_ = false;
};

Result<void> UnpackArchive(const std::string& file, archive::Format format, Unpacker& u,
                           const Context& ctx) {
  archive::Limits limits;
  if (format != archive::Format::kZip) limits.max_stream_bytes = kMaxTotalSize;
  auto reader = archive::Open(file, format, limits, ctx);
  if (!reader) return Fail(reader.error());
  archive::Reader& r = **reader;
  ReadFn read = [&r](std::span<char> buf) { return r.Read(buf); };
  while (true) {
    auto next = r.Next();
    if (!next) {
      if (Is(next.error(), archive::ErrTooLarge)) return Fail("压缩包解压后超过大小上限");
      return Fail(next.error());
    }
    if (!*next) break;
    const archive::Member& m = **next;
    if (format == archive::Format::kZip) {
      if (m.size > kMaxMemberSize) return Fail("压缩包成员超过大小上限");
    } else if (m.type != archive::MemberType::kFile && m.type != archive::MemberType::kDirectory) {
      // Links, special files and global headers are refused as they come,
      // before anything else is looked at.
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", m.name));
    }
    if (auto res = u.Member(m.name, m.type, m.size, read); !res) return res;
  }
  if (auto done = r.Finish(); !done) {
    if (Is(done.error(), archive::ErrTooLarge)) return Fail("压缩包解压后超过大小上限");
    return Fail(done.error());
  }
  return {};
}

}  // namespace

Result<void> Unpack(const std::string& archive_file, const std::string& target, const Model& model,
                    const Context& ctx) {
  auto required = RequiredFiles(model);
  if (!required) return Fail(required.error());
  Unpacker u(target, std::set<std::string>(required->begin(), required->end()), ctx);
  std::string url_path = UrlPath(model.url);
  if (auto format = archive::FormatFromName(url_path)) {
    return UnpackArchive(archive_file, *format, u, ctx);
  }
  // A bare file download is that file itself when it is the model's only one.
  if (required->size() == 1 && path::Base(url_path) == required->front()) {
    int fd = ::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", archive_file, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      Error err = Error::FromErrno("stat", archive_file, errno);
      ::close(fd);
      return Fail(err);
    }
    ReadFn read = [fd, &archive_file](std::span<char> buf) -> Result<size_t> {
      while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(Error::FromErrno("read", archive_file, errno));
      }
    };
    auto res = u.Member(required->front(), archive::MemberType::kFile, st.st_size, read);
    ::close(fd);
    return res;
  }
  return Fail("不支持的模型压缩包格式");
}

}  // namespace tavik::asrmodels::internal
