// Scratch directories and files that remove themselves.
//
//   Result<TempDir> work = TempDir::Make(SystemTempDir(), "tavik-frames-");
//   if (!work) return Fail(work.error());
//   Extract(work->Join("frame_%05d.jpg"));   // removed with its contents at scope end
//
// Each name is made by mkdtemp/mkstemps: a fresh, private (0700 / 0600)
// entry nobody else holds. Removal never follows a link inside the tree: a
// link is removed, what it points to stays. Errors of the removal in a
// destructor are dropped, as a leftover scratch entry is harmless.
// Thread-compatible.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/owned_fd.h"

namespace tavik {

class Environment;

// $TMPDIR, or /tmp when it is unset or empty; of the process, or of `env`.
[[nodiscard]] std::string SystemTempDir();
[[nodiscard]] std::string SystemTempDir(const Environment& env);

// A new file in `dir` that has no name, open for reading and writing: gone
// with its descriptor, however the owner ends. Where the file system lacks
// O_TMPFILE, a file "<dir>/<fallback_prefix>XXXXXX" made as TempFile makes
// it and unlinked at once. Fails with the open's error ("open <dir>: ...").
[[nodiscard]] Result<OwnedFd> OpenUnnamedTempFile(const std::string& dir, std::string_view fallback_prefix);

class TempDir {
 public:
  // A new directory "<parent>/<prefix>XXXXXX". Fails with mkdtemp's error
  // ("mkdtemp <template>: ...").
  [[nodiscard]] static Result<TempDir> Make(const std::string& parent, std::string_view prefix);

  TempDir() = default;  // owns nothing
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // "" when nothing is owned.
  const std::string& path() const { return path_; }
  [[nodiscard]] std::string Join(std::string_view name) const;
  [[nodiscard]] std::string operator/(std::string_view name) const { return Join(name); }

  // Keeps the directory: returns its path and owns nothing after.
  [[nodiscard]] std::string Release();

 protected:
  explicit TempDir(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

class TempFile {
 public:
  // A new empty file "<parent>/<prefix>XXXXXX<suffix>", open for reading and
  // writing. Fails with mkstemps's error ("open <template>: ...").
  [[nodiscard]] static Result<TempFile> Make(const std::string& parent, std::string_view prefix,
                                             std::string_view suffix = "");

  TempFile() = default;  // owns nothing
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the descriptor if still open and removes the file unless released.
  ~TempFile();

  const std::string& path() const { return path_; }
  // -1 once closed.
  int fd() const { return fd_.get(); }

  // Closes the descriptor, keeping the file: 0, or -1 with errno set.
  int Close() { return fd_.Close(); }

  // Keeps the file: closes the descriptor if still open, returns the path
  // and owns nothing after.
  [[nodiscard]] std::string Release();

 private:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Remove();

  std::string path_;
  OwnedFd fd_;
};

}  // namespace tavik
