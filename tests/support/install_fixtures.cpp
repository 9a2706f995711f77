/*
 * Builds archives by running generated Python scripts, compares folders through a text
 * fingerprint, records progress reports and kills a child test process at a chosen point. The
 * parent and child halves of the kill meet through two environment variables: one carries the
 * number of an inherited pipe descriptor, the other the certificate directory. The child writes
 * one byte to the pipe and then pauses; the parent reads it and sends SIGKILL. ProgressLog keeps
 * its records under one mutex, as reports and reads may come from different threads.
 */
#include "tests/support/install_fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "tests/support/programs.h"

namespace tavik::testsupport {
namespace {

constexpr std::string_view kReadyFdVariable = "TAVIK_TEST_READY_FD";
// Set for a child: the directory of the parent's certificate, which its
// servers present.
constexpr std::string_view kCertDirVariable = "TAVIK_TEST_CERT_DIR";

// The script gets the output path as sys.argv[1]. The file is read into memory before `dir` goes
// out of scope.
Result<std::string> RunArchiveScript(std::string_view script) {
  TempDir dir;
  const std::string file = dir.Join("make.py");
  const std::string out = dir.Join("out");
  if (auto r = WriteFile(file, script); !r) return Fail(r.error());
  if (auto r = RunPython(file, {out}); !r) return Fail(r.error());
  return ReadFile(out);
}

}  // namespace

const http::testing::TestCert& LoopbackCert() {
  static const http::testing::TestCert cert = [] {
    // A child uses its parent's files and makes no directory of its own, which SIGKILL would leave
    // behind. The two file names must match what MakeTestCert writes.
    const std::string inherited(Environment::Process().Get(kCertDirVariable));
    if (!inherited.empty()) {
      return http::testing::TestCert{path::Join(inherited, "cert.pem"), path::Join(inherited, "key.pem")};
    }
    static const TempDir dir;  // removed at exit, when no server is left
    return http::testing::MakeTestCert(dir.path());
  }();
  return cert;
}

const http::Downloader& LoopbackDownloader() {
  static const http::Downloader downloader(
      {.ca_file = LoopbackCert().cert_file, .proxy = http::ProxyConfig{}});
  return downloader;
}

Result<std::string> MakeTarGz(std::string_view body) {
  std::string script = R"(import io, os, sys, tarfile
def add(t, name, data=b'', typ=tarfile.REGTYPE, link=''):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link
    ti.mode = 0o755 if typ == tarfile.DIRTYPE else 0o644
    has_data = typ == tarfile.REGTYPE
    ti.size = len(data) if has_data else 0
    t.addfile(ti, io.BytesIO(data) if has_data else None)
with tarfile.open(sys.argv[1], mode='w:gz', format=tarfile.GNU_FORMAT) as t:
)";
  // Four spaces put each line inside the `with` block, and deeper indentation in `body` is kept.
  // The closing `pass` keeps the block valid Python when `body` is empty.
  for (std::string_view line : strings::Split(body, "\n")) script += "    " + std::string(line) + "\n";
  script += "    pass\n";
  return RunArchiveScript(script);
}

Result<std::string> MakeZip(std::string_view body) {
  std::string script = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (std::string_view line : strings::Split(body, "\n")) script += "    " + std::string(line) + "\n";
  script += "    pass\n";
  return RunArchiveScript(script);
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  // readdir gives no fixed order; TreeFingerprint relies on this sort.
  std::sort(out.begin(), out.end());
  return out;
}

// Each entry becomes name:mode:content; with the mode in octal, type bits included. A file `a`
// with mode 0644 gives "a:100644:<sha256>;" and an empty directory `d` with mode 0755 gives
// "d:40755:{};".
std::string TreeFingerprint(const std::string& dir, std::string_view skip_prefix) {
  std::string out;
  for (const std::string& n : Entries(dir)) {
    if (!skip_prefix.empty() && n.starts_with(skip_prefix)) continue;
    const std::string p = path::Join(dir, n);
    struct stat st {};
    // lstat describes a link itself, so links are recorded by target and never followed out of the
    // tree. An entry removed since the listing is marked gone.
    if (::lstat(p.c_str(), &st) != 0) {
      out += n + ":gone;";
      continue;
    }
    out += n + ":" + Sprintf("%o", static_cast<unsigned>(st.st_mode)) + ":";
    if (S_ISDIR(st.st_mode)) {
      // No prefix is passed on, so skipping applies to the top level only.
      out += "{" + TreeFingerprint(p) + "}";
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t len = ::readlink(p.c_str(), target, sizeof target);
      // readlink adds no terminating null, so the length has to be given.
      out += "->" + std::string(target, len > 0 ? static_cast<size_t>(len) : 0);
    } else {
      out += Sha256Hex(ReadFile(p).value_or("<unreadable>"));
    }
    out += ";";
  }
  return out;
}

