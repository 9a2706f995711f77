#include "app/package/output_file.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/package/deb_package.h"
#include "app/package/disk_image.h"
#include "app/package/scratch.h"
#include "app/package/testing/stand_ins.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// Bytes no compressor shrinks, so the package is about as large as they are.
std::string Incompressible(size_t n) {
  std::string s(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// `write` in a child process whose files cannot grow past `limit` bytes: a
// write beyond it fails (EFBIG, SIGXFSZ ignored) as on a full disk. What the
// child's call failed with, or "ok".
std::string UnderFileSizeLimit(rlim_t limit, const std::function<Result<void>()>& write) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    ::getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
    Result<void> r = write();
    (void)WriteAll(fds[1], r ? std::string("ok") : r.error().message(), "pipe");
    ::_exit(0);
  }
  ::close(fds[1]);
  OwnedFd in(fds[0]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return said;
}

// How a child process runs a write.
struct ChildSetup {
  // As the user nobody, when run as root; skipped when nobody cannot reach
  // `reach`.
  bool unprivileged = false;
  // In a mount namespace of its own, where `prepare` may mount.
  bool own_mounts = false;
  std::function<void()> prepare;
  std::string reach;
  // Run here, in the test, while the child runs.
  std::function<void(pid_t)> meanwhile;
};

// `write` in a child process set up as `how`; `drain`, when not -1, is read
// to its end meanwhile into `*drained`, and `childs`, the descriptor only the
// child keeps, is closed here. What the child's call failed with, "ok",
// "ended by signal N", or "skip: <why>" when the setup is not possible here.
std::string InChild(const ChildSetup& how, const std::function<Result<void>()>& write, int drain = -1,
                    std::string* drained = nullptr, int childs = -1) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (drain >= 0) ::close(drain);
    auto say = [&](const std::string& text) {
      (void)WriteAll(fds[1], text, "pipe");
      ::_exit(0);
    };
    if (how.own_mounts) {
      if (::unshare(CLONE_NEWNS) != 0) say("skip: unshare: " + std::string(std::strerror(errno)));
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        say("skip: mount: " + std::string(std::strerror(errno)));
      }
    }
    if (how.prepare) how.prepare();
    if (how.unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      say("skip: setuid: " + std::string(std::strerror(errno)));
    }
    if (!how.reach.empty() && ::access(how.reach.c_str(), X_OK) != 0) {
      say("skip: " + how.reach + " out of the user's reach");
    }
    Result<void> r = write();
    say(r ? std::string("ok") : r.error().message());
  }
  ::close(fds[1]);
  if (childs >= 0) ::close(childs);
  if (how.meanwhile) how.meanwhile(pid);
  OwnedFd in(fds[0]);
  char buf[65536];
  if (drain >= 0) {
    for (ssize_t n; (n = ::read(drain, buf, sizeof buf)) > 0;) drained->append(buf, static_cast<size_t>(n));
  }
  std::string said;
  for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && said.empty()) return Sprintf("ended by signal %d", WTERMSIG(status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return said;
}

// Every entry of `dir`: its permission bits, kind, and its bytes' length
// and digest or its link text.
std::map<std::string, std::string> Entries(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string p = e.path().string();
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    std::string what = Sprintf("%o ", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
      what += "link -> " + std::filesystem::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      const std::string bytes = *ReadFile(p);
      what += Sprintf("file %d %s", bytes.size(), Md5Hex(bytes));
    } else {
      what += "other";
    }
    out[e.path().filename().string()] = std::move(what);
  }
  return out;
}

// The bytes of `path`, read as they come (from a pipe too), into `w`.
Result<void> Stream(const std::string& path, const archive::WriteSink& w) {
  OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(Error::FromErrno("open", path, errno));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) return {};
    if (auto r = w(std::string_view(buf, static_cast<size_t>(n))); !r) return r;
  }
}

