#include "platform/archive/extract.h"

#include "base/format.h"
#include "base/path.h"

namespace tavik::archive {
namespace {

bool LinkStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::string resolved = path::Clean(path::Join(path::Dir(name), target));
  return resolved != ".." && !resolved.starts_with("../") && !path::IsAbs(resolved);
}

}  // namespace

Result<ExtractStats> Extract(const std::string& file, Format format, const std::string& dir,
                             const ExtractOptions& options, Context ctx) {
  Destination dest(dir);
  if (auto opened = dest.Open(); !opened) return Fail(opened.error());
  auto reader = Open(file, format, options.limits, std::move(ctx));
  if (!reader) return Fail(reader.error());
  Reader& r = **reader;
  ExtractStats stats;
  MemberRules rules;
  rules.place = [&options](const Member& m) -> Result<std::optional<Placement>> {
    std::string_view raw = m.name;
    if ((raw == "." || raw == "./") && m.type == MemberType::kDirectory) return std::nullopt;
    std::string name = CleanMemberName(raw);
    if (name.empty()) return Fail(Errorf("%w: %q", ErrUnsafePath, m.name));
    bool is_link = m.type == MemberType::kSymlink;
    if (m.type == MemberType::kHardlink || m.type == MemberType::kOther ||
        (is_link && !options.allow_symlinks)) {
      return Fail(Errorf("%w: %q", ErrSpecialMember, m.name));
    }
    if (is_link && !LinkStaysInside(name, m.link_target)) {
      return Fail(Errorf("%w: %q -> %q", ErrUnsafePath, m.name, m.link_target));
    }
    if (options.want && !options.want(name)) return std::nullopt;
    uint32_t mode = m.mode == 0 ? 0644 : (m.mode & 0755) | 0600;
    if (m.type == MemberType::kDirectory) mode = 0755;
    return Placement{.name = std::move(name), .mode = mode};
  };
  rules.written = [&stats](const Member& m, const Placement&, int64_t written) -> Result<void> {
    if (m.type != MemberType::kFile) return {};
    if (written != m.size) return Fail(Errorf("archive: %s: %w", m.name, ErrUnexpectedEOF));
    ++stats.files;
    stats.bytes += written;
    return {};
  };
  if (auto w = WriteMembers(r, dest, rules); !w) return Fail(w.error());
  if (auto f = r.Finish(); !f) return Fail(f.error());
  if (auto c = dest.CheckLinks(); !c) return Fail(c.error());
  return stats;
}

}  // namespace tavik::archive
