#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"
#include "base/temp_dir.h"

namespace tavik::process {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

// The shared scratch directory (the test support library is built on this
// one, so it cannot serve here); a test without one cannot run.
class TempDir : public tavik::TempDir {
 public:
  TempDir()
      : tavik::TempDir(tavik::TempDir::Make(std::filesystem::temp_directory_path().string(), "tavik-process-").value()) {}
  std::string File(std::string_view name) const { return Join(name); }
};

Command Shell(std::string script) { return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Waits until the child has written `file`, so a test cancels a child that
// is known to be running. Bounded only to turn a hang into a failure.
bool AwaitFile(const std::string& file) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(file)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool ProcessGone(pid_t pid) {
  // A zombie (reparented to an init that does not reap) counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Polls until `pid` is gone; bounded only to turn a hang into a failure.
bool AwaitGone(pid_t pid) {
  for (int i = 0; i < 3000; ++i) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct FloodCase {
  const char* name;
  const char* script;
  Output output;
  size_t want_stdout, want_stderr;
};

class FloodTest : public testing::TestWithParam<FloodCase> {};

// Several pipe buffers on each stream: a reader that drains one stream at a
// time would deadlock with the child blocked on the other.
TEST_P(FloodTest, CapturesEverythingWithoutDeadlock) {
  const FloodCase& c = GetParam();
  Outcome out = process::Run(Command{.program = "/bin/sh", .args = {"-c", c.script}, .output = c.output}, {});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdout_text.size(), c.want_stdout);
  EXPECT_EQ(out.stderr_text.size(), c.want_stderr);
  EXPECT_EQ(out.exit_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, FloodTest,
    testing::Values(
        FloodCase{"StderrFirst", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero",
                  Output::kSeparate, 2000000, 3000000},
        FloodCase{"StdoutFirst", "head -c 2000000 /dev/zero; head -c 3000000 /dev/zero >&2",
                  Output::kSeparate, 2000000, 3000000},
        FloodCase{"Interleaved",
                  "for i in 1 2 3 4 5 6 7 8; do head -c 300000 /dev/zero; "
                  "head -c 200000 /dev/zero >&2; done",
                  Output::kSeparate, 2400000, 1600000},
        FloodCase{"Combined", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero",
                  Output::kCombined, 5000000, 0}),
    [](const auto& info) { return info.param.name; });

TEST(RunTest, CombinedKeepsWriteOrder) {
  Command cmd = Shell("echo one; echo two >&2; echo three");
  cmd.output = Output::kCombined;
  Outcome out = process::Run(cmd, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, "one\ntwo\nthree\n");
  EXPECT_EQ(out.stderr_text, "");
}

TEST(RunTest, SeparateKeepsStreamsApart) {
  Outcome out = process::Run(Shell("echo out; echo err >&2"), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, "err\n");
}

TEST(RunTest, ArgumentsReachTheProgramUnchanged) {
  // No shell in between: quotes, globs and variables are plain bytes.
  Outcome out = process::Run(Command{.program = "printf",
                            .args = {"%s|", "a b", "*", "$HOME", "'q'", "", "--"}},
                    {});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdout_text, "a b|*|$HOME|'q'||--|");
}

struct StatusCase {
  const char* name;
  const char* script;
  int exit_code;
  int signal;
  const char* message;
};

class StatusTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusTest, ReportsHowTheChildEnded) {
  const StatusCase& c = GetParam();
  Outcome out = process::Run(Shell(c.script), {});
  EXPECT_EQ(out.exit_code, c.exit_code);
  EXPECT_EQ(out.signal, c.signal);
  if (c.message == nullptr) {
    EXPECT_TRUE(out.ok()) << out.error->message();
  } else {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->message(), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Exits, StatusTest,
    testing::Values(StatusCase{"Success", "exit 0", 0, 0, nullptr},
                    StatusCase{"ExitStatus", "exit 3", 3, 0, "exit status 3"},
                    StatusCase{"Killed", "kill -KILL $$", -1, SIGKILL, "signal: killed"},
                    StatusCase{"Terminated", "kill -TERM $$", -1, SIGTERM, "signal: terminated"}),
    [](const auto& info) { return info.param.name; });

TEST(RunTest, MissingProgramIsNotFound) {
  Outcome out = process::Run(Command{.program = "tavik-no-such-program"}, {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrNotFound));
  EXPECT_EQ(out.error->message(),
            R"(exec: "tavik-no-such-program": executable file not found in $PATH)");
}

TEST(RunTest, MissingProgramPathDoesNotExist) {
  Outcome out = process::Run(Command{.program = "/nonexistent/tavik-prog"}, {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(IsNotExist(*out.error));
  EXPECT_EQ(out.error->message(),
            R"(exec: "/nonexistent/tavik-prog": stat /nonexistent/tavik-prog: no such file or directory)");
}

TEST(RunTest, StdinIsDevNull) {
  // cat would block forever on an inherited terminal or pipe.
  Outcome out = process::Run(Shell("readlink /proc/self/fd/0; cat"), {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, "/dev/null\n");
}

TEST(RunTest, ChildInheritsOnlyStandardDescriptors) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  Outcome out = process::Run(Shell("ls /proc/$$/fd"), {});
  ::close(leaked);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, "0\n1\n2\n");
}

// Descriptors handed on land at 3, 4, ... in the order given, also when
// their own numbers lie among those (every number here is below 3 + 12, and
// they are handed on out of order and twice over); nothing else is open.
TEST(RunTest, ExtraDescriptorsBecomeThreeFourAndSoOn) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.File("a"), "").has_value());
  ASSERT_TRUE(WriteFile(dir.File("b"), "").has_value());
  OwnedFd a(::open(dir.File("a").c_str(), O_RDONLY | O_CLOEXEC));
  OwnedFd b(::open(dir.File("b").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.valid() && b.valid());
  ASSERT_LT(std::max(a.get(), b.get()), 3 + 12);
  Command cmd = Shell("for n in $(ls /proc/$$/fd); do [ $n -gt 2 ] && readlink /proc/$$/fd/$n; done; true");
  std::string want;
  for (int i = 0; i < 12; ++i) {
    cmd.extra_fds.push_back(i % 2 == 0 ? b.get() : a.get());
    want += dir.File(i % 2 == 0 ? "b" : "a") + "\n";
  }
  Outcome out = process::Run(cmd, {});
  ASSERT_TRUE(out.ok()) << out.stderr_text;
  // ls lists 10 and 11 before 3.
  std::vector<std::string> got = strings::Split(out.stdout_text, "\n");
  std::vector<std::string> wanted = strings::Split(want, "\n");
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(got, wanted);
  // Ours still, and still open.
  EXPECT_EQ(::fcntl(a.get(), F_GETFD), FD_CLOEXEC);

  Command two = Shell("readlink /proc/$$/fd/3 /proc/$$/fd/4");
  two.extra_fds = {b.get(), a.get()};
  Outcome ordered = process::Run(two, {});
  ASSERT_TRUE(ordered.ok()) << ordered.stderr_text;
  EXPECT_EQ(ordered.stdout_text, dir.File("b") + "\n" + dir.File("a") + "\n");

  const int closed = b.release();
  ::close(closed);
  Outcome bad = process::Run(Command{.program = "/bin/true", .extra_fds = {closed}}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error->message(), "fork/exec /bin/true: bad file descriptor");
  Outcome many =
      process::Run(Command{.program = "/bin/true", .extra_fds = std::vector<int>(kMaxExtraFds + 1, a.get())}, {});
  ASSERT_FALSE(many.ok());
  EXPECT_THAT(many.error->message(), HasSubstr("fork/exec /bin/true: "));
}

TEST(RunTest, EnvironmentOverridesAndWorkingDirectory) {
  TempDir dir;
  ::setenv("TAVIK_PROCESS_TEST_KEEP", "kept", 1);
  ::setenv("TAVIK_PROCESS_TEST_DROP", "dropped", 1);
  Command cmd = Shell(
      R"sh(echo "$TAVIK_PROCESS_TEST_KEEP|${TAVIK_PROCESS_TEST_DROP-unset}|$NEW|$(pwd -P)")sh");
  cmd.dir = dir.path();
  cmd.env = {{"NEW", "a=b"}, {"TAVIK_PROCESS_TEST_DROP", std::nullopt}};
  Outcome out = process::Run(cmd, {});
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdout_text,
            "kept|unset|a=b|" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunTest, EnvironmentCanStartEmpty) {
  Command cmd{.program = "/usr/bin/env", .inherit_env = false, .env = {{"ONLY", "1"}}};
  Outcome out = process::Run(cmd, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, "ONLY=1\n");
}

TEST(RunTest, MissingWorkingDirectoryFailsBeforeStart) {
  Command cmd = Shell("true");
  cmd.dir = "/nonexistent/tavik-dir";
  Outcome out = process::Run(cmd, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "chdir /nonexistent/tavik-dir: no such file or directory");
}

TEST(RunTest, OutputLimitKeepsPrefixAndLetsChildFinish) {
  Command cmd = Shell("head -c 1000000 /dev/zero | tr '\\0' x; echo done >&2");
  cmd.max_output = 1000;
  Outcome out = process::Run(cmd, {});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.stdout_text, std::string(1000, 'x'));
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_EQ(out.stderr_text, "done\n");
  EXPECT_FALSE(out.stderr_truncated);
}

TEST(RunTest, PathIsLookedUpAtEachCall) {
  TempDir a, b;
  for (const auto* d : {&a, &b}) {
    std::string script = d->File("tavik-which");
    ASSERT_TRUE(WriteFile(script, "#!/bin/sh\necho " + d->path() + "\n", 0755));
  }
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", ("relative:" + a.path() + ":" + b.path() + ":/bin:/usr/bin").c_str(), 1);
  Outcome first = process::Run(Command{.program = "tavik-which"}, {});
  ::setenv("PATH", (b.path() + ":/bin:/usr/bin").c_str(), 1);
  Outcome second = process::Run(Command{.program = "tavik-which"}, {});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.stdout_text, a.path() + "\n");
  EXPECT_EQ(second.stdout_text, b.path() + "\n");
}

