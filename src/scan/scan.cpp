#include "scan/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/utf8.h"

namespace tavik::scan {

namespace {

// A listed file that vanishes before it is read, or a listed directory that
// vanishes before it is opened, starts the walk again this many times before
// the walk fails. Failing at once would keep a busy folder from ever finishing
// a rescan; skipping would hand a partial listing to pruning, which deletes
// the index data of every video it did not see.
constexpr int kRestarts = 2;

// Nearly all of a walk's time goes to one lstat per video, and those run well
// in parallel: directories are listed and their files read on up to this
// many threads, a large directory's files in parts of kStatChunk.
constexpr unsigned kMaxThreads = 4;
constexpr size_t kStatChunk = 64;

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

struct Node;

// A kept entry of a listed directory: a video file or a subdirectory.
struct Item {
  std::string name;
  bool dir = false;
  int err = 0;                    // a file's failed lstat
  std::optional<File> file{};     // a file whose metadata was read
  std::unique_ptr<Node> child{};  // a subdirectory
};

struct Node {
  explicit Node(std::string p, bool is_root = false) : path(std::move(p)), root(is_root) {}
  const std::string path;
  const bool root;
  // Written by the one task that lists the directory; the parts of `items`
  // named by `files` by the tasks that read them. Read once all are done.
  int open_err = 0;
  std::optional<Error> list_err{};
  bool listed = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<Item> items;
  std::vector<size_t> files;  // indices of the file items, in order
};

// One pass over the tree: directories are listed and files read as tasks on
// a few threads, and the results put together in walk order at the end.
// Any failure that ends the walk stops the remaining tasks; the first failure
// in walk order among those recorded is the pass's error.
class Pass {
 public:
  Pass(const std::string& root, const WalkHooksForTesting* hooks)
      : hooks_(hooks), root_(std::make_unique<Node>(root, true)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    max_helpers_ = std::min(cores, kMaxThreads) - 1;
  }

  // Runs the pass to its end; `vanished` tells a failure worth a restart.
  Result<std::vector<File>> Run(bool* vanished) {
    Push({root_.get(), 0, 0, true});
    Work();
    for (std::jthread& t : helpers_) t.join();
    std::vector<File> files;
    if (auto r = Collect(*root_, files); !r) {
      *vanished = IsNotExist(r.error()) && vanished_;
      return Fail(r.error());
    }
    return files;
  }

 private:
  struct Task {
    Node* node;
    size_t begin, end;  // a part of node->files to read
    bool list;          // list the directory instead
  };

  void Push(Task t) {
    std::lock_guard lock(mu_);
    queue_.push_back(t);
    ++pending_;
    // Helpers start only once there is work waiting for them.
    if (queue_.size() > 1 && helpers_.size() < max_helpers_) {
      helpers_.emplace_back([this] { Work(); });
    }
    wake_.notify_one();
  }

