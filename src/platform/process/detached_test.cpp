/*
 * Runs real child processes to check what a detached program inherits, how a failed start is
 * reported, and how a process is judged at each stage of its life. The first test has a shell
 * describe itself in a file, which AwaitReport polls for. The probe test forks its own child and
 * controls when it is reaped.
 */
#include "platform/process/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"

namespace tavik::process {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-detached-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Bounded only to turn a hang into a failure.
Result<std::string> AwaitReport(const std::string& file) {
  // 1000 rounds of 10 ms give the child about ten seconds.
  for (int i = 0; i < 1000; ++i) {
    // The script creates the .done file after the report is written, so a reader never sees half a
    // report.
    if (std::filesystem::exists(file + ".done")) return ReadFile(file);
    std::this_thread::sleep_for(10ms);
  }
  return Fail("no report from the child");
}

TEST(StartDetachedTest, ChildGetsItsOwnSessionOnlyTheStandardDescriptorsAndTheVariable) {
  std::string dir = MakeTempDir();
  std::string report = dir + "/report";
  // A descriptor of ours without close-on-exec, as a listening socket
  // handed to a service would be.
  // Numbered high, clear of what the shell and `ls` open themselves.
  int null_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int leaked = ::dup2(null_fd, 100);
  ::close(null_fd);
  ASSERT_EQ(leaked, 100);
  // The shell's own stderr goes to /dev/null first, then the braces gather all lines into one
  // redirect.
  const std::string script =
      "exec 2>/dev/null; "
      "{ echo \"fds $(ls /proc/self/fd | sort -n | tr '\\n' ' ')\"; "
      "  echo \"stdin $(readlink /proc/self/fd/0)\"; "
      "  echo \"var $UPDATE_TEST_VAR\"; "
      "  echo \"sid $(cut -d' ' -f6 /proc/self/stat) pid $$\"; "
      "  echo \"args $1 $2\"; } > '" + report + "'; touch '" + report + ".done'";
  // With -c, the argument after the script becomes $0, so "a b" arrives as $1 and "c" as $2.
  Result<int> pid = StartDetached({.program = "/bin/sh",
                                   .args = {"-c", script, "sh", "a b", "c"},
                                   .env = {{"UPDATE_TEST_VAR", "handed over"}}});
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  Result<std::string> got = AwaitReport(report);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  int status = 0;
  ::waitpid(*pid, &status, 0);
  // `ls` shows its own directory descriptor too; ours must not be there.
  EXPECT_THAT(*got, HasSubstr("fds 0 1 2 "));
  EXPECT_THAT(*got, HasSubstr("stdin /dev/null"));
  EXPECT_THAT(*got, HasSubstr("var handed over"));
  EXPECT_THAT(*got, HasSubstr("args a b c"));
  // Field 6 of stat is the session id. cut inherits it from the shell, and a session leader's id
  // equals its pid, so both numbers must match the returned one.
  EXPECT_THAT(*got, HasSubstr("sid " + std::to_string(*pid) + " pid " + std::to_string(*pid)));
  EXPECT_THAT(*got, testing::Not(HasSubstr(" " + std::to_string(leaked) + " ")));
  (void)RemoveAll(dir);
}

TEST(StartDetachedTest, ReportsAProgramThatCannotStart) {
  Result<int> pid = StartDetached({.program = "/nonexistent/tavik"});
  // A failed exec comes back from the call itself, so no child is left to wait for.
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().message(), "fork/exec /nonexistent/tavik: no such file or directory");
}

TEST(ProbeTest, TellsLivingExitedAndReapedProcesses) {
  EXPECT_EQ(Probe(::getpid()), ProbeResult::kAlive);
  EXPECT_EQ(Probe(0), ProbeResult::kUnknown);
  EXPECT_EQ(Probe(-1), ProbeResult::kUnknown);

  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The child is either on its way to pause or waiting in it, and counts as alive in both states.
  EXPECT_EQ(Probe(child), ProbeResult::kAlive);
  ::kill(child, SIGKILL);
  // Exited but not reaped: gone for anyone waiting for it to end.
  siginfo_t info{};
  // WNOWAIT waits for the exit but leaves the zombie in place, so the next probe takes the path
  // through /proc.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(Probe(child), ProbeResult::kGone);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The pid has now been released, so here the null signal itself fails with ESRCH.
  EXPECT_EQ(Probe(child), ProbeResult::kGone);
}

}  // namespace
}  // namespace tavik::process