TEST(LookPathTest, SkipsNonExecutablesAndDirectories) {
  TempDir a, b;
  ASSERT_TRUE(WriteFile(a.File("tavik-tool"), "#!/bin/sh\n", 0644));
  ASSERT_TRUE(MakeDirs(b.File("tavik-tool")));
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (a.path() + ":" + b.path()).c_str(), 1);
  auto r = LookPath("tavik-tool");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNotFound));
  EXPECT_FALSE(IsExecutableFile(a.File("tavik-tool")));
  auto direct = LookPath(a.File("tavik-tool"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(IsPermission(direct.error()));
}

TEST(RunTest, ContextEndedBeforeStartRunsNothing) {
  TempDir dir;
  CancelSource src;
  src.Cancel();
  Outcome out = process::Run(Shell("touch " + dir.File("ran")), src.context());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.File("ran")));
}

TEST(RunTest, CancelKillsChildAndItsGroup) {
  TempDir dir;
  std::string ready = dir.File("ready");
  std::string pidfile = dir.File("grandchild");
  // The grandchild holds the output pipe: only killing the group ends it.
  Command cmd = Shell("sleep 300 & echo $! > " + pidfile + "; echo partial; touch " + ready +
                      "; wait");
  CancelSource src;
  std::jthread canceller([&] {
    if (AwaitFile(ready)) src.Cancel();
  });
  Outcome out = process::Run(cmd, src.context());
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrCanceled)) << out.error->message();
  EXPECT_EQ(out.signal, SIGKILL);
  EXPECT_EQ(out.stdout_text, "partial\n");
  auto pid_text = ReadFile(pidfile);
  ASSERT_TRUE(pid_text);
  pid_t grandchild = std::atoi(pid_text->c_str());
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ProcessGone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(RunTest, DeadlineIsReportedAsSuch) {
  Outcome out = process::Run(Shell("exec sleep 300"), Context().WithTimeout(100ms));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrDeadlineExceeded)) << out.error->message();
  EXPECT_EQ(out.signal, SIGKILL);
}

