#include "doctor/internal/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::doctor::internal {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The elements of a name stripTopDir kept, without its trailing "/".
std::vector<std::string> Elements(std::string_view rel) {
  if (rel.ends_with("/")) rel.remove_suffix(1);
  return strings::Split(rel, "/");
}

// Opens the first `count` elements of `parts` beneath `dir` as directories,
// making the missing ones (the last with `last_mode`, the others 0755), and
// follows no symbolic link on the way: a link where a directory should be
// fails instead of leading the write elsewhere. `dir` itself is the
// caller's target and is made (0755, with its parents) when missing.
Result<Fd> OpenDirsBeneath(const std::string& dir, const std::vector<std::string>& parts, size_t count,
                           mode_t last_mode = 0755) {
  int root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 && errno == ENOENT) {
    if (auto made = MakeDirs(dir, 0755); !made) return Fail(made.error());
    root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (root < 0) return Fail(Error::FromErrno("open", dir, errno));
  Fd cur(root);
  std::string at = dir;
  for (size_t i = 0; i < count; ++i) {
    at = path::Join(at, parts[i]);
    mode_t mode = i + 1 == count ? last_mode : 0755;
    if (::mkdirat(cur.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir", at, errno));
    }
    int fd = ::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", at, errno));
    cur = Fd(fd);
  }
  return cur;
}

// Creates or truncates the file `rel` beneath `dir` for writing.
Result<Fd> CreateBeneath(const std::string& dir, std::string_view rel, mode_t mode) {
  std::vector<std::string> parts = Elements(rel);
  const std::string shown = path::Join(dir, rel);
  auto parent = OpenDirsBeneath(dir, parts, parts.size() - 1);
  if (!parent) return Fail(parent.error());
  int fd = ::openat(parent->get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                    mode);
  if (fd < 0) return Fail(Errorf("写出 %s: %w", shown, Error::FromErrno("open", shown, errno)));
  return Fd(fd);
}

// Copies up to `limit` bytes of `read` to `fd`; the count copied.
Result<int64_t> Copy(const archive::ReadFunc& read, int fd, const std::string& shown, int64_t limit) {
  // Sized for the member: archives of many small files are common.
  size_t size = kCopyBuffer;
  if (limit >= 0 && limit < static_cast<int64_t>(size)) size = static_cast<size_t>(std::max<int64_t>(limit, 1));
  std::vector<char> buf(size);
  int64_t n = 0;
  while (limit < 0 || n < limit) {
    size_t want = buf.size();
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - n, static_cast<int64_t>(want)));
    auto got = read(std::span(buf.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (auto w = WriteAll(fd, std::string_view(buf.data(), *got), shown); !w) return Fail(w.error());
    n += static_cast<int64_t>(*got);
  }
  return n;
}

// Closes `fd`, keeping the first of the two failures.
Result<int64_t> CloseAfter(Fd& fd, Result<int64_t> copied, const std::string& shown) {
  if (::close(fd.Release()) != 0 && copied) return Fail(Error::FromErrno("close", shown, errno));
  return copied;
}

// Counts what an archive would write against the limits.
class Budget {
 public:
  explicit Budget(const UnpackLimits& limits) : limits_(limits) {}

  Result<void> Entry() {
    if (++entries_ > limits_.max_entries) return Fail("压缩包成员过多");
    return {};
  }
  Result<void> Member(int64_t size) {
    if (size > limits_.max_member_size || size > limits_.max_total_size - total_) {
      return Fail("压缩包解压后超过大小上限");
    }
    total_ += size;
    return {};
  }

 private:
  const UnpackLimits& limits_;
  int64_t entries_ = 0;
  int64_t total_ = 0;
};

// Where a zip entry goes: its name below `dir`, or nothing to skip it.
using ZipTarget = std::function<std::optional<std::string>(const archive::Member&)>;

Result<std::unique_ptr<archive::Reader>> OpenZip(const std::string& zip_path) {
  auto r = archive::Open(zip_path, archive::Format::kZip, {}, {});
  if (!r) return Fail(Errorf("打开 zip: %w", r.error()));
  return r;
}

Result<void> UnpackZip(const std::string& zip_path, const std::string& dir, const ZipTarget& target,
                       const Logf& logf, const UnpackLimits& limits) {
  // The central directory is read through once before anything is written,
  // so an archive over its limits leaves nothing behind.
  {
    auto r = OpenZip(zip_path);
    if (!r) return Fail(r.error());
    Budget budget(limits);
    while (true) {
      auto next = (*r)->Next();
      if (!next) return Fail(Errorf("打开 zip: %w", next.error()));
      if (!*next) break;
      if (auto e = budget.Entry(); !e) return e;
      const archive::Member& m = **next;
      if (m.type != archive::MemberType::kFile || !target(m)) continue;
      if (auto s = budget.Member(m.size); !s) return s;
    }
  }
  auto r = OpenZip(zip_path);
  if (!r) return Fail(r.error());
  archive::Reader& reader = **r;
  archive::ReadFunc read = [&reader](std::span<char> buf) { return reader.Read(buf); };
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Errorf("打开 zip: %w", next.error()));
    if (!*next) return {};
    const archive::Member& m = **next;
    std::optional<std::string> rel = target(m);
    if (!rel) continue;
    if (m.type == archive::MemberType::kDirectory) {
      std::vector<std::string> parts = Elements(*rel);
      if (auto d = OpenDirsBeneath(dir, parts, parts.size()); !d) return Fail(d.error());
    } else if (m.type == archive::MemberType::kFile) {
      if (auto w = writeMember(read, dir, *rel, m.size); !w) return w;
    } else {
      continue;  // links and the like are never made
    }
    Log(logf, "  ✓ %s", {*rel});
  }
}

}  // namespace