  void Work() {
    for (;;) {
      Task t;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !queue_.empty() || pending_ == 0; });
        if (queue_.empty()) return;
        t = queue_.front();
        queue_.pop_front();
      }
      if (!stop_.load(std::memory_order_relaxed)) {
        if (t.list) {
          List(*t.node);
        } else {
          ReadPart(*t.node, t.begin, t.end);
        }
      }
      std::lock_guard lock(mu_);
      if (--pending_ == 0) wake_.notify_all();
    }
  }

  void Stop(bool vanished) {
    if (vanished) vanished_ = true;
    stop_.store(true, std::memory_order_relaxed);
  }

  void List(Node& node) {
    if (!node.root && hooks_ && hooks_->before_open_dir) hooks_->before_open_dir(node.path);
    OwnedFd fd(::open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      node.open_err = errno;
      if (node.root) {
        node.list_err = Error::FromErrno("open", node.path, errno);
        Stop(false);
      } else if (node.open_err == ENOENT) {
        Stop(true);
      }
      return;  // else unreadable, or no longer a directory: left out
    }
    DIR* d = ::fdopendir(fd.get());
    if (d == nullptr) {
      int err = errno;
      fd.reset();
      ListFailed(node, Error::FromErrno("fdopendir", node.path, err));
      return;
    }
    (void)fd.release();  // the stream owns it now
    DirStream dir(d);
    auto entries = dir.ReadEntries(node.path);
    if (!entries) return ListFailed(node, entries.error());
    struct stat self {};
    if (::fstat(dir.fd(), &self) != 0) {
      return ListFailed(node, Error::FromErrno("stat", node.path, errno));
    }
    node.dev = self.st_dev;
    node.ino = self.st_ino;
    for (Entry& e : *entries) {
      if (e.name[0] == '.') continue;
      const bool video = IsVideoExt(LowerExt(e.name));
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir.fd(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // A vanished video is read again below, and fails there.
          if (errno != ENOENT || !video) continue;
          type = DT_REG;
        } else {
          type = TypeOfMode(st.st_mode);
        }
      }
      // Pipes, sockets and devices with video names are left out: the
      // indexer would be handed them again on every rescan.
      if (type == DT_DIR) {
        Item& item = node.items.emplace_back(Item{.name = std::move(e.name), .dir = true});
        item.child = std::make_unique<Node>(JoinName(node.path, item.name));
      } else if (video && (type == DT_REG || type == DT_LNK)) {
        node.files.push_back(node.items.size());
        node.items.push_back(Item{.name = std::move(e.name)});
      }
    }
    node.listed = true;
    // `items` is complete: from here on other tasks use it.
    for (Item& item : node.items) {
      if (item.dir) Push({item.child.get(), 0, 0, true});
    }
    for (size_t begin = kStatChunk; begin < node.files.size(); begin += kStatChunk) {
      Push({&node, begin, std::min(begin + kStatChunk, node.files.size()), false});
    }
    ReadFiles(dir.fd(), node, 0, std::min(kStatChunk, node.files.size()));
  }

  void ListFailed(Node& node, Error err) {
    node.list_err = std::move(err);
    if (node.root) Stop(false);  // below the root: left out
  }

  // A part of a listed directory's files, through a descriptor of its own:
  // tasks sharing one open directory contend on its reference count.
  void ReadPart(Node& node, size_t begin, size_t end) {
    OwnedFd fd(::open(node.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // Only the very directory that was listed will do: names looked up in
    // one put in its place since would give other files' sizes and times.
    const bool same =
        fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_dev == node.dev && st.st_ino == node.ino;
    if (!same) {
      fd.reset();
      for (size_t i = begin; i < end; ++i) node.items[node.files[i]].err = ENOENT;
      Stop(true);
      return;
    }
    ReadFiles(fd.get(), node, begin, end);
  }

  void ReadFiles(int dirfd, Node& node, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      Item& item = node.items[node.files[i]];
      std::string path = JoinName(node.path, item.name);
      if (hooks_ && hooks_->before_lstat) hooks_->before_lstat(path);
      struct stat st {};
      if (::fstatat(dirfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        item.err = errno;
        Stop(item.err == ENOENT);
        return;
      }
      // The name may have been reused by something else since the listing.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      item.file = File{std::move(path), st.st_size, st.st_mtim.tv_sec};
    }
  }

  // Appends the files below `node` in walk order, or gives the first failure.
  Result<void> Collect(Node& node, std::vector<File>& out) {
    if (node.open_err == ENOENT && !node.root) {
      return Fail(Error::FromErrno("open", node.path, ENOENT));
    }
    if (node.list_err && node.root) return Fail(*node.list_err);
    // Left out: unreadable, or not reached because the walk was stopped.
    if (!node.listed) return {};
    for (Item& item : node.items) {
      if (item.dir) {
        if (auto r = Collect(*item.child, out); !r) return r;
      } else if (item.err != 0) {
        return Fail(Error::FromErrno("lstat", JoinName(node.path, item.name), item.err));
      } else if (item.file) {
        out.push_back(std::move(*item.file));
      }
    }
    return {};
  }

  const WalkHooksForTesting* hooks_;
  const std::unique_ptr<Node> root_;
  unsigned max_helpers_ = 0;
  std::atomic<bool> stop_{false};      // a failure that ends the walk was recorded
  std::atomic<bool> vanished_{false};  // one of them was a vanished entry

  std::mutex mu_;  // guards queue_, pending_ and helpers_
  std::condition_variable wake_;
  std::deque<Task> queue_;
  size_t pending_ = 0;  // tasks queued or running
  std::vector<std::jthread> helpers_;
};

Result<std::vector<File>> WalkImpl(std::string_view folder, const WalkHooksForTesting* hooks) {
  auto abs = path::Abs(folder);
  if (!abs) return Fail(Errorf("解析目录 %s: %w", folder, abs.error()));
  const std::string& root = *abs;
  auto fail = [&](const Error& cause) { return Fail(Errorf("扫描 %s: %w", root, cause)); };

  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail(Error::FromErrno("lstat", root, errno));
    // Nothing is recorded for the root, and only a real directory is entered.
    if (!S_ISDIR(st.st_mode)) return std::vector<File>{};
    bool vanished = false;
    auto files = Pass(root, hooks).Run(&vanished);
    if (files) return files;
    if (!vanished || attempt == kRestarts) return fail(files.error());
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
