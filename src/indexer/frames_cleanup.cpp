/*
 * Removes grid image directories that the catalogue no longer needs. cleanupContentFrames collects
 * candidate names, strikes out those the catalogue still knows, and hands the rest to
 * removeTreeAt, which deletes each tree depth first through removeTree. Deletion works relative to
 * open directory descriptors and does not follow symbolic links, so it stays beneath the frames
 * directory. An entry that is already gone counts as removed, so a cleanup can be repeated.
 */
#include "indexer/internal/frames_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::indexer::internal {

namespace {

// Deeper trees than this are not grid directories; stop rather than run
// out of descriptors.
constexpr int kMaxDepth = 32;

// The decimal text of a positive integer exactly as it prints: the names of
// grid directories in catalogues whose video ids were numbers.
bool canonicalPositiveInteger(std::string_view s) {
  // Nineteen digits always fit in uint64_t, so the parse cannot overflow. "12" passes; "012",
  // "+12" and "12a" do not.
  if (s.empty() || s.size() > 19 || s[0] == '0') return false;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v > 0;
}

Result<void> removeTree(int dir_fd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("lstat", name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("unlinkat", name, errno));
    }
    return {};
  }
  // Tested for directories only: a plain file at depth 32 is still unlinked, while a directory
  // there fails with ELOOP.
  if (depth >= kMaxDepth) return Fail(Error::FromErrno("openat", name, ELOOP));
  OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Replaced by a link or a file since the look: take that entry alone.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return Fail(Error::FromErrno("unlinkat", name, errno));
      }
      return {};
    }
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("openat", name, errno));
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Fail(Error::FromErrno("fdopendir", name, errno));
  const int inner = fd.release();
  // Names are gathered before anything is deleted, because readdir makes no promise about entries
  // that change during the scan.
  std::vector<std::string> entries;
  // readdir returns null both at the end and on failure; only errno tells them apart.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  const int read_err = errno;
  Result<void> result;
  if (read_err != 0) result = Fail(Error::FromErrno("readdirent", name, read_err));
  for (const std::string& entry : entries) {
    if (!result) break;
    result = removeTree(inner, entry, depth + 1);
  }
  ::closedir(dir);
  if (!result) return result;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("unlinkat", name, errno));
  }
  return {};
}

}  // namespace

// "frames/12/a.jpg" gives "12"; a path of another shape gives "". The middle part is returned
// unchecked, so ".." can come back and must be filtered before it names something to delete.
std::string frameDirectory(std::string_view grid_image) {
  std::vector<std::string> parts = strings::Split(grid_image, "/");
  if (parts.size() != 3 || parts[0] != "frames") return "";
  if (parts[2].empty() || parts[2] == "." || parts[2] == "..") return "";
  return parts[1];
}

Result<void> removeTreeAt(int dir_fd, const std::string& name) { return removeTree(dir_fd, name, 0); }

// The catalogue must already be up to date: while video_id is still listed, or a shot still points
// into its directory, that directory stays.
Result<void> cleanupContentFrames(db::DB& catalogue, std::string_view folder,
                                  const std::string& video_id,
                                  const std::vector<db::Shot>& old_shots) {
  std::set<std::string> candidates = {video_id};
  for (const db::Shot& shot : old_shots) {
    std::string name = frameDirectory(shot.GridImage);
    if (canonicalPositiveInteger(name)) candidates.insert(std::move(name));
  }
  // A failed query returns before anything is deleted, since an incomplete list of names in use
  // would cost live images.
  auto ids = catalogue.VideoIDs();
  if (!ids) return Fail(ids.error());
  for (const std::string& id : *ids) candidates.erase(id);
  auto grids = catalogue.AllShotGridImages();
  if (!grids) return Fail(grids.error());
  for (const std::string& grid : *grids) candidates.erase(frameDirectory(grid));

  const std::string root = db::FramesDir(folder);
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Error::FromErrno("lstat", root, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("帧目录不是普通目录: %s", root));
  OwnedFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root_fd.get() < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return Fail(Errorf("帧目录不是普通目录: %s", root));
    return Fail(Error::FromErrno("open", root, errno));
  }
  for (const std::string& name : candidates) {
    // A name must be one plain entry of root_fd; an embedded NUL would end it early at c_str() and
    // remove a different entry.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      continue;
    }
    if (auto r = removeTreeAt(root_fd.get(), name); !r) return r;
  }
  return {};
}

}  // namespace tavik::indexer::internal
