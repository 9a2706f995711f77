// The server-side directory picker: the start points, and the
// subdirectories of one absolute directory.
#include "server/admin/browse.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "httpx/httpx.h"
#include "platform/http/status.h"

namespace tavik::server {

namespace {

struct BrowseEntry {  // browseEntry
  std::string name;
  std::string path;
};
BOOST_DESCRIBE_STRUCT(BrowseEntry, (), (name, path))

struct BrowseStart {
  // A start reply leaves path and parent empty and, unlike a listing, has no truncated key at all.
  std::string path;
  std::string parent;
  std::string home;
  std::vector<BrowseEntry> entries;
};
BOOST_DESCRIBE_STRUCT(BrowseStart, (), (path, parent, home, entries))

struct BrowseReply {
  std::string path;
  std::string parent;
  std::string home;
  std::vector<BrowseEntry> entries;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(BrowseReply, (), (path, parent, home, entries, truncated))

}  // namespace

// A HOME that is set but empty counts as unset and falls through to the password database.
std::string UserHomeDir(const Environment& env) {
  if (std::string_view home = env.Get("HOME"); !home.empty()) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both must be
  // checked. pw_dir points into buf and is copied into the returned string before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

Result<SubdirList> ListSubdirs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(Error::FromErrno("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.starts_with(".")) names.push_back(std::move(name));
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Fail(Error::FromErrno("readdirent", dir, read_err));
  // Sorting all names before the cap keeps the first 500 in byte order, whatever order the
  // directory yields them in. Links sort by their bare name, as the marker is added later.
  std::sort(names.begin(), names.end());

  SubdirList out;
  for (const std::string& name : names) {
    const std::string full = path::Join(dir, name);
    struct stat st {};
    // lstat does not follow links, which lets a link be told from a real directory. An entry that
    // has vanished since the read is skipped.
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::string shown;
    if (S_ISDIR(st.st_mode)) {
      shown = name;
    } else if (S_ISLNK(st.st_mode) && IsDirectory(full)) {
      shown = name + " 🔗";
    } else {
      continue;
    }
    // Checked only once an entry has proved listable: 500 directories followed by a file are not
    // truncated, a 501st directory is.
    if (out.entries.size() >= kMaxBrowseEntries) {
      out.truncated = true;
      break;
    }
    out.entries.push_back({.name = std::move(shown), .path = full});
  }
  return out;
}

void BrowseAPI::Browse(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  const std::string asked(strings::TrimSpace(r.Query("path")));
  const std::string home = UserHomeDir(environment_());
  if (asked.empty()) {
    BrowseStart out;
    out.home = home;
    if (!home.empty() && IsDirectory(home)) {
      out.entries.push_back({.name = "🏠 主目录（" + path::Base(home) + "）", .path = home});
    }
    out.entries.push_back({.name = " 根目录 /", .path = "/"});
    httpx::WriteJSON(w, out);
    return;
  }
  const std::string cleaned = path::Clean(asked);
  if (!cleaned.starts_with("/")) {
    http::WriteError(w, "需要绝对路径", http::kStatusBadRequest);
    return;
  }
  // A path that is not a directory is the caller's error, 400; one that passes here but cannot be
  // read below answers 500.
  if (!IsDirectory(cleaned)) {
    http::WriteError(w, "目录不存在或不可访问: " + EscapeControlBytes(cleaned), http::kStatusBadRequest);
    return;
  }
  Result<SubdirList> list = ListSubdirs(cleaned);
  if (!list) {
    http::WriteError(w, "读取目录失败: " + list.error().message(), http::kStatusInternalServerError);
    return;
  }
  BrowseReply out{.path = cleaned, .parent = {}, .home = home, .entries = {}, .truncated = list->truncated};
  // The root has no parent, so the field stays empty and a client cannot climb further.
  if (cleaned != "/") out.parent = path::Dir(cleaned);
  out.entries.reserve(list->entries.size());
  for (SubdirEntry& e : list->entries) out.entries.push_back({.name = std::move(e.name), .path = std::move(e.path)});
  httpx::WriteJSON(w, out);
}

}  // namespace tavik::server
