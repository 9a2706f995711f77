/*
 * Creates scratch files and directories and ties their removal to an owning object. A non-empty
 * path_ is the duty to remove the entry: destructors and move assignment act on it, and moving
 * from an object or calling Release empties it, so the entry passes to one new owner or to the
 * caller. Unnamed files need no such duty, as they vanish with their descriptor.
 */
#include "base/temp_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/environment.h"
#include "base/file.h"
#include "base/path.h"

namespace tavik {

std::string SystemTempDir() { return SystemTempDir(Environment::Process()); }

std::string SystemTempDir(const Environment& env) {
  std::string dir(env.Get("TMPDIR"));
  return dir.empty() ? std::string("/tmp") : dir;
}

Result<OwnedFd> OpenUnnamedTempFile(const std::string& dir, std::string_view fallback_prefix) {
  OwnedFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    std::string tmpl = path::Join(dir, std::string(fallback_prefix) + "XXXXXX");
    fd.reset(::mkostemp(tmpl.data(), O_CLOEXEC));
    // The open descriptor keeps the unlinked file usable until it is closed.
    if (fd.valid()) ::unlink(tmpl.c_str());
  }
  if (!fd.valid()) return Fail(Error::FromErrno("open", dir, errno));
  return fd;
}

Result<TempDir> TempDir::Make(const std::string& parent, std::string_view prefix) {
  std::string tmpl = path::Join(parent, std::string(prefix) + "XXXXXX");
  // On success mkdtemp has written the chosen name over the Xs, so tmpl is then the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", tmpl, errno));
  return TempDir(std::move(tmpl));
}

// A plain move would leave the old string unspecified; exchange makes it surely empty, so the
// source's destructor removes nothing.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::string TempDir::Join(std::string_view name) const { return path::Join(path_, name); }

std::string TempDir::Release() { return std::exchange(path_, ""); }

Result<TempFile> TempFile::Make(const std::string& parent, std::string_view prefix, std::string_view suffix) {
  std::string tmpl = path::Join(parent, std::string(prefix) + "XXXXXX" + std::string(suffix));
  // The suffix length tells mkstemps where the six Xs end, so that it replaces those and keeps the
  // suffix.
  const int fd = ::mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return Fail(Error::FromErrno("open", tmpl, errno));
  return TempFile(std::move(tmpl), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, "")), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, "");
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { Remove(); }

void TempFile::Remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::string TempFile::Release() {
  fd_.reset();
  return std::exchange(path_, "");
}

}  // namespace tavik
