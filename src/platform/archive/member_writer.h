// The one place archive members are written to disk. Callers decide, member
// by member, what to write and where (their name rules differ); this layer
// does the writing so that nothing is written outside the root directory.
//
//   archive::Destination dest(dir);
//   archive::MemberRules rules;
//   rules.place = [](const archive::Member& m) -> Result<std::optional<archive::Placement>> {
//     if (m.type != archive::MemberType::kFile) return std::nullopt;   // skipped
//     return archive::Placement{.name = archive::CleanMemberName(m.name)};
//   };
//   if (auto w = archive::WriteMembers(reader, dest, rules); !w) ...
//   if (auto f = reader.Finish(); !f) ...
//
// Every directory on the way to a member is opened beneath the root one at
// a time without following a symbolic link, so nothing already there (a
// link an earlier member made included) can lead a write elsewhere; the
// last element is never followed either. Symbolic links are made only where
// a rule places one, and Destination::CheckLinks resolves each beneath the
// root; links not so checked are removed when the Destination goes. A file
// whose copy fails, or whose count the caller's rule rejects, is removed
// again: a failure leaves the members written before it, never a part of
// one. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/archive/archive.h"

namespace tavik::archive {

inline const Error ErrUnsafePath = Error::Sentinel("archive: unsafe member name");
inline const Error ErrSpecialMember = Error::Sentinel("archive: link or special member not allowed");

// Where one member goes and how it is written, as the caller's rule decides.
struct Placement {
  // Beneath the root, in CleanMemberName's form: relative, clean, no "..".
  std::string name;
  // A file's permission bits; for a directory, those of its last element
  // (the ones made on the way get 0755). The umask applies.
  uint32_t mode = 0644;
  // An existing file is truncated; otherwise it must not exist yet.
  bool replace = false;
  // A file's data reaches the disk (fsync) before it is closed.
  bool sync = false;
};

// The step of writing a member that failed, attached to the error (As<>) so
// that a caller can word each step its own way. The error's message is the
// cause's own.
struct WriteFailure final : ErrorDetail {
  enum class Step {
    kDirectory,  // the root or a directory on the way, or a directory member
    kCreate,     // creating the file
    kWrite,      // copying its data, syncing or closing it
    kLink,       // making a symbolic link
  };
  WriteFailure(Step s, std::string p, Error c) : step(s), path(std::move(p)), first(std::move(c)) {}
  Step step;
  std::string path;  // the root joined with the member's place
  // The first failure: the copy's, when closing the file failed as well
  // (the message then holds both, one a line).
  Error first;
};

// A directory members are written beneath. Every method fails with
// ErrUnsafePath, writing nothing, for a place that is not clean and
// relative. Not copyable.
class Destination {
 public:
  // `dir` is opened on first use; when `make_missing`, a missing `dir` is
  // made then (0755, with its parents).
  explicit Destination(std::string dir, bool make_missing = false);
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;
  // Removes the links made since the last successful CheckLinks.
  ~Destination();

  const std::string& dir() const { return dir_; }

  // Opens `dir` now, so that a missing one fails before any work.
  [[nodiscard]] Result<void> Open();

  // Makes `p.name` and the directories on the way (existing ones are kept).
  [[nodiscard]] Result<void> MakeDir(const Placement& p);

  // Writes at most `limit` bytes of `read` to the file `p.name` (its
  // directories made on the way) and returns how many it wrote; judging
  // that count is the caller's (Remove drops a file it rejects). Create
  // fails on an existing file unless `p.replace`. When reading, writing,
  // syncing or closing fails the file is removed (a replaced one too: its
  // old content is gone once it is truncated).
  [[nodiscard]] Result<int64_t> WriteFile(const Placement& p, const ReadFunc& read, int64_t limit);

  // Removes the file `p.name`, following nothing on the way and making no
  // directory: for a caller whose check of WriteFile's count failed.
  [[nodiscard]] Result<void> Remove(const Placement& p);

  // Makes the symbolic link `p.name` -> `m.link_target`. The caller checks
  // the target's text; CheckLinks resolves it once everything is written.
  [[nodiscard]] Result<void> MakeLink(const Placement& p, const Member& m);

  // Every link made must resolve, through any chain of links, to something
  // that exists beneath the root (openat2 with RESOLVE_BENEATH): a target
  // outside, absolute, missing or in a loop fails with ErrUnsafePath.
  [[nodiscard]] Result<void> CheckLinks();

 private:
  struct Link {
    std::string name;  // relative to the root
    std::string shown, target;  // as the archive has them
  };
  // The elements of `p.name`; ErrUnsafePath unless it is clean and relative.
  [[nodiscard]] static Result<std::vector<std::string>> Parts(const Placement& p);
  // Opens beneath the root (making them) the directories of `p.name`: all
  // of them when `whole`, else all but the last; `parts` gets its elements.
  // The descriptor is the caller's to close.
  [[nodiscard]] Result<int> OpenDirsOf(const Placement& p, bool whole, std::vector<std::string>& parts);
  // The root's descriptor, opened (and made) on first use.
  [[nodiscard]] Result<int> Root();

  const std::string dir_;
  const bool make_missing_;
  int root_ = -1;
  std::vector<Link> links_;
  std::vector<char> buf_;
};

// What a caller makes of the members of one archive.
struct MemberRules {
  // Where a member goes: nothing skips it, an error ends the walk with that
  // error. Placing a hard link or special member fails with ErrSpecialMember.
  std::function<Result<std::optional<Placement>>(const Member&)> place;
  // After a placed member was written, with the bytes of data written (a
  // file gets at most its size + 1; 0 for directories and links); an error
  // ends the walk, and a file it fails for is removed. Unset: every count
  // is accepted.
  std::function<Result<void>(const Member&, const Placement&, int64_t written)> written;
  // Words the reader's failure to yield the next member. Unset: unchanged.
  std::function<Error(Error)> reader_failed;
  // Checked before each read of a member's data, so that a stop ends a long
  // copy between two reads.
  Context ctx;
};

// Walks `reader` to its last member, writing what `rules` place into `dest`.
// Failures of writing come back with their WriteFailure. Finishing the
// reader (and CheckLinks) is the caller's.
[[nodiscard]] Result<void> WriteMembers(Reader& reader, Destination& dest, const MemberRules& rules);

// The name as extraction uses it: one leading "./" and one trailing "/"
// removed. Empty when it is not a safe relative path ("", ".", absolute,
// not clean, or leading out of the directory).
[[nodiscard]] std::string CleanMemberName(std::string_view name);

}  // namespace tavik::archive
