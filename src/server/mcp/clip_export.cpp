#include "server/mcp/clip_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "media/media.h"
#include "platform/http/file_server.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/folder_resolution.h"
#include "server/mcp/tools.h"

namespace tavik::server {
namespace {

// Floating-point spans such as 0.2 → 0.3 come out a hair below their
// decimal length; they still count as that length.
constexpr double kLengthSlack = 1e-9;

// Removes the entry `name` of the directory open as `dir_fd` when it goes,
// unless released; with AT_FDCWD, `name` is a path.
class RemoveOnExit {
 public:
  RemoveOnExit(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  ~RemoveOnExit() {
    if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Release() { name_.clear(); }

 private:
  int dir_fd_;
  std::string name_;
};

// A new file that nobody else holds: its name in its directory, and the
// file open for reading and writing.
struct ExclusiveFile {
  std::string name;
  OwnedFd fd;
};

// Makes a new empty file `<prefix><random><suffix>` with `mode` less the
// umask in the directory open as `dir_fd` (O_PATH will do), or with
// AT_FDCWD in `dir` by its path; errors name it within `dir`. The random
// part is 16 lowercase hexadecimal digits: the indexer's sweep of leftovers
// knows the names by it.
Result<ExclusiveFile> CreateExclusiveAt(int dir_fd, const std::string& dir, std::string_view prefix,
                                        std::string_view suffix, mode_t mode) {
  int last = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = std::string(prefix) + RandomHex(8) + std::string(suffix);
    std::string path = path::Join(dir, name);
    const std::string& at = dir_fd == AT_FDCWD ? path : name;
    if (OwnedFd fd(::openat(dir_fd, at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
        fd.valid()) {
      return ExclusiveFile{std::move(name), std::move(fd)};
    }
    last = errno;
    if (last != EEXIST) return Fail(Error::FromErrno("open", path, last));
  }
  return Fail(Error::FromErrno("open", path::Join(dir, std::string(prefix) + "*" + std::string(suffix)), last));
}

// The same in `dir` by its path, giving the file's path.
Result<std::string> CreateExclusive(const std::string& dir, std::string_view prefix, std::string_view suffix,
                                    mode_t mode) {
  auto made = CreateExclusiveAt(AT_FDCWD, dir, prefix, suffix, mode);
  if (!made) return Fail(made.error());
  return path::Join(dir, made->name);
}

// An existing entry `name` in the directory open as `dir_fd` that a clip
// may replace: nothing, a dangling link, an empty regular file, or a
// regular file that is already a media container. Anything else is
// somebody's data.
bool MayReplace(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) return true;
  OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return false;
  std::array<char, 8> head{};
  ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  return n == static_cast<ssize_t>(head.size()) && LooksLikeMediaContainer(std::string_view(head.data(), head.size()));
}

FileID IDOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Far more levels than any real path has; a walk that has not met the root
// of the file system by then cannot tell.
constexpr int kMaxDepth = 4096;

// Whether the directory open as `dir_fd` is the directory `root` or lies
// below it, found by walking up through ".." and comparing files, so that
// neither a link nor a bind mount on the way hides it. A walk that cannot
// finish answers yes: the caller refuses then.
bool Within(int dir_fd, const FileID& root) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return true;
  OwnedFd held;
  int at = dir_fd;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (IDOf(st) == root) return true;
    OwnedFd up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st {};
    if (!up.valid() || ::fstat(up.get(), &up_st) != 0) return true;
    if (IDOf(up_st) == IDOf(st)) return false;  // the top: ".." is itself
    held = std::move(up);
    at = held.get();
    st = up_st;
  }
  return true;
}

// Whether writing the entry `name` of the directory open as `dir_fd`
// (where `entry` is what lstat saw there, null for nothing) could touch a
// file below `root`: the directory is below it, or the entry is a link to a
// file below it.
bool TouchesFolder(int dir_fd, const std::string& name, const struct stat* entry, const std::string& root) {
  struct stat root_st {};
  // A folder that is not there now has nothing a write could reach.
  if (::stat(root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode)) return false;
  const FileID id = IDOf(root_st);
  if (Within(dir_fd, id)) return true;
  if (entry == nullptr || !S_ISLNK(entry->st_mode)) return false;
  OwnedFd file(::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!file.valid()) return false;  // dangling: no file behind the link
  // The file's directory, by the path the kernel gives the open file.
  std::array<char, 4096> buf{};
  const std::string proc = "/proc/self/fd/" + std::to_string(file.get());
  const ssize_t n = ::readlink(proc.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0 || buf[0] != '/') return true;
  const std::string parent = path::Dir(std::string(buf.data(), static_cast<size_t>(n)));
  OwnedFd parent_fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return true;
  return Within(parent_fd.get(), id);
}

bool IsTSpecial(unsigned char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos; }

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !IsTSpecial(c); }

media::Media ClipRunner() {
  media::Media m = media::New();
  m.FFmpeg = "ffmpeg";
  m.FFProbe = "ffprobe";
  return m;
}

}  // namespace