TEST(RunTest, ChildIgnoringSigtermIsKilledAfterGrace) {
  TempDir dir;
  std::string ready = dir.File("ready");
  Command cmd = Shell("trap '' TERM; touch " + ready + "; while :; do sleep 1; done");
  cmd.kill_grace = 200ms;
  CancelSource src;
  std::jthread canceller([&] {
    if (AwaitFile(ready)) src.Cancel();
  });
  Outcome out = process::Run(cmd, src.context());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrCanceled));
  EXPECT_EQ(out.signal, SIGKILL);
}

TEST(RunTest, GracefulStopStillReportsCancellation) {
  TempDir dir;
  std::string ready = dir.File("ready");
  Command cmd = Shell("trap 'echo bye; exit 0' TERM; touch " + ready +
                      "; while :; do sleep 0.05; done");
  cmd.kill_grace = std::chrono::minutes(5);
  CancelSource src;
  std::jthread canceller([&] {
    if (AwaitFile(ready)) src.Cancel();
  });
  Outcome out = process::Run(cmd, src.context());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, ErrCanceled));
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "bye\n");
}

struct LeftoverCase {
  const char* name;
  bool deadline;  // else cancelled, once the child itself has exited
  std::chrono::milliseconds grace;
  const char* before;  // the child's own set-up, done before it can be stopped
  const char* after;   // what the child does once it has said "hi"
};

