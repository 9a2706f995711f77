#include "doctor/internal/unpack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/archive/member_writer.h"

namespace tavik::doctor::internal {
namespace {

// The name stripTopDir kept, without its trailing "/".
std::string Trimmed(std::string_view rel) {
  if (rel.ends_with("/")) rel.remove_suffix(1);
  return std::string(rel);
}

// The member writer's failure in our words: "写出 %s: %w" when the file
// cannot be created, "写入 %s: %w" when its content cannot be written (the
// first failure only); failing directories and anything else unchanged.
Error Worded(const Error& err) {
  const archive::WriteFailure* f = As<archive::WriteFailure>(err);
  if (f == nullptr) return err;
  switch (f->step) {
    case archive::WriteFailure::Step::kCreate:
      return Errorf("写出 %s: %w", f->path, err);
    case archive::WriteFailure::Step::kWrite:
      return Errorf("写入 %s: %w", f->path, f->first);
    default:
      return err;
  }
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
  archive::Destination dest(dir, true);
  std::string rel;  // the current member's, as logged
  archive::MemberRules rules;
  rules.reader_failed = [](Error e) { return Errorf("打开 zip: %w", e); };
  rules.place = [&](const archive::Member& m) -> Result<std::optional<archive::Placement>> {
    std::optional<std::string> t = target(m);
    // Links and the like are never made.
    if (!t || (m.type != archive::MemberType::kDirectory && m.type != archive::MemberType::kFile)) {
      return std::nullopt;
    }
    rel = std::move(*t);
    return archive::Placement{.name = Trimmed(rel), .mode = 0755, .replace = true};
  };
  rules.written = [&](const archive::Member& m, const archive::Placement& p, int64_t written) -> Result<void> {
    if (m.type == archive::MemberType::kFile && written != m.size) {
      return Fail(Errorf("压缩包成员 %s 不完整: %d/%d", path::Join(dir, p.name), written, m.size));
    }
    Log(logf, "  ✓ %s", {rel});
    return {};
  };
  if (auto w = archive::WriteMembers(**r, dest, rules); !w) return Fail(Worded(w.error()));
  return {};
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
  for (const std::string& e : strings::Split(Trimmed(rest), "/")) {
    if (e.empty() || e == ".") return std::nullopt;
  }
  return std::string(rest);
}

Result<void> writeMember(const archive::ReadFunc& read, const std::string& dir, const std::string& rel,
                         int64_t declared) {
  archive::Destination dest(dir, true);
  archive::Placement p{.name = Trimmed(rel), .mode = 0755, .replace = true};
  auto copied = dest.WriteFile(p, read, declared + 1);
  if (!copied) return Fail(Worded(copied.error()));
  if (*copied != declared) {
    (void)dest.Remove(p);  // best effort: the count is the failure to report
    return Fail(Errorf("压缩包成员 %s 不完整: %d/%d", path::Join(dir, rel), *copied, declared));
  }
  return {};
}

Result<void> extractTarMembers(archive::Reader& reader, const std::string& dir, const MemberFilter& filter,
                               const Logf& logf, const UnpackLimits& limits) {
  Budget budget(limits);
  archive::Destination dest(dir, true);
  std::string rel;  // the current member's, as logged
  archive::MemberRules rules;
  rules.reader_failed = [](Error e) { return Errorf("读取 tar 流: %w", e); };
  rules.place = [&](const archive::Member& m) -> Result<std::optional<archive::Placement>> {
    std::optional<std::string> kept = stripTopDir(m.name);
    if (!kept || (filter && !filter(*kept))) return std::nullopt;
    if (auto e = budget.Entry(); !e) return Fail(e.error());
    if (m.type == archive::MemberType::kDirectory) {
      rel = std::move(*kept);
      // Owner rwx always, so that what the archive puts inside can be written.
      return archive::Placement{.name = Trimmed(rel), .mode = (m.mode & 0777) | 0700};
    }
    if (m.type == archive::MemberType::kFile) {
      if (auto s = budget.Member(m.size); !s) return Fail(s.error());
      rel = std::move(*kept);
      return archive::Placement{.name = Trimmed(rel), .mode = m.mode & 0777, .replace = true};
    }
    // Links and special members write nothing, yet count and are logged.
    Log(logf, "  ✓ %s", {*kept});
    return std::nullopt;
  };
  rules.written = [&](const archive::Member&, const archive::Placement&, int64_t) -> Result<void> {
    Log(logf, "  ✓ %s", {rel});
    return {};
  };
  if (auto w = archive::WriteMembers(reader, dest, rules); !w) return Fail(Worded(w.error()));
  return {};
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

}  // namespace tavik::doctor::internal
