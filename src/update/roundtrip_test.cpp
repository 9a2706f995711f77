// The whole exchange between two builds of a real program: check, download,
// swap, relaunch, and the successor's wait for its predecessor and clean-up.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "base/strings.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/process/process.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"
#include "update/manager.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace tavik::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using http::testing::MirrorServer;
using http::testing::Reply;

// Runs `program` with output into `log` and waits for it, reaping it at
// once, as a shell or launcher would.
int RunToExit(const std::string& program, const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Append mode puts every write at the current end of the log, so processes sharing it do not
  // overwrite each other's output.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to follow the open of descriptor 1; the actions run in order, and earlier this would copy
  // the test's own stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of the vector above, which must not change until the spawn
  // is done. The list ends in a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. -1 stands both for a program that did not start
  // and for one ended by a signal.
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 10 ms for up to 3000 rounds, about 30 seconds, then parses key=value lines. A line
// is cut at its first "=", so a value may contain more of them; lines without one are skipped. A
// report that never appears gives an empty map.
std::map<std::string, std::string> AwaitReport(const std::string& path) {
  std::map<std::string, std::string> out;
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
  Result<std::string> text = ReadFile(path);
  if (!text) return out;
  for (const std::string& line : strings::Split(*text, "\n")) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(RoundTripTest, AnOldBuildUpdatesItselfAndHandsOverToTheNew) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  const std::string install = dir + "/bin/tavik";
  ASSERT_TRUE(MakeDirs(dir + "/bin").has_value());
  // The update replaces its own executable, so the test works on a copy and leaves the built
  // program intact.
  fs::copy_file(TAVIK_TEST_PROGRAM_V1, install);
  fs::permissions(install, fs::perms(0755));

  Result<std::string> v2 = ReadFile(TAVIK_TEST_PROGRAM_V2);
  ASSERT_TRUE(v2.has_value());
  // The download's address is unknown until the server runs, so "{asset}" holds its place. Digest
  // and size are computed from the very bytes served.
  const std::string manifest = Sprintf(
      R"({"schema": 1, "app": "tavik", "version": "v2.0.0", "released_at": "2024-06-01T08:00:00+08:00",)"
      R"( "assets": [{"goos": "%s", "goarch": "%s", "variant": "default", "filename": "tavik",)"
      R"( "url": "%s", "sha256": "%s", "size": %d}]})",
      HostOS(), HostArch(), "{asset}", Sha256Hex(*v2), static_cast<int64_t>(v2->size()));
  // The handler needs the server's address but is itself a constructor argument, so it reaches the
  // server through this pointer, set right after construction and before any program sends a
  // request.
  MirrorServer* self = nullptr;
  MirrorServer server([&](const std::string& path) {
    // Only a request carrying the t query gets the manifest; a plain /manifest.json falls through
    // to the 404.
    if (path.starts_with("/manifest.json?t=")) {
      return Reply().Body(strings::ReplaceAll(manifest, "{asset}", self->Url("/tavik-2.0.0")));
    }
    if (path == "/tavik-2.0.0") return Reply().Body(*v2);
    return Reply().Status(404);
  });
  self = &server;

  const int port = testsupport::FreeLoopbackPort();
  const std::string log = dir + "/log";
  // Returns when the old build has exited and been reaped. The new build is not this process's
  // child, so its end cannot be waited for; its report file is awaited instead.
  int rc = RunToExit(install, {dir, server.Url("/manifest.json"), "10000", std::to_string(port)}, log);
  std::map<std::string, std::string> old = AwaitReport(dir + "/1.0.0.report");
  std::map<std::string, std::string> next = AwaitReport(dir + "/2.0.0.report");
  // Read after both reports, so a failure below shows the log with what either build had written
  // by then.
  SCOPED_TRACE(ReadFile(log).value_or(""));
  EXPECT_EQ(rc, 0);

  // Indexing a missing key yields an empty string, so an absent line fails as a plain mismatch.
  EXPECT_EQ(old["check"], "available");
  EXPECT_EQ(old["apply"], "ok");
  EXPECT_EQ(old["restart"], "ok");
  EXPECT_EQ(old["quit"], "自更新重启");
  EXPECT_EQ(old["listening"], "1");

  ASSERT_FALSE(next.empty()) << "the new build never reported";
  EXPECT_EQ(next["parent"], old["pid"]);
  EXPECT_EQ(next["parent_gone"], "1");  // it waited for the old process to end
  EXPECT_EQ(next["parent_env_after"], "unset");
  EXPECT_EQ(next["fds"], "0 1 2");      // nothing of the old process's
  EXPECT_EQ(next["listening"], "1");    // so the port was free again
  EXPECT_EQ(next["old_left"], "0");
  EXPECT_EQ(next["check"], "idle");

  // Starts whatever is now at the install path, which proves the file itself was exchanged and not
  // just the running process.
  process::Outcome version = process::Run({.program = install, .args = {"--version"}}, Context::Background());
  EXPECT_EQ(version.stdout_text, "2.0.0\n");
  EXPECT_FALSE(fs::exists(install + ".old"));
  EXPECT_FALSE(fs::exists(install + ".download"));
}

}  // namespace
}  // namespace tavik::update