class LeftoverGroupTest : public testing::TestWithParam<LeftoverCase> {};

// The child exits at once (or on SIGTERM) and leaves a background job that
// holds the output pipe open and ignores SIGTERM: a stop must still end it,
// although the group's leader is no longer running.
TEST_P(LeftoverGroupTest, StopKillsWhatTheChildLeftBehind) {
  const LeftoverCase& c = GetParam();
  TempDir dir;
  std::string bg_file = dir.File("bg"), leader_file = dir.File("leader");
  Command cmd = Shell(std::string(c.before) + "(trap '' TERM; exec sleep 300) & echo $! > " +
                      bg_file + "; echo hi; echo $$ > " + leader_file + "; " + c.after);
  cmd.kill_grace = c.grace;
  CancelSource src;
  Context ctx = src.context();
  if (c.deadline) ctx = ctx.WithTimeout(1s);
  std::jthread canceller([&] {
    if (c.deadline || !AwaitFile(leader_file)) return;
    auto text = ReadFile(leader_file);
    pid_t leader = text ? std::atoi(text->c_str()) : 0;
    // With an exiting leader, wait for the exit so the stop meets the leftover
    // alone; one waiting for SIGTERM is stopped at once.
    if (leader > 0 && c.grace.count() == 0) AwaitGone(leader);
    src.Cancel();
  });
  Outcome out = process::Run(cmd, ctx);
  canceller.join();

  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(*out.error, c.deadline ? ErrDeadlineExceeded : ErrCanceled))
      << out.error->message();
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "hi\n");
  auto bg_text = ReadFile(bg_file);
  ASSERT_TRUE(bg_text);
  pid_t bg = std::atoi(bg_text->c_str());
  ASSERT_GT(bg, 0);
  bool gone = AwaitGone(bg);
  if (!gone) ::kill(bg, SIGKILL);
  EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(
    Stops, LeftoverGroupTest,
    testing::Values(LeftoverCase{"Deadline", true, 0ms, "", "exit 0"},
                    LeftoverCase{"Cancel", false, 0ms, "", "exit 0"},
                    // The leader leaves within its grace; the rest is killed
                    // when the grace is over.
                    LeftoverCase{"CancelWithGrace", false, 200ms, "trap 'exit 0' TERM; ",
                                 "while :; do sleep 0.05; done"}),
    [](const auto& info) { return info.param.name; });

