/*
 * Fetches one remote asset into a destination file and reports its SHA-256 and size, either over
 * HTTP or by running yt-dlp. The HTTP path writes to a neighbour named with ".part", hashing and
 * counting as the bytes pass, and renames it over the destination only when everything has
 * succeeded. The yt-dlp path cannot see the bytes, so it looks for the file the program left
 * behind and hashes that. The file also holds the helpers that make names fit for the file system
 * and sizes readable.
 */
#include "adsync/downloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/format.h"
#include "base/log_sink.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process/process.h"

namespace tavik::adsync {
namespace {

constexpr auto kProgressEvery = std::chrono::milliseconds(200);
constexpr size_t kOutputTail = 200;
// Counted in code points, not bytes: 80 Chinese characters of three bytes each take up 240 bytes.
constexpr size_t kMaxNameRunes = 80;

// Purely textual: "a.mp4" gives ".", "/a.mp4" gives "/" and "/x/a.mp4" gives "/x".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// For clean-up after a failure, where the error already in hand is the one to report.
void RemoveQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

// A file that isn't there counts as success, since its absence is the goal.
Result<void> RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", path, errno));
  return {};
}

// Replaces an existing target in one step, so readers see the old file or the new one. Source and
// target must be on the same file system, which holds here because they share a directory.
Result<void> RenameOver(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::FromErrno("rename", from + " " + to, errno));
  }
  return {};
}

// The part file: written once, read never; closed exactly once.
class PartFile {
 public:
  Result<void> Create(const std::string& path) {
    // Removing the old entry first makes open create a fresh file instead of truncating whatever a
    // former run left under that name, a link included.
    if (auto r = RemoveIfPresent(path); !r) return r;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd_.valid()) return Fail(Error::FromErrno("open", path, errno));
    // Set only once the file is open, so created() tells Download whether there is a file of its
    // own to delete.
    path_ = path;
    return {};
  }
  Result<void> Write(std::string_view data) { return WriteAll(fd_.get(), data, path_); }
  Result<void> Close() {
    if (fd_.Close() != 0) return Fail(Error::FromErrno("close", path_, errno));
    return {};
  }
  bool created() const { return !path_.empty(); }

 private:
  OwnedFd fd_;
  std::string path_;
};

Result<Fetched> HashFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(Error::FromErrno("open", path, errno));
  Sha256 h;
  int64_t n = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      // A signal that arrives before any data is no error; the read is simply repeated.
      if (errno == EINTR) continue;
      const int e = errno;
      return Fail(Error::FromErrno("read", path, e));
    }
    if (got == 0) break;
    h.Update(buf.data(), static_cast<size_t>(got));
    n += got;
  }
  return Fetched{h.FinalHex(), n};
}

}  // namespace

// Units are powers of 1024: 1023 gives "1023B", 1536 gives "1.5KB" and one and a half gigabytes
// give "1.50GB".
std::string humanBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.2f}GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f}MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / kKB);
}

// Control characters are dropped while separators and wildcards become underscores, so "a/b:c"
// turns into "a_b_c" and a line break vanishes without a trace.
std::string sanitizeChars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    utf8::Decoded d = utf8::DecodeRune(name, i);
    i += d.width;
    char32_t r = d.rune;
    if (r < 32 || r == 127) continue;
    switch (r) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        out.push_back('_');
        break;
      default:
        utf8::AppendRune(out, r);
    }
  }
  return out;
}

// The order matters: blanks go first so that the dots behind them are exposed, and the cut comes
// last. " ..a/b. " becomes " ..a_b. ", then "..a_b.", then "a_b". A name of nothing but dots ends
// up empty and is replaced by "asset".
std::string SanitizeFilename(std::string_view name) {
  const std::string out = sanitizeChars(name);
  std::string_view s = strings::TrimSpace(out);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::string cut(utf8::TruncateRunes(s, kMaxNameRunes));
  return cut.empty() ? "asset" : cut;
}

// last_ starts at the time of construction, so a transfer that is over within 200 ms logs no
// progress.
countWriter::countWriter(std::function<Result<void>(std::string_view)> w, LogSink logf, int64_t total,
                         const Clock& clock)
    : w_(std::move(w)), logf_(std::move(logf)), total_(total), clock_(clock), last_(clock_.SteadyNow()) {}

Result<void> countWriter::Write(std::string_view bytes) {
  Result<void> r = w_(bytes);
  // Counts only bytes the inner writer took, so the progress and the size limit in Download
  // reflect what is in the file.
  if (r) wrote_ += static_cast<int64_t>(bytes.size());
  if (logf_) {
    Clock::SteadyTime t = clock_.SteadyNow();
    if (t - last_ > kProgressEvery) {
      last_ = t;
      // A total of 0 means the server declared no length, and then only the amount so far is
      // shown.
      if (total_ > 0) {
        logf_("  下载中 " + humanBytes(wrote_) + "/" + humanBytes(total_));
      } else {
        logf_("  下载中 " + humanBytes(wrote_));
      }
    }
  }
  return r;
}

downloader::downloader(DownloaderOptions options) : options_(std::move(options)), http_(options_.http) {
  // Zero or less selects the default of 4 GiB. The 4 is widened before the shift because the
  // result does not fit a 32-bit int.
  if (options_.max_bytes <= 0) options_.max_bytes = int64_t{4} << 30;
}