// Whether `bytes` is a whole package of the target `name`, whose reference
// build made `ref` bytes. A Debian package's size follows the moment it was
// made (its archives' times are compressed with it), so it is whole when its
// three ar members end exactly where the file does; the others are made the
// same each time.
bool IsWhole(const std::string& name, const std::string& bytes, size_t ref) {
  if (name != "deb") return bytes.size() == ref;
  size_t at = 8;  // "!<arch>\n"
  int members = 0;
  while (at + 60 <= bytes.size()) {
    const size_t size = std::strtoul(bytes.substr(at + 48, 10).c_str(), nullptr, 10);
    at += 60 + size + size % 2;
    ++members;
  }
  return bytes.starts_with("!<arch>\n") && members == 3 && at == bytes.size();
}

mode_t Umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The writers of the package targets that make one file, each over an
// output that is a file, a link to a file and a link that leads nowhere
// yet. A Debian package is written through a link, as open(2) writes; a zip
// archive takes the link's place, as it took it when it removed whatever
// was at the name first.
class OutputFileTest : public testing::Test {
 protected:
  struct Target {
    std::string name;
    std::function<Result<void>(const std::string& out)> write;
    std::string magic;  // how a whole output starts
    OutputReplace how;
    mode_t fresh_mode;  // of a file made where there was none
  };
  struct Place {
    std::string name;
    std::function<void()> make;
  };

  void SetUp() override {
    SetAppleCertHostForTesting("http://127.0.0.1:1");
    ASSERT_TRUE(WriteFile(dir_.Join("payload"), Incompressible(256 * 1024), 0755));
    ASSERT_TRUE(MakeDirs(out_dir_));
    ASSERT_TRUE(MakeDirs(there_));
    // The image tool writes what it is given as its last argument.
    tools_.Add("hdiutil", "for a; do last=$a; done; { printf 'koly'; cat '" + dir_.Join("payload") + "'; } > \"$last\"");
    tools_.Add("codesign", "exit 0");
  }

  // The zip archive and the portable program read the program's bytes from
  // payload_ as they write.
  std::vector<Target> Targets() const {
    return {
        {"deb",
         [this](const std::string& out) {
           return writeDebPackage(out, {{"/usr/local/bin/tavik", payload_, 0755}}, "tavik", "1", "amd64", "m", "",
                                  "", "d");
         },
         "!<arch>\n", OutputReplace::kThrough, static_cast<mode_t>(0666 & ~Umask())},
        {"zip", [this](const std::string& out) { return buildZipPortable(out, payload_, "", ""); },
         "PK\x03\x04", OutputReplace::kEntry, static_cast<mode_t>(0644 & ~Umask())},
    };
  }

  // Targets() with the portable program, written as the package command
  // writes it, and the disk image, made by its tool beside the output.
  std::vector<Target> AllTargets() const {
    std::vector<Target> all = Targets();
    all.push_back({"exe",
                   [this](const std::string& out) {
                     return writeOutputFile(out, 0755, OutputReplace::kThrough,
                                            [&](const archive::WriteSink& w) -> Result<void> {
                                              if (auto r = w("MZ"); !r) return r;
                                              return Stream(payload_, w);
                                            });
                   },
                   "MZ", OutputReplace::kThrough, static_cast<mode_t>(0755 & ~Umask())});
    all.push_back({"dmg",
                   [this](const std::string& out) {
                     AppleSigner signer;
                     return buildDMG(out, "exe bytes", "", work_, "", false, signer, "0.1.4");
                   },
                   "koly", OutputReplace::kEntry, static_cast<mode_t>(0644 & ~Umask())});
    return all;
  }

  std::vector<Place> Places() const {
    return {
        {"file", [this] { ASSERT_TRUE(WriteFile(out_, old_, 0640)); }},
        {"link to a file",
         [this] {
           ASSERT_TRUE(WriteFile(there_ + "/t.pkg", old_, 0640));
           ASSERT_EQ(::symlink("../there/t.pkg", out_.c_str()), 0);
         }},
        {"dangling link", [this] { ASSERT_EQ(::symlink("../there/t.pkg", out_.c_str()), 0); }},
    };
  }