std::optional<std::string> stripTopDir(std::string_view name) {
  if (name.starts_with("./")) name.remove_prefix(2);
  // ".." anywhere, the top directory included: a top named ".." is no
  // release archive's.
  if (name.starts_with("/") || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(slash + 1);
  if (rest.empty()) return std::nullopt;
  // An empty element ("top//etc/x") would make the rest absolute, and a path
  // joined from it could then leave the directory.
  for (const std::string& e : Elements(rest)) {
    if (e.empty() || e == ".") return std::nullopt;
  }
  return std::string(rest);
}

Result<void> writeTarMember(archive::Reader& reader, const archive::Member& member, const std::string& dir,
                            const std::string& rel) {
  const std::string shown = path::Join(dir, rel);
  if (member.type == archive::MemberType::kDirectory) {
    std::vector<std::string> parts = Elements(rel);
    // Owner rwx always, so that what the archive puts inside can be written.
    auto d = OpenDirsBeneath(dir, parts, parts.size(), (member.mode & 0777) | 0700);
    if (!d) return Fail(d.error());
    return {};
  }
  if (member.type != archive::MemberType::kFile) return {};
  auto fd = CreateBeneath(dir, rel, member.mode & 0777);
  if (!fd) return Fail(fd.error());
  archive::ReadFunc read = [&reader](std::span<char> buf) { return reader.Read(buf); };
  // The reader never yields more than the member's size.
  auto copied = CloseAfter(*fd, Copy(read, fd->get(), shown, member.size < INT64_MAX ? member.size + 1 : member.size), shown);
  if (!copied) return Fail(Errorf("写入 %s: %w", shown, copied.error()));
  return {};
}

Result<void> writeMember(const archive::ReadFunc& read, const std::string& dir, const std::string& rel,
                         int64_t declared) {
  const std::string shown = path::Join(dir, rel);
  auto fd = CreateBeneath(dir, rel, 0755);
  if (!fd) return Fail(fd.error());
  auto copied = CloseAfter(*fd, Copy(read, fd->get(), shown, declared + 1), shown);
  if (!copied) return Fail(Errorf("写入 %s: %w", shown, copied.error()));
  if (*copied != declared) return Fail(Errorf("压缩包成员 %s 不完整: %d/%d", shown, *copied, declared));
  return {};
}

Result<void> extractTarMembers(archive::Reader& reader, const std::string& dir, const MemberFilter& filter,
                               const Logf& logf, const UnpackLimits& limits) {
  Budget budget(limits);
  while (true) {
    auto next = reader.Next();
    if (!next) return Fail(Errorf("读取 tar 流: %w", next.error()));
    if (!*next) return {};
    const archive::Member& m = **next;
    std::optional<std::string> rel = stripTopDir(m.name);
    if (!rel || (filter && !filter(*rel))) continue;
    if (auto e = budget.Entry(); !e) return e;
    if (m.type == archive::MemberType::kFile) {
      if (auto s = budget.Member(m.size); !s) return s;
    }
    if (auto w = writeTarMember(reader, m, dir, *rel); !w) return w;
    Log(logf, "  ✓ %s", {*rel});
  }
}

Result<void> extractZipFile(const std::string& zip_path, const std::string& dir, const MemberFilter& filter,
                            const Logf& logf, const UnpackLimits& limits) {
  auto target = [&](const archive::Member& m) -> std::optional<std::string> {
    std::optional<std::string> rel = stripTopDir(m.name);
    if (!rel || (filter && !filter(*rel))) return std::nullopt;
    return rel;
  };
  return UnpackZip(zip_path, dir, target, logf, limits);
}

Result<void> extractFlatZipFile(const std::string& zip_path, const std::string& dir, const MemberFilter& keep,
                                const Logf& logf, const UnpackLimits& limits) {
  auto target = [&](const archive::Member& m) -> std::optional<std::string> {
    if (m.type == archive::MemberType::kDirectory || m.name.ends_with("/")) return std::nullopt;
    std::string base = path::Base(m.name);
    if (base.empty() || base == "." || base == ".." || base == "/" || !keep(base)) return std::nullopt;
    return base;
  };
  return UnpackZip(zip_path, dir, target, logf, limits);
}

Result<void> publishDir(const std::string& staged, const std::string& final_dir) {
  const std::string previous = path::Join(staged, "previous");
  struct stat st {};
  bool moved = false;
  if (::lstat(final_dir.c_str(), &st) == 0) {
    // The old copy would land on a "previous" of the new one's own: the
    // rename would replace it when empty, and the clean-up remove it.
    if (::lstat(previous.c_str(), &st) == 0) {
      return Fail(Errorf("发布目录 %s: 暂存目录里已有 previous", final_dir));
    }
    if (::rename(final_dir.c_str(), previous.c_str()) != 0) {
      return Fail(Error::FromErrno("rename", final_dir + " " + previous, errno));
    }
    moved = true;
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno("lstat", final_dir, errno));
  }
  if (::rename(staged.c_str(), final_dir.c_str()) != 0) {
    Error err = Error::FromErrno("rename", staged + " " + final_dir, errno);
    if (moved) (void)::rename(previous.c_str(), final_dir.c_str());  // the old copy back; nothing more to try
    return Fail(err);
  }
  if (moved) (void)RemoveAll(path::Join(final_dir, "previous"));  // a leftover is harmless
  return {};
}

Result<std::string> MakeTempDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = path::Join(parent, std::string(prefix) + "XXXXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
  return tmpl;
}

RemoveTreeOnExit::~RemoveTreeOnExit() { (void)RemoveAll(dir_); }  // a leftover staging directory is harmless

}  // namespace tavik::doctor::internal
