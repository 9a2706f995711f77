#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/time_limits.h"

extern char** environ;

namespace tavik::process {
namespace {

using namespace std::chrono_literals;

bool Gone(pid_t pid) {
  // A zombie (reparented to an init that does not reap) has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return true;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

struct DeathCase {
  const char* mode;    // how process_test_parent starts the child
  bool child_survives;
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.mode; }

class ParentDeathTest : public ::testing::TestWithParam<DeathCase> {};

// The parent is killed with SIGKILL while its child runs, the way a
// crashed service is. A child of Run must end with it, also when a thread
// other than the main one started it; a detached program (the updater's
// successor) must outlive it.
TEST_P(ParentDeathTest, OnlyTheChildOfRunEndsWithAKilledParent) {
  const DeathCase& c = GetParam();
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-parent-death-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  const std::string pid_file = dir + "/child.pid";
  const std::string survived = dir + "/survived";
  // The child reports its pid, waits until its parent is gone and reaped,
  // and then marks that it lived on.
  const std::string script = "p=$PPID; echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" +
                             pid_file + "'; while kill -0 $p 2>/dev/null; do sleep 0.05; done; touch '" +
                             survived + "'; exec sleep 600";

  std::vector<std::string> args = {TAVIK_PROCESS_PARENT, c.mode, "/bin/sh", "-c", script};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = -1;
  ASSERT_EQ(posix_spawn(&parent, TAVIK_PROCESS_PARENT, nullptr, nullptr, argv.data(), environ), 0);

  ASSERT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(pid_file); }, 30s))
      << "the child never started";
  auto text = ReadFile(pid_file);
  ASSERT_TRUE(text) << text.error().message();
  const pid_t child = static_cast<pid_t>(std::atoi(text->c_str()));
  ASSERT_GT(child, 0);
  ASSERT_FALSE(Gone(child));

  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  if (c.child_survives) {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(survived); }, 30s));
    EXPECT_FALSE(Gone(child));
  } else {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Gone(child); }, 30s)) << "the child outlived its parent";
    EXPECT_FALSE(std::filesystem::exists(survived));
  }
  if (!Gone(child)) ::kill(child, SIGKILL);
  (void)RemoveAll(dir);
}

INSTANTIATE_TEST_SUITE_P(Modes, ParentDeathTest,
                         ::testing::Values(DeathCase{"run", false}, DeathCase{"thread", false},
                                           DeathCase{"detached", true}),
                         [](const ::testing::TestParamInfo<DeathCase>& info) {
                           return std::string(info.param.mode);
                         });

}  // namespace
}  // namespace tavik::process