Result<ClipRange> ClampClipRange(double start, double end, double duration) {
  if (start < 0) return Fail("片段起点不能为负");
  if (!(start < end)) return Fail(Sprintf("片段终点（%.2fs）必须大于起点（%.2fs）", end, start));
  if (duration > 0) {
    if (!(start < duration)) return Fail(Sprintf("片段起点 %.2fs 超出视频时长 %.2fs", start, duration));
    end = std::min(end, duration);
  }
  const double length = end - start;
  if (length + kLengthSlack < kMinClipSeconds) return Fail(Sprintf("片段区间过短（%.2fs），至少 0.1 秒", length));
  if (length > kMaxClipSeconds + kLengthSlack) {
    return Fail(Sprintf("片段时长 %.0fs 超出上限（%d 秒），请拆分导出", length, kMaxClipSeconds));
  }
  return ClipRange{start, end};
}

std::string ClipFileName(std::string_view video_file, double start, double end) {
  std::string base = path::Base(video_file);
  std::string ext = path::Ext(base);
  std::string stem = base.ends_with(ext) ? base.substr(0, base.size() - ext.size()) : base;
  if (stem.empty() || stem == "." || stem == "/") stem = "clip";
  return Sprintf("%s_%s-%ss.mp4", stem, Sprintf("%.1f", start), Sprintf("%.1f", end));
}

