#include "asrmodels/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "asrmodels/validate.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "platform/archive/archive.h"
#include "platform/archive/member_writer.h"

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

// Decides, member by member, what of an archive is written: the model's
// required files, all at the top or all below one common top directory.
class Unpacker {
 public:
  Unpacker(std::set<std::string> wanted, const Context& ctx) : wanted_(std::move(wanted)), ctx_(ctx) {}

  // Where one member goes (nothing: skipped), in the order of checks the
  // format promises.
  Result<std::optional<archive::Placement>> Place(std::string name, archive::MemberType type, int64_t size) {
    if (++count_ > kMaxMembers) return Fail("压缩包成员过多");
    if (auto err = ctx_.Err()) return Fail(*err);
    if (name.starts_with("./")) name.erase(0, 2);
    if (name.ends_with("/")) name.pop_back();
    bool is_dir = type == archive::MemberType::kDirectory;
    // The root entry, written "." or "./" by some tar programs.
    if (name.empty() || name == ".") {
      if (is_dir) return std::nullopt;
      return Fail("压缩包根目录不合法");
    }
    if (!SafeRelative(name)) return Fail(Errorf("压缩包内不安全的路径 %q", name));
    if (type != archive::MemberType::kFile && !is_dir) {
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", name));
    }
    if (size > kMaxMemberSize || total_ + size > kMaxTotalSize) return Fail("压缩包解压后超过大小上限");
    total_ += size;
    if (is_dir) return std::nullopt;

    std::string rel, top;
    if (wanted_.contains(name)) {
      rel = name;
    } else {
      size_t slash = name.find('/');
      if (slash == std::string::npos || !wanted_.contains(name.substr(slash + 1))) return std::nullopt;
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
    placed_ = name;
    return archive::Placement{.name = rel, .mode = 0644, .sync = true};
  }

  // After the member Place placed last was written with `written` bytes.
  Result<void> Written(int64_t written, int64_t size) const {
    if (written != size) return Fail(Errorf("压缩包成员 %s 不完整或超限", placed_));
    return {};
  }

 private:
  const std::set<std::string> wanted_;
  const Context& ctx_;
  int64_t count_ = 0;
  int64_t total_ = 0;
  std::set<std::string> written_;
  std::string top_;
  bool top_set_ = false;
  std::string placed_;  // the last placed member's name
};

Result<void> UnpackArchive(const std::string& file, archive::Format format, Unpacker& u,
                           archive::Destination& dest, const Context& ctx) {
  archive::Limits limits;
  if (format != archive::Format::kZip) limits.max_stream_bytes = kMaxTotalSize;
  auto reader = archive::Open(file, format, limits, ctx);
  if (!reader) return Fail(reader.error());
  archive::Reader& r = **reader;
  archive::MemberRules rules;
  rules.ctx = ctx;
  rules.reader_failed = [](Error e) {
    if (Is(e, archive::ErrTooLarge)) return Error("压缩包解压后超过大小上限");
    return e;
  };
  rules.place = [&](const archive::Member& m) -> Result<std::optional<archive::Placement>> {
    if (format == archive::Format::kZip) {
      if (m.size > kMaxMemberSize) return Fail("压缩包成员超过大小上限");
    } else if (m.type != archive::MemberType::kFile && m.type != archive::MemberType::kDirectory) {
      // Links, special files and global headers are refused as they come,
      // before anything else is looked at.
      return Fail(Errorf("压缩包内不允许链接与特殊成员: %s", m.name));
    }
    return u.Place(m.name, m.type, m.size);
  };
  rules.written = [&u](const archive::Member& m, const archive::Placement&, int64_t written) {
    return u.Written(written, m.size);
  };
  if (auto w = archive::WriteMembers(r, dest, rules); !w) return w;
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
  Unpacker u(std::set<std::string>(required->begin(), required->end()), ctx);
  // `target` is our fresh directory and each place a checked catalogue
  // path, so nothing on the way can be a link; the writer follows none all
  // the same.
  archive::Destination dest(target);
  std::string url_path = UrlPath(model.url);
  if (auto format = archive::FormatFromName(url_path)) {
    return UnpackArchive(archive_file, *format, u, dest, ctx);
  }
  // A bare file download is that file itself when it is the model's only one.
  if (required->size() == 1 && path::Base(url_path) == required->front()) {
    OwnedFd fd(::open(archive_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Fail(Error::FromErrno("open", archive_file, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      Error err = Error::FromErrno("stat", archive_file, errno);
      return Fail(err);
    }
    archive::ReadFunc read = [&fd, &archive_file, &ctx](std::span<char> buf) -> Result<size_t> {
      if (auto err = ctx.Err()) return Fail(*err);
      while (true) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(Error::FromErrno("read", archive_file, errno));
      }
    };
    Result<void> res = [&]() -> Result<void> {
      auto placed = u.Place(required->front(), archive::MemberType::kFile, st.st_size);
      if (!placed) return Fail(placed.error());
      if (!*placed) return {};
      auto written = dest.WriteFile(**placed, read, st.st_size + 1);
      if (!written) return Fail(written.error());
      auto whole = u.Written(*written, st.st_size);
      if (!whole) (void)dest.Remove(**placed);  // best effort: the count is the failure to report
      return whole;
    }();
    return res;
  }
  return Fail("不支持的模型压缩包格式");
}

}  // namespace tavik::asrmodels::internal
