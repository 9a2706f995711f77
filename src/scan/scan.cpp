#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/utf8.h"
#include "scan/internal/stat_pool.h"

namespace tavik::scan {

namespace {

// A listed file that vanishes before it is read, or a listed directory that
// vanishes before it is opened, starts the walk again this many times before
// the walk fails. Failing at once would keep a busy folder from ever finishing
// a rescan; skipping would hand a partial listing to pruning, which deletes
// the index data of every video it did not see.
constexpr int kRestarts = 2;

struct Entry {
  std::string name;
  unsigned char type;  // DT_* from the directory, DT_UNKNOWN when it gave none
};

// An open directory stream, closed with its descriptor at scope end.
class DirStream {
 public:
  explicit DirStream(DIR* dir) : dir_(dir) {}
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { ::closedir(dir_); }
  int fd() const { return ::dirfd(dir_); }

  // The names in the directory but "." and "..", in ascending byte order.
  Result<std::vector<Entry>> ReadEntries(const std::string& path) {
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      const dirent* d = ::readdir(dir_);
      if (d == nullptr) {
        if (errno != 0) return Fail(Error::FromErrno("readdirent", path, errno));
        break;
      }
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), d->d_type});
    }
    // std::string compares as unsigned bytes.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
  }

 private:
  DIR* dir_;
};

unsigned char TypeOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // pipes, sockets, devices: never listed
}

bool IsVideoExt(std::string_view lowered) {
  return std::find(VideoExts.begin(), VideoExts.end(), lowered) != VideoExts.end();
}

std::string JoinName(const std::string& dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir);
  if (dir != "/") p.push_back('/');
  p.append(name);
  return p;
}

// One pass over the tree. The pass is abandoned with `vanished` set when a
// listed entry disappears before it is read.
class Pass {
 public:
  Pass(const WalkHooksForTesting* hooks, internal::StatPool& pool) : hooks_(hooks), pool_(pool) {}

  // Walks the directory open as `fd` at `path`, taking over `fd`; an error
  // ends the whole walk. A directory below the root that cannot be listed
  // is left out.
  Result<void> Dir(int fd, const std::string& path, bool root) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int err = errno;
      ::close(fd);
      if (!root) return {};
      return Fail(Error::FromErrno("fdopendir", path, err));
    }
    // The entries to keep in order, each a video file or a subdirectory.
    // The stream is closed before entering any subdirectory, so the open
    // descriptors do not grow with the depth of the tree.
    std::vector<Item> items;
    {
      DirStream dir(d);
      auto entries = dir.ReadEntries(path);
      if (!entries) {
        if (!root) return {};
        return Fail(entries.error());
      }
      for (Entry& e : *entries) {
        if (e.name[0] == '.') continue;
        const bool video = IsVideoExt(LowerExt(e.name));
        unsigned char type = e.type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && video) return Vanish("lstat", JoinName(path, e.name));
            continue;
          }
          type = TypeOfMode(st.st_mode);
        }
        // Pipes, sockets and devices with video names are left out: the
        // indexer would be handed them again on every rescan.
        if (type == DT_DIR || (video && (type == DT_REG || type == DT_LNK))) {
          items.push_back({std::move(e.name), type == DT_DIR});
        }
      }
      if (auto r = StatFiles(dir.fd(), path, items); !r) return r;
    }
    for (Item& item : items) {
      if (!item.dir) {
        if (item.file) files_.push_back(std::move(*item.file));
        continue;
      }
      std::string sub = JoinName(path, item.name);
      if (hooks_ && hooks_->before_open_dir) hooks_->before_open_dir(sub);
      int subfd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (subfd < 0) {
        if (errno == ENOENT) return Vanish("open", sub);
        continue;  // unreadable, or no longer a directory: left out
      }
      if (auto r = Dir(subfd, sub, false); !r) return r;
    }
    return {};
  }

  std::vector<File> TakeFiles() { return std::move(files_); }
  const std::optional<Error>& vanished() const { return vanished_; }

 private:
  struct Item {
    std::string name;
    bool dir = false;
    std::optional<File> file{};  // a file's record once its metadata is read
  };

  // Reads the metadata of the files among `items`; the first failure in
  // order ends the walk.
  Result<void> StatFiles(int dirfd, const std::string& path, std::vector<Item>& items) {
    std::vector<const char*> names;
    for (const Item& item : items) {
      if (!item.dir) names.push_back(item.name.c_str());
    }
    if (names.empty()) return {};
    if (hooks_ && hooks_->before_lstat) {
      for (const char* name : names) hooks_->before_lstat(JoinName(path, name));
    }
    results_.resize(names.size());
    pool_.Run(dirfd, path, names, results_);
    size_t i = 0;
    for (Item& item : items) {
      if (item.dir) continue;
      const internal::StatResult& r = results_[i++];
      std::string file = JoinName(path, item.name);
      if (r.err == ENOENT) return Vanish("lstat", file);
      if (r.err != 0) return Fail(Error::FromErrno("lstat", file, r.err));
      // The name may have been reused by something else since the listing.
      if (!S_ISREG(r.st.st_mode) && !S_ISLNK(r.st.st_mode)) continue;
      item.file = File{std::move(file), r.st.st_size, r.st.st_mtim.tv_sec};
    }
    return {};
  }

  Result<void> Vanish(std::string_view op, const std::string& path) {
    vanished_ = Error::FromErrno(op, path, ENOENT);
    return Fail(*vanished_);
  }

  const WalkHooksForTesting* hooks_;
  internal::StatPool& pool_;
  std::vector<internal::StatResult> results_;  // reused from directory to directory
  std::vector<File> files_;
  std::optional<Error> vanished_;
};

// Helper threads for the metadata reads of large directories.
int StatHelpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u)) - 1;
}

Result<std::vector<File>> WalkImpl(std::string_view folder, const WalkHooksForTesting* hooks) {
  auto abs = path::Abs(folder);
  if (!abs) return Fail(Errorf("解析目录 %s: %w", folder, abs.error()));
  const std::string& root = *abs;
  auto fail = [&](const Error& cause) { return Fail(Errorf("扫描 %s: %w", root, cause)); };

  internal::StatPool pool(StatHelpers());
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail(Error::FromErrno("lstat", root, errno));
    // Nothing is recorded for the root, and only a real directory is entered.
    if (!S_ISDIR(st.st_mode)) return std::vector<File>{};
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(Error::FromErrno("open", root, errno));
    Pass pass(hooks, pool);
    auto r = pass.Dir(fd, root, true);
    if (r) return pass.TakeFiles();
    if (!pass.vanished() || attempt == kRestarts) return fail(r.error());
  }
}

}  // namespace

std::string LowerExt(std::string_view path) {
  std::string ext = path::Ext(path);
  bool ascii = std::all_of(ext.begin(), ext.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
  }
  // Some non-ASCII letters lower-case to ASCII ones (KELVIN SIGN to "k"), so
  // ".MKV" spelt with one is still a video name.
  std::string out;
  out.reserve(ext.size());
  for (size_t i = 0; i < ext.size();) {
    utf8::Decoded d = utf8::DecodeRune(ext, i);
    utf8::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

bool IsVideoPath(std::string_view path) { return IsVideoExt(LowerExt(path)); }

Result<std::vector<File>> Walk(std::string_view folder) { return WalkImpl(folder, nullptr); }

Result<std::vector<File>> WalkForTesting(std::string_view folder,
                                         const WalkHooksForTesting& hooks) {
  return WalkImpl(folder, &hooks);
}

}  // namespace tavik::scan