TEST(RunTest, BackgroundJobOffTheOutputDoesNotDelayTheResult) {
  TempDir dir;
  std::string bg_file = dir.File("bg");
  Outcome out = process::Run(
      Shell("sleep 300 >/dev/null 2>&1 & echo $! > " + bg_file + "; echo done"), {});
  auto bg_text = ReadFile(bg_file);
  ASSERT_TRUE(bg_text);
  pid_t bg = std::atoi(bg_text->c_str());
  ASSERT_GT(bg, 0);
  EXPECT_FALSE(ProcessGone(bg));
  ::kill(bg, SIGKILL);
  ASSERT_TRUE(out.ok()) << out.error->message();
  EXPECT_EQ(out.stdout_text, "done\n");
}

}  // namespace
}  // namespace tavik::process

namespace tavik::process {
namespace {

// Many children at once from many threads, every other one stopped by its
// own deadline: each call gets its own output and outcome, and nothing is
// shared by accident (run under ThreadSanitizer too).
TEST(ConcurrencyTest, ManyRunsAtOnceKeepTheirOwnOutputAndStops) {
  constexpr int kThreads = 8;
  constexpr int kRunsPerThread = 6;
  std::vector<std::string> failures[kThreads];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          std::string tag = Sprintf("%d-%d", t, i);
          bool stopped = (t + i) % 2 == 1;
          Command cmd{.program = "/bin/sh",
                      .args = {"-c", stopped ? "echo " + tag + "; exec sleep 30"
                                             : "echo " + tag + "; echo err-" + tag + " >&2"}};
          Context ctx = stopped ? Context::Background().WithTimeout(200ms) : Context::Background();
          Outcome out = process::Run(cmd, ctx);
          // A stopped child may be killed before it wrote anything under load,
          // but it never shows another call's output.
          bool output_ok = out.stdout_text == tag + "\n" || (stopped && out.stdout_text.empty());
          if (!output_ok) failures[t].push_back(tag + ": stdout " + out.stdout_text);
          if (stopped) {
            if (!out.error || !Is(*out.error, ErrDeadlineExceeded))
              failures[t].push_back(tag + ": not stopped by its deadline");
          } else {
            if (!out.ok()) failures[t].push_back(tag + ": " + out.error->message());
            if (out.stderr_text != "err-" + tag + "\n")
              failures[t].push_back(tag + ": stderr " + out.stderr_text);
          }
        }
      });
    }
  }
  for (const auto& list : failures)
    for (const auto& f : list) ADD_FAILURE() << f;
}


TEST(StartTest, RunsTheProgramWithoutWaitingAndLeavesNoChild) {
  TempDir dir;
  std::string gate = dir.File("gate");
  std::string done = dir.File("done");
  // The child waits for the test: Start can only return before it ends.
  Command cmd = Shell("while [ ! -e \"$1\" ]; do sleep 0.01; done; printf '%s|%s' \"$2\" \"$PWD\" > \"$3\"");
  cmd.args.insert(cmd.args.end(), {"sh", gate, "one arg", done});
  cmd.dir = dir.path();
  ASSERT_TRUE(Start(cmd).has_value());
  // The intermediate process is reaped and the program belongs to init.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ASSERT_TRUE(WriteFile(gate, "").has_value());
  ASSERT_TRUE(AwaitFile(done));
  for (int i = 0; i < 300 && ReadFile(done).value_or("").empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(done).value_or(""), "one arg|" + dir.path());
}

TEST(StartTest, ReportsWhatCouldNotStart) {
  TempDir dir;
  Result<void> missing = Start({.program = "tavik-no-such-program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "exec: \"tavik-no-such-program\": executable file not found in $PATH");
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  // Found, but the kernel refuses it: the exec failure comes back through the
  // intermediate process.
  std::string script = dir.File("bad.sh");
  ASSERT_TRUE(WriteFile(script, "#!/nonexistent/interpreter\n", 0755).has_value());
  Result<void> bad = Start({.program = script});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "fork/exec " + script + ": no such file or directory");
  Result<void> bad_dir = Start({.program = "/bin/true", .dir = dir.File("gone")});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().message(), HasSubstr("no such file or directory"));
}

}  // namespace
}  // namespace tavik::process