std::string AttachmentDisposition(std::string_view filename) {
  bool encode = false;
  bool token = !filename.empty();
  for (unsigned char c : filename) {
    if (c < 0x20 || c > 0x7e) encode = true;
    if (!IsTokenChar(c)) token = false;
  }
  std::string out = "attachment; filename";
  if (encode) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "*=utf-8''";
    for (unsigned char c : filename) {
      if (c <= ' ' || c >= 0x7f || c == '*' || c == '\'' || c == '%' || IsTSpecial(c)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    return out;
  }
  out += '=';
  if (token) return out + std::string(filename);
  out += '"';
  for (char c : filename) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool LooksLikeMediaContainer(std::string_view head) {
  if (head.size() < 8) return false;
  static constexpr std::array<std::string_view, 7> kBoxes = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
  const std::string_view box = head.substr(4, 4);
  for (std::string_view b : kBoxes) {
    if (box == b) return true;
  }
  return false;
}

ClipTargetCheck CheckClipTarget(const FolderRegistry& folders, int dir_fd, const std::string& name) {
  // A catalogue records the path its scan met; a link, a hard link, a bind
  // mount or another spelling reach the same file by paths it never saw, so
  // files are compared, not names. Both the entry at a path and the file it
  // leads to count: replacing either loses a video of the library.
  std::set<std::pair<dev_t, ino_t>> target;
  struct stat entry {};
  const bool exists = ::fstatat(dir_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
  struct stat st {};
  if (exists) {
    target.emplace(entry.st_dev, entry.st_ino);
    if (::fstatat(dir_fd, name.c_str(), &st, 0) == 0) target.emplace(st.st_dev, st.st_ino);
  }
  std::vector<std::string> unread;  // folders whose catalogue could not be read
  for (const auto& [folder, catalogue] : folders.HeldAll()) {
    if (!catalogue) continue;  // the folder has lost its catalogue
    // With nothing there to replace, only a folder the output lies in
    // needs its catalogue read.
    if (!exists && !TouchesFolder(dir_fd, name, nullptr, folder)) continue;
    auto paths = catalogue->PathStates();
    if (!paths) {  // closed by a detach meanwhile, or failing to read
      if (!exists) return {ClipTargetCheck::kUnreadable, folder};
      unread.push_back(folder);
      continue;
    }
    if (!exists) continue;  // readable, and nothing there to compare
    for (const auto& [video, state] : *paths) {
      if (::lstat(video.c_str(), &st) == 0 && target.contains({st.st_dev, st.st_ino})) {
        return {ClipTargetCheck::kCatalogued, ""};
      }
      if (::stat(video.c_str(), &st) == 0 && target.contains({st.st_dev, st.st_ino})) {
        return {ClipTargetCheck::kCatalogued, ""};
      }
    }
  }
  // What such a catalogue holds is unknown: nothing is written in its
  // folder, fresh names included.
  for (const std::string& folder : unread) {
    if (TouchesFolder(dir_fd, name, &entry, folder)) return {ClipTargetCheck::kUnreadable, folder};
  }
  return {};
}

Result<DownloadClipOut> MCPTools::ToolDownloadClip(const Context& ctx, const mcp::CallToolRequest&,
                                                   const DownloadClipArgs& args, mcp::CallToolResult& result) {
  auto resolved = ResolveVideo(folders_, args.Folder, args.VideoID);
  if (!resolved) return Fail(resolved.error());
  auto range = ClampClipRange(args.StartSec, args.EndSec, resolved->video.Duration);
  if (!range) return Fail(range.error());
  const std::string name = ClipFileName(resolved->video.Filename, range->start, range->end);

  std::string target;
  const std::string output(strings::TrimSpace(args.Output));
  if (output.empty()) {
    target = path::Join({resolved->folder, ".tavik", "clips", name});
  } else {
    // The media layer takes absolute outputs only; a relative one means the
    // service's working directory.
    auto abs = path::Abs(output);
    if (!abs) return Fail(Errorf("创建输出目录失败: %w", abs.error()));
    // The system calls would cut the path at a NUL byte and write elsewhere.
    if (abs->find('\0') != std::string::npos) {
      return Fail(Errorf("创建输出目录失败: %w", Error::FromErrno("mkdir", *abs, EINVAL)));
    }
    struct stat st {};
    target = ::stat(abs->c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path::Join(*abs, name) : *abs;
  }
  const std::string dir = path::Dir(target);
  const std::string base = path::Base(target);
  if (auto made = MakeDirs(dir, 0755); !made) return Fail(Errorf("创建输出目录失败: %w", made.error()));
  // The directory is looked up here once and held: the checks, the cut and
  // the rename below all name the entry within this very directory, so a
  // link on the way swapped meanwhile cannot move the write elsewhere.
  OwnedFd held(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!held.valid()) return Fail(Errorf("创建输出目录失败: %w", Error::FromErrno("open", dir, errno)));
  // The tool may be open to any MCP client: it never replaces what is not
  // already a clip, nor a video of the library itself, the source above all
  // (however the path reaches it).
  const ClipTargetCheck check = CheckClipTarget(folders_, held.get(), base);
  if (check.kind == ClipTargetCheck::kCatalogued) {
    return Fail(Sprintf("输出位置是已索引的视频文件，拒绝覆盖: %s", target));
  }
  if (check.kind == ClipTargetCheck::kUnreadable) {
    return Fail(Sprintf("输出位置在已注册目录 %s 内且其索引无法读取，拒绝覆盖: %s", check.folder, target));
  }
  if (!MayReplace(held.get(), base)) return Fail(Sprintf("输出位置已存在且不是视频文件，拒绝覆盖: %s", target));

  // Cut beside the target and renamed onto it only once whole, so that a
  // failed cut leaves the target as it was and two exports of one span never
  // write one file together. ffmpeg writes into the open file itself.
  auto tmp = CreateExclusiveAt(held.get(), dir, ".clip-", ".part", 0666);
  if (!tmp) return Fail(Errorf("片段文件写入失败: %w", tmp.error()));
  RemoveOnExit cleanup(held.get(), tmp->name);
  const double length = range->end - range->start;
  if (auto cut = ClipRunner().Clip(resolved->video.Filepath, tmp->fd.get(), range->start, length, ctx); !cut) {
    return Fail(cut.error());
  }
  if (::renameat(held.get(), tmp->name.c_str(), held.get(), base.c_str()) != 0) {
    return Fail(Errorf("片段文件写入失败: %w", Error::FromErrno("rename", target, errno)));
  }
  cleanup.Release();
  struct stat st {};
  if (::fstat(tmp->fd.get(), &st) != 0) {
    return Fail(Errorf("片段文件写入失败: %w", Error::FromErrno("stat", target, errno)));
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  result.content.push_back(mcp::TextContent{Sprintf("片段已保存: %s（%.1fs–%.1fs，共 %.1fs，%.1f MB）", target,
                                                    range->start, range->end, length, double(size) / 1e6)});
  return DownloadClipOut{target,     resolved->folder, resolved->video.ID, path::Base(target),
                         range->start, range->end,     length,             size};
}

void ServeVideoClip(FolderRegistry& folders, http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") return http::WriteError(w, "不支持的请求方式", 405);
  auto resolved = ResolveVideo(folders, r.Query("path"), r.PathValue("id"));
  if (!resolved) return http::WriteError(w, resolved.error().message(), 400);
  auto start = strconv::ParseFloat64(r.Query("start"));
  auto end = strconv::ParseFloat64(r.Query("end"));
  // "NaN" and "Inf" parse, but are no seconds.
  if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end)) {
    return http::WriteError(w, "start/end 须为数字（秒）", 400);
  }
  auto range = ClampClipRange(*start, *end, resolved->video.Duration);
  if (!range) return http::WriteError(w, range.error().message(), 400);

  const std::string tmp_dir = path::Join({resolved->folder, ".tavik", "tmp"});
  if (auto made = MakeDirs(tmp_dir, 0755); !made) {
    return http::WriteError(w, "创建临时目录失败: " + made.error().message(), 500);
  }
  auto tmp = CreateExclusive(tmp_dir, "clip-", ".mp4", 0600);
  if (!tmp) return http::WriteError(w, "创建临时文件失败: " + tmp.error().message(), 500);
  RemoveOnExit cleanup(AT_FDCWD, *tmp);
  if (auto cut = ClipRunner().Clip(resolved->video.Filepath, *tmp, range->start, range->end - range->start,
                                   r.context());
      !cut) {
    return http::WriteError(w, cut.error().message(), 500);
  }
  auto content = http::FileContent::Open(*tmp);
  if (!content) return http::WriteError(w, content.error().message(), 500);
  const std::string name = ClipFileName(resolved->video.Filename, range->start, range->end);
  w.header().Set("Content-Type", "video/mp4");
  w.header().Set("Content-Disposition", AttachmentDisposition(name));
  http::ServeContent(w, r, name, (*content)->modified(), **content);
}

}  // namespace tavik::server