  // What each target makes in an ordinary folder: a whole package's size.
  std::map<std::string, size_t> WholeSizes() const {
    std::map<std::string, size_t> whole;
    for (const Target& t : AllTargets()) {
      const std::string ref = dir_.Join("ref-" + t.name);
      auto r = t.write(ref);
      EXPECT_TRUE(r) << t.name << ": " << (r ? "" : r.error().message());
      whole[t.name] = r ? ReadFile(ref)->size() : 0;
    }
    return whole;
  }

  using Folders = std::map<std::string, std::string>;

  // Both folders an output can land in, as they stand.
  Folders Both() const {
    auto all = Entries(out_dir_);
    for (auto& [name, what] : Entries(there_)) all["there/" + name] = what;
    return all;
  }

  void TearDown() override { ::chmod(out_dir_.c_str(), 0755); }

  // The user nobody reaches the test's files and the image tool's, and may
  // write `tmp`, the work and tool folders, where a link leads and the
  // files there are.
  void OpenToNobody(const std::string& tmp) {
    for (const std::string& d : {dir_.path(), path::Dir(tools_.bin())}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    for (const std::string& d : {work_, tools_.state(), tmp, there_}) ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    for (const std::string& f : {path::Join(path::Dir(tools_.bin()), "calls.log"), there_ + "/t.pkg", out_}) {
      if (struct stat st {}; ::stat(f.c_str(), &st) == 0) {
        ASSERT_EQ(::chmod(f.c_str(), 0666), 0);
      }
    }
  }

  void Reset() {
    ::chmod(out_dir_.c_str(), 0755);
    ASSERT_TRUE(RemoveAll(out_dir_));
    ASSERT_TRUE(RemoveAll(there_));
    ASSERT_TRUE(RemoveAll(work_));
    ASSERT_TRUE(MakeDirs(out_dir_));
    ASSERT_TRUE(MakeDirs(there_));
  }

  // Each target over each place, made afresh; `check` gets what both
  // folders held before the write.
  void EachCase(const std::function<void(const Target&, const Place&, const Folders& before)>& check) {
    for (const Target& t : Targets()) {
      for (const Place& p : Places()) {
        SCOPED_TRACE(t.name + " over a " + p.name);
        Reset();
        p.make();
        check(t, p, Both());
      }
    }
  }

  testsupport::TempDir dir_;
  fakes::StandIns tools_;
  const std::string work_ = dir_.Join("work");
  const std::string out_dir_ = dir_.Join("out");
  const std::string there_ = dir_.Join("there");
  const std::string out_ = out_dir_ + "/x.pkg";
  const std::string old_ = std::string(100000, 'o');
  std::string payload_ = dir_.Join("payload");
};

TEST_F(OutputFileTest, AFailedWriteLeavesTheOutputAsItWas) {
  EachCase([&](const Target& t, const Place&, const Folders& before) {
    const std::string said = UnderFileSizeLimit(64 * 1024, [&] { return t.write(out_); });
    EXPECT_THAT(said, HasSubstr("write " + out_ + ": file too large"));
    // No partial package at either name, and no temporary file left.
    EXPECT_EQ(Both(), before);
  });
}

TEST_F(OutputFileTest, AWholeOutputTakesTheNameOnlyThen) {
  EachCase([&](const Target& t, const Place& p, const Folders& before) {
    auto r = t.write(out_);
    ASSERT_TRUE(r) << r.error().message();
    auto after = Both();
    // Through a link the file at its end is written; otherwise the name
    // itself holds the new file.
    const bool through = t.how == OutputReplace::kThrough && p.name != "file";
    const std::string key = through ? "there/t.pkg" : "x.pkg";
    // An existing file written in place of itself keeps its permission
    // bits; a new one has them less the umask.
    const bool kept = t.how == OutputReplace::kThrough && p.name != "dangling link";
    EXPECT_THAT(after[key], StartsWith(Sprintf("%o file ", kept ? 0640u : t.fresh_mode)));
    EXPECT_THAT(*ReadFile(key == "x.pkg" ? out_ : there_ + "/t.pkg"), StartsWith(t.magic));
    // Nothing else changed, and no temporary file is left.
    auto want = before;
    want[key] = after[key];
    EXPECT_EQ(after, want);
  });
}

// What a rename cannot stand in for is opened as it is, as open(2) with
// O_TRUNC opened it: a pipe takes the bytes and stays a pipe; a directory
// refuses them.
TEST_F(OutputFileTest, APipeOrDirectoryIsNotReplaced) {
  auto write = [](const archive::WriteSink& w) { return w("bytes"); };
  ASSERT_EQ(::mkfifo(out_.c_str(), 0644), 0);
  OwnedFd reader(::open(out_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  auto r = writeOutputFile(out_, 0666, OutputReplace::kThrough, write);
  ASSERT_TRUE(r) << r.error().message();
  char buf[16];
  EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "bytes");
  struct stat st {};
  ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  const std::string folder = out_dir_ + "/folder";
  ASSERT_TRUE(MakeDirs(folder));
  const auto before = Entries(out_dir_);
  r = writeOutputFile(folder, 0666, OutputReplace::kThrough, write);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + folder + ": is a directory");
  EXPECT_EQ(Entries(out_dir_), before);
  EXPECT_TRUE(Entries(folder).empty());
}

// Outputs a rename cannot stand in for are written as they are, created or
// truncated as open(2) with O_TRUNC writes them: a pipe reached through a
// descriptor's link, a name too long for a longer temporary one beside it,
// a bind-mounted file (the finished file copied in). Nothing is left beside
// them.
TEST_F(OutputFileTest, WhatARenameCannotStandForIsWrittenAsItIs) {
  struct Row {
    std::string name;
    std::function<void()> make;  // in the test, before the child starts
    ChildSetup child;
    // Checks what the target left, given the bytes read off the pipe.
    std::function<void(const Target&, const std::string& piped)> check;
    bool pipe = false;
    bool descriptor = false;  // the output is /proc/<pid>/fd/N of a descriptor open on out_
  };
  const std::string long_name = out_dir_ + "/" + std::string(245, 'n') + ".pkg";
  const std::string mounted = there_ + "/mounted.pkg";
  struct stat was {};
  const Row rows[] = {
      {"a pipe through /proc/<pid>/fd", nullptr, {},
       [&](const Target& t, const std::string& piped) {
         EXPECT_THAT(piped, StartsWith(t.magic));
         EXPECT_GT(piped.size(), 100000u);  // more than the pipe holds unread
         EXPECT_TRUE(Entries(out_dir_).empty());
       },
       true},
      {"a 249-byte name", nullptr, {},
       [&](const Target& t, const std::string&) {
         EXPECT_THAT(*ReadFile(long_name), StartsWith(t.magic));
         EXPECT_THAT(Entries(out_dir_), ElementsAre(testing::Key(path::Base(long_name))));
       }},
      {"a bind-mounted file",
       [&] {
         ASSERT_TRUE(WriteFile(out_, old_, 0644));
         ASSERT_TRUE(WriteFile(mounted, old_, 0644));
       },
       {.unprivileged = false,
        .own_mounts = true,
        .prepare =
            [&] {
              if (::mount(mounted.c_str(), out_.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(3);
            },
        .reach = "",
        .meanwhile = nullptr},
       [&](const Target& t, const std::string&) {
         EXPECT_THAT(*ReadFile(mounted), StartsWith(t.magic));
         // Under the mount, outside the child's namespace, the file stayed.
         EXPECT_EQ(*ReadFile(out_), old_);
         EXPECT_THAT(Entries(out_dir_), ElementsAre(testing::Key("x.pkg")));
       }},
      {"a descriptor's link to a file",
       [&] {
         ASSERT_TRUE(WriteFile(out_, old_, 0644));
         ASSERT_EQ(::stat(out_.c_str(), &was), 0);
       },
       {},
       [&](const Target& t, const std::string&) {
         // The very file the descriptor is open on.
         struct stat now {};
         ASSERT_EQ(::stat(out_.c_str(), &now), 0);
         EXPECT_EQ(now.st_ino, was.st_ino);
         EXPECT_THAT(*ReadFile(out_), StartsWith(t.magic));
         EXPECT_THAT(Entries(out_dir_), ElementsAre(testing::Key("x.pkg")));
       },
       false, true},
  };
  for (const Target& t : AllTargets()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(t.name + " over " + row.name);
      Reset();
      if (row.make) row.make();
      int fds[2] = {-1, -1};
      if (row.pipe) {
        ASSERT_EQ(::pipe(fds), 0);
      }
      const std::string out = row.name == "a 249-byte name" ? long_name : out_;
      const int into = fds[1];
      std::string piped;
      const std::string said = InChild(
          row.child,
          [&]() -> Result<void> {
            if (row.descriptor) {
              const int fd = ::open(out_.c_str(), O_WRONLY);
              return t.write(Sprintf("/proc/%d/fd/%d", ::getpid(), fd));
            }
            return t.write(into >= 0 ? Sprintf("/proc/%d/fd/%d", ::getpid(), into) : out);
          },
          fds[0] >= 0 ? fds[0] : -1, &piped, into);
      if (fds[0] >= 0) ::close(fds[0]);
      if (said.starts_with("skip: ")) {
        std::printf("%s over %s not tried here: %s\n", t.name.c_str(), row.name.c_str(), said.c_str());
        continue;
      }
      EXPECT_EQ(said, "ok");
      if (said == "ok") row.check(t, piped);
    }
  }
}

// A folder that takes no new names, holding an old package its user may
// write: the package is built under TMPDIR and copied into the output only
// once whole. A build whose write fails part way, or that a signal stops,
// leaves the old package byte for byte, with nothing beside it or under
// TMPDIR; a good build replaces it whole, cut to its length over a longer
// one. A zip archive or disk image takes the entry's place, which neither a
// link there nor a file with another hard link can give up: it fails before
// anything is built, the link and what it leads to (or its absence), or
// both names, as they were. A Debian package or portable program is written
// through the hard link, as open(2) writes. As the user nobody when run as
// root.
TEST_F(OutputFileTest, AFolderThatTakesNoNewNamesGetsOnlyAWholePackage) {
  enum class Build { kGood, kFailsPartWay, kStopped };
  struct Row {
    std::string name;
    std::set<std::string> targets;
    std::string place;
    Build build;
    size_t old_size = 100000;  // of the old package
  };
  const Row rows[] = {
      {"a good build over a file", {"deb", "zip", "exe", "dmg"}, "file", Build::kGood},
      {"a good build over a longer file", {"deb", "zip", "exe", "dmg"}, "file", Build::kGood, 1 << 20},
      {"a build whose write fails part way", {"deb", "zip", "exe", "dmg"}, "file", Build::kFailsPartWay},
      {"a build stopped by a signal", {"zip", "exe"}, "file", Build::kStopped},
      {"a build onto a link to a file", {"zip", "dmg"}, "link to a file", Build::kGood},
      {"a build onto a dangling link", {"zip", "dmg"}, "dangling link", Build::kGood},
      {"a build onto a file with another hard link", {"zip", "dmg"}, "hard link", Build::kGood},
      {"a build through a file with another hard link", {"deb", "exe"}, "hard link", Build::kGood},
  };
  const std::string tmp = dir_.Join("tmp");
  const std::string fifo = dir_.Join("program");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
  const std::map<std::string, size_t> whole = WholeSizes();
  const std::string payload = payload_;

  for (const Row& row : rows) {
    for (const Target& t : AllTargets()) {
      if (!row.targets.contains(t.name)) continue;
      SCOPED_TRACE(t.name + ": " + row.name);
      Reset();
      ASSERT_TRUE(RemoveAll(tmp));
      ASSERT_TRUE(MakeDirs(tmp));
      tools_.ClearCalls();
      const std::string old(row.old_size, 'o');
      if (row.place == "file") {
        ASSERT_TRUE(WriteFile(out_, old, 0666));
      } else if (row.place == "hard link") {
        ASSERT_TRUE(WriteFile(there_ + "/t.pkg", old, 0666));
        ASSERT_EQ(::link((there_ + "/t.pkg").c_str(), out_.c_str()), 0);
      } else {
        if (row.place == "link to a file") {
          ASSERT_TRUE(WriteFile(there_ + "/t.pkg", old_, 0666));
        }
        ASSERT_EQ(::symlink("../there/t.pkg", out_.c_str()), 0);
      }
      ASSERT_TRUE(MakeDirs(work_));
      // The user may write the old package, TMPDIR and where a link leads,
      // and may add nothing to the output's folder.
      OpenToNobody(tmp);
      ASSERT_EQ(::chmod(out_dir_.c_str(), 0555), 0);
      const Folders before = Both();

      ChildSetup child{.unprivileged = true,
                       .own_mounts = false,
                       .prepare =
                           [&] {
                             ::setenv("TMPDIR", tmp.c_str(), 1);
                             if (row.build == Build::kFailsPartWay) {
                               // Writes past 64 KiB fail as on a full disk.
                               ::signal(SIGXFSZ, SIG_IGN);
                               rlimit rl{};
                               ::getrlimit(RLIMIT_FSIZE, &rl);
                               rl.rlim_cur = 64 * 1024;
                               if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(2);
                             }
                           },
                       .reach = dir_.path(),
                       .meanwhile = nullptr};
      // Held open until the child is gone, so that the build never sees
      // the program's end and finishes.
      OwnedFd feed;
      if (row.build == Build::kStopped) {
        // The program's bytes come down a pipe that never ends; once the
        // build is well into them, a signal stops it as the package
        // command's signal thread does.
        payload_ = fifo;
        child.meanwhile = [&](pid_t pid) {
          for (int i = 0; i < 2000 && !feed.valid(); ++i) {
            feed.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (!feed.valid()) ::usleep(10000);
          }
          if (feed.valid()) {
            ::fcntl(feed.get(), F_SETFL, 0);
            const std::string bytes = Incompressible(1 << 20);
            (void)WriteAll(feed.get(), bytes, fifo);  // fails, SIGPIPE ignored, if the build is gone
          }
          ::kill(pid, SIGTERM);
        };
      }
      auto write = [&]() -> Result<void> {
        if (row.build == Build::kStopped) {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
          std::thread([term] {
            int sig = 0;
            ::sigwait(&term, &sig);
            removeScratchForGood();
            ::signal(sig, SIG_DFL);
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            ::raise(sig);
          }).detach();
        }
        return t.write(out_);
      };
      const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
      const std::string said = InChild(child, write);
      ::signal(SIGPIPE, old_pipe);
      payload_ = payload;
      if (said.starts_with("skip: ")) {
        GTEST_SKIP() << "no user here who may not add names to a folder: " << said;
      }

      if (row.place == "hard link" && t.how == OutputReplace::kThrough) {
        EXPECT_EQ(said, "ok");
        EXPECT_THAT(*ReadFile(there_ + "/t.pkg"), StartsWith(t.magic));
        EXPECT_TRUE(IsWhole(t.name, *ReadFile(there_ + "/t.pkg"), whole.at(t.name)));
        EXPECT_EQ(Both().at("x.pkg"), Both().at("there/t.pkg"));
      } else if (row.place != "file") {
        EXPECT_THAT(said, HasSubstr(row.place == "hard link"
                                        ? "无法替换有多个硬链接的 " + out_ + "，也不会写进它与别的名字共用的文件: "
                                        : "无法替换符号链接 " + out_ + "，也不会写到它所指之处: "));
        EXPECT_THAT(tools_.CallsOf("hdiutil"), testing::IsEmpty());
        EXPECT_EQ(Both(), before);
      } else if (row.build == Build::kGood) {
        EXPECT_EQ(said, "ok");
        EXPECT_THAT(*ReadFile(out_), StartsWith(t.magic));
        EXPECT_TRUE(IsWhole(t.name, *ReadFile(out_), whole.at(t.name))) << ReadFile(out_)->size() << " bytes";
        EXPECT_THAT(Entries(out_dir_), ElementsAre(testing::Key("x.pkg")));
      } else {
        EXPECT_THAT(said, HasSubstr(row.build == Build::kStopped ? "ended by signal 15"
                                    : t.name == "dmg"            ? "hdiutil 创建镜像"
                                                                 : "write " + out_ + ": file too large"));
        EXPECT_EQ(Both(), before);
      }
      EXPECT_THAT(Entries(tmp), testing::IsEmpty());
    }
  }
}

// A folder that takes no new names on a file system with less room than
// the new package needs beyond the old one's: the package built under
// TMPDIR finds no room for its copy, and the old package stays byte for
// byte, its length too, with nothing left under TMPDIR. With room enough
// the copy replaces it whole. As the user nobody when run as root.
TEST_F(OutputFileTest, TheCopyIntoAFolderThatTakesNoNewNamesNeedsRoomFirst) {
  struct Row {
    std::string name;
    std::string size;  // of the file system, which holds the old package (25 pages)
    bool fits;
  };
  const Row rows[] = {
      {"room for less than the new package", "200k", false},
      {"room for the new package", "1m", true},
  };
  const std::string tmp = dir_.Join("tmp");
  const std::map<std::string, size_t> whole = WholeSizes();
  for (const auto& [name, size] : whole) ASSERT_GT(size, 204800u) << name;  // more than the smaller file system holds
  for (const Row& row : rows) {
    for (const Target& t : AllTargets()) {
      SCOPED_TRACE(t.name + ": " + row.name);
      Reset();
      ASSERT_TRUE(RemoveAll(tmp));
      ASSERT_TRUE(MakeDirs(tmp));
      ASSERT_TRUE(MakeDirs(work_));
      OpenToNobody(tmp);
      const ChildSetup child{.unprivileged = true,
                             .own_mounts = true,
                             .prepare =
                                 [&] {
                                   ::setenv("TMPDIR", tmp.c_str(), 1);
                                   const std::string opts = "mode=0755,size=" + row.size;
                                   if (::mount("tavik-test", out_dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
                                     ::_exit(3);
                                   }
                                   if (!WriteFile(out_, old_, 0666) || ::chmod(out_.c_str(), 0666) != 0 ||
                                       ::chmod(out_dir_.c_str(), 0555) != 0) {
                                     ::_exit(4);
                                   }
                                 },
                             .reach = dir_.path(),
                             .meanwhile = nullptr};
      const std::string said = InChild(child, [&]() -> Result<void> {
        Result<void> r = t.write(out_);
        const std::string now = ReadFile(out_).value_or("");
        const size_t names = Entries(out_dir_).size();
        if (names != 1) return Fail(Sprintf("%d names in the output's folder", names));
        if (row.fits) {
          if (!r) return r;
          if (!now.starts_with(t.magic) || !IsWhole(t.name, now, whole.at(t.name))) {
            return Fail(Sprintf("output of %d bytes, not the whole package", now.size()));
          }
          return {};
        }
        if (r) return Fail("written");
        if (!HasCode(r.error(), std::errc::no_space_on_device)) return Fail("other failure: " + r.error().message());
        if (now != old_) return Fail(Sprintf("old package changed: %d bytes now; %s", now.size(), r.error().message()));
        return {};
      });
      if (said.starts_with("skip: ")) {
        GTEST_SKIP() << "no user here who may not add names to a folder of a file system of its own: " << said;
      }
      EXPECT_EQ(said, "ok");
      EXPECT_THAT(Entries(tmp), testing::IsEmpty());
    }
  }
}

// A temporary file or staging folder that cannot be made for want of room
// fails the build, and the old package stays byte for byte: writing it in
// place would lose it.
TEST_F(OutputFileTest, NoRoomForTheTemporaryKeepsTheOldPackage) {
  for (const Target& t : AllTargets()) {
    SCOPED_TRACE(t.name);
    Reset();
    const ChildSetup full{.unprivileged = false,
                          .own_mounts = true,
                          .prepare =
                              [&] {
                                // Room for the folder and the old package, no third name.
                                if (::mount("tavik-test", out_dir_.c_str(), "tmpfs", 0, "nr_inodes=2") != 0) ::_exit(3);
                                if (!WriteFile(out_, old_, 0644)) ::_exit(4);
                              },
                          .reach = "",
                          .meanwhile = nullptr};
    const std::string said = InChild(full, [&]() -> Result<void> {
      Result<void> r = t.write(out_);
      if (r) return Fail("written");
      if (!HasCode(r.error(), std::errc::no_space_on_device)) return Fail("other failure: " + r.error().message());
      if (ReadFile(out_).value_or("") != old_) return Fail("old package changed: " + r.error().message());
      if (Entries(out_dir_).size() != 1) return Fail("more than the old package left");
      return {};
    });
    if (said.starts_with("skip: ")) {
      std::printf("%s not tried here: %s\n", t.name.c_str(), said.c_str());
      continue;
    }
    EXPECT_EQ(said, "ok");
  }
}

// The temporary's name keeps within NAME_MAX (255 bytes) by cutting the
// output's name, never inside a UTF-8 character; the folder stays whole.
TEST(BesideNameTest, TheLastComponentKeepsWithinNameMax) {
  const std::string suffix = ".tmp-0123456789ab";  // 17 bytes: 238 left for the name
  struct Case {
    std::string name;
    std::string_view prefix, suffix;
    size_t kept;  // bytes of the name that stay
  };
  const Case cases[] = {
      {std::string(237, 'a'), "", suffix, 237},
      {std::string(238, 'a'), "", suffix, 238},
      {std::string(239, 'a'), "", suffix, 238},
      {std::string(255, 'a'), "", suffix, 238},
      // A character across the cut goes whole.
      {std::string(237, 'a') + "\xc3\xa9", "", suffix, 237},
      {std::string(236, 'a') + "\xe4\xb8\xad", "", suffix, 236},
      {std::string(235, 'a') + "\xf0\x9f\x98\x80", "", suffix, 235},
      {std::string(236, 'a') + "\xc3\xa9z", "", suffix, 238},
      // The staging folder's form: 243 left.
      {std::string(249, 'b'), ".", ".tmp-XXXXXX", 243},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d bytes, %q", c.name.size(), c.name.substr(230)));
    const std::string got = internal::besideName("/some/dir/" + c.name, c.prefix, c.suffix);
    EXPECT_EQ(got, "/some/dir/" + std::string(c.prefix) + c.name.substr(0, c.kept) + std::string(c.suffix));
    EXPECT_LE(path::Base(got).size(), static_cast<size_t>(NAME_MAX));
  }
  EXPECT_EQ(internal::besideName("x.deb", "", ".t"), "x.deb.t");
}

}  // namespace
}  // namespace tavik::package