// The returned function holds `this`, so the log must outlive the installation that calls it.
modelinstall::ProgressFn ProgressLog::fn() {
  return [this](const modelinstall::Progress& p) {
    {
      // The directory is listed during the final report itself, so staging that is removed only
      // afterwards still counts as left over.
      std::lock_guard lock(mu_);
      seen_.push_back(p);
      if (modelinstall::IsFinalState(p.state)) {
        for (const std::string& e : Entries(parent_)) {
          if (e.starts_with(prefix_)) staging_at_final_.push_back(e);
        }
      }
    }
    // Called with mu_ released, so the callback may use All(), States() or Last() without
    // deadlock.
    if (on) on(p);
  };
}

std::vector<modelinstall::Progress> ProgressLog::All() {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<std::string> ProgressLog::States() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const modelinstall::Progress& p : seen_) {
    // Only neighbours are merged: a, a, b, a gives a, b, a.
    if (out.empty() || out.back() != p.state) out.push_back(p.state);
  }
  return out;
}

modelinstall::Progress ProgressLog::Last() {
  std::lock_guard lock(mu_);
  return seen_.empty() ? modelinstall::Progress{} : seen_.back();
}

void ProgressLog::ExpectOneFinalAfterCleanUp() {
  std::lock_guard lock(mu_);
  int finals = 0;
  for (const modelinstall::Progress& p : seen_) finals += modelinstall::IsFinalState(p.state);
  EXPECT_EQ(finals, 1);
  // Returns here when nothing was reported, as back() on an empty vector is undefined.
  ASSERT_FALSE(seen_.empty());
  EXPECT_TRUE(modelinstall::IsFinalState(seen_.back().state)) << seen_.back().state;
  EXPECT_EQ(staging_at_final_, std::vector<std::string>{});
}

Result<void> RunChildUntilReadyThenKill(std::string_view test, const EnvAssignments& env) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  OwnedFd from_child(ready[0]), to_parent(ready[1]);
  // Only the writing end goes to the child.
  ::fcntl(to_parent.get(), F_SETFD, 0);
  // Both pipe ends were opened close-on-exec; the writing end has just lost that flag, so it
  // survives exec under the same number, which the child learns from the environment.
  Environment vars = Environment::Process();
  for (const auto& [k, v] : env) vars.Set(k, v);
  vars.Set(kReadyFdVariable, std::to_string(to_parent.get()));
  vars.Set(kCertDirVariable, path::Dir(LoopbackCert().cert_file));
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars.Entries()) env_text.push_back(k + "=" + v);
  // The pointers refer into env_text, so they are taken only once it is complete: growing the
  // vector could move its strings.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(test);
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, exe.c_str(), &quiet, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&quiet);
  // With the parent's copy closed, the child holds the writing end. If it exits early, read
  // returns 0 instead of blocking forever.
  to_parent.reset();
  // posix_spawn returns its error number rather than setting errno.
  if (spawned != 0) return Fail(Error::FromErrno("posix_spawn", exe, spawned));
  char c;
  ssize_t got = ::read(from_child.get(), &c, 1);
  // The kill and the wait run whether or not the byte came, so no zombie is left. The result is
  // judged after that.
  from_child.reset();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (got != 1) return Fail(Errorf("child %s ended before it was ready", test));
  return {};
}

void TellParentReady() {
  const std::string fd(Environment::Process().Get(kReadyFdVariable));
  // Without the variable there is no parent waiting, and the test simply carries on.
  if (fd.empty()) return;
  (void)!::write(std::atoi(fd.c_str()), "x", 1);
  // The parent kills us now; never go on to the clean-up.
  ::pause();
}

}  // namespace tavik::testsupport