Result<Fetched> downloader::Download(const Context& ctx, const std::string& url, const std::string& dest,
                                     const LogSink& logf) const {
  const int64_t max = options_.max_bytes;
  http::DownloadPolicy policy;
  policy.schemes = {"https", "http"};
  policy.redirect_schemes = {"https", "http"};
  policy.header_timeout = options_.header_timeout;
  policy.texts.status = "下载返回 %d";
  policy.texts.short_transfer = "下载不完整: %d/%d 字节";

  const std::string part_path = dest + ".part";
  PartFile part;
  Sha256 hash;
  std::optional<countWriter> counter;
  int64_t declared = 0;
  std::optional<Error> over_limit;

  auto on_head = [&](const http::DownloadHead& head) -> Result<void> {
    // 0 stands for no declared length; the limit is then enforced by the sink alone.
    declared = head.content_length.value_or(0);
    // Refused before the directory or the part file is made, so an oversized file leaves nothing
    // on disk.
    if (declared > max) return Fail(Errorf("文件 %d 字节超过单文件上限 %d", declared, max));
    if (auto r = MakeDirs(DirOf(dest), 0755); !r) return r;
    if (auto r = part.Create(part_path); !r) return r;
    counter.emplace(
        [&](std::string_view b) -> Result<void> {
          if (auto r = part.Write(b); !r) return r;
          // Hashed after the write has succeeded, so the digest covers exactly the bytes in the
          // part file.
          hash.Update(b);
          return {};
        },
        logf, declared);
    return {};
  };
  auto sink = [&](std::string_view chunk) -> Result<void> {
    // At most one byte past the limit is read: enough to know it is too long.
    const int64_t room = max + 1 - counter->wrote();
    if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<size_t>(room));
    if (auto r = counter->Write(chunk); !r) return r;
    if (counter->wrote() > max) {
      over_limit = Errorf("文件超过单文件上限 %d 字节", max);
      return Fail(*over_limit);
    }
    return {};
  };

  Result<http::Downloaded> got = http_.Fetch(url, policy, on_head, sink, {}, ctx);
  auto fail = [&](Error e) -> Result<Fetched> {
    (void)part.Close();
    // Skipped when Create never succeeded, for instance after a refusal in on_head.
    if (part.created()) RemoveQuietly(part_path);
    return Fail(std::move(e));
  };
  if (!got) {
    const int64_t wrote = counter ? counter->wrote() : 0;
    // A body cut short by the server reads as incomplete, not as the
    // transport's own words, unless the caller stopped it.
    if (counter && !over_limit && !ctx.Done() && declared > 0 && wrote < declared &&
        !Is(got.error(), ErrCanceled) && !Is(got.error(), ErrDeadlineExceeded)) {
      return fail(Error(Sprintf("下载不完整: %d/%d 字节", wrote, declared), {got.error()}));
    }
    return fail(got.error());
  }
  // Closed before the rename, so a write error that surfaces only at close still leaves the old
  // destination untouched.
  if (auto r = part.Close(); !r) return fail(r.error());
  if (auto r = RenameOver(part_path, dest); !r) return fail(r.error());
  return Fetched{hash.FinalHex(), counter ? counter->wrote() : 0};
}

Result<Fetched> YtdlpConfig::DownloadViaYtdlp(const Context& ctx, const std::string& url, const std::string& dest,
                                              const LogSink& logf) const {
  Result<std::string> program = process::LookPath(path.empty() ? "yt-dlp" : path);
  if (!program) return Fail(Errorf("未找到 yt-dlp（请安装或配置 [adsync].ytdlp_path）: %w", program.error()));
  const std::string dir = DirOf(dest);
  if (auto r = MakeDirs(dir, 0755); !r) return Fail(r.error());
  const std::string part_path = dest + ".part";
  // A leftover part file would match the prefix search below and could be mistaken for this run's
  // output.
  if (auto r = RemoveIfPresent(part_path); !r) return Fail(r.error());

  process::Command cmd{.program = *program,
                       .args = {"--no-playlist", "--no-part", "-o", part_path, "--merge-output-format", "mp4", url},
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, ctx);
  std::string tail(strings::TrimSpace(out.stdout_text));
  // Keeps the last 200 bytes, where a program's final error usually stands.
  if (tail.size() > kOutputTail) tail = "…" + tail.substr(tail.size() - kOutputTail);
  if (logf) logf("  yt-dlp 输出尾部: " + tail);
  if (out.error) {
    RemoveQuietly(part_path);
    // The destination goes too, because yt-dlp may write straight to it, as explained below. A
    // file already there does not survive a failed run.
    RemoveQuietly(dest);
    return Fail(Errorf("yt-dlp 失败: %w", *out.error));
  }

  // Names are compared as plain prefixes: a "[" or "*" in the part name is
  // just a character.
  const std::string prefix = BaseOf(part_path);
  std::vector<std::string> found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.starts_with(prefix)) found.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  // readdir returns names in no particular order. Sorting makes the choice repeatable and puts the
  // exact part name, being the shortest, first.
  std::sort(found.begin(), found.end());
  if (found.empty()) {
    // yt-dlp takes a ".part" ending of the output template for its own
    // temporary suffix and writes the file under the name without it, which
    // is the destination itself; without this the download would fail although
    // the file is there.
    struct stat st{};
    if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return HashFile(dest);
    return Fail(Error("yt-dlp 未产出文件"));
  }
  // Hashed before the rename, so an unreadable output never replaces the destination.
  Result<Fetched> got = HashFile(found.front());
  if (!got) return Fail(got.error());
  if (auto r = RenameOver(found.front(), dest); !r) return Fail(r.error());
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i] != dest) RemoveQuietly(found[i]);
  }
  return got;
}

}  // namespace tavik::adsync
