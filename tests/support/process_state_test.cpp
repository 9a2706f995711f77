/*
 * Checks that each scoped helper takes effect inside its scope and that the earlier state is back
 * after it. The tests follow one pattern: note or set up the state, open a block holding the
 * helper, look at the state from inside, then compare again once the block has closed. Small
 * probes read the state independently of the helpers, through the environment, the C library's
 * local time, /proc and real connections. The variables and the log handler are shared by the
 * process, so each test leaves them as it found them or removes what it added.
 */
#include "tests/support/process_state.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/environment.h"
#include "base/owned_fd.h"
#include "platform/log/logger.h"

namespace tavik::testsupport {
namespace {

using ::testing::UnorderedElementsAreArray;

// Returns a copy, with nullopt for an unset variable and "" for an empty one, so that the tests
// can tell the two apart.
std::optional<std::string> Var(std::string_view name) {
  const Environment now = Environment::Process();
  std::optional<std::string_view> v = now.Lookup(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

TEST(ScopedEnvTest, PutsBackSetEmptyAndUnsetVariablesAsTheyWere) {
  ASSERT_TRUE(SetProcessVariable("TAVIK_SCOPE_SET", "old"));
  ASSERT_TRUE(SetProcessVariable("TAVIK_SCOPE_EMPTY", ""));
  ASSERT_TRUE(UnsetProcessVariable("TAVIK_SCOPE_UNSET"));
  {
    // Each variable moves to a different kind of state: set to unset, empty to set, and unset to
    // empty. A restore that confused empty with unset would fail on one of the last two.
    ScopedEnv env{{"TAVIK_SCOPE_SET", std::nullopt}, {"TAVIK_SCOPE_EMPTY", "x"}, {"TAVIK_SCOPE_UNSET", ""}};
    EXPECT_EQ(Var("TAVIK_SCOPE_SET"), std::nullopt);
    EXPECT_EQ(Var("TAVIK_SCOPE_EMPTY"), "x");
    EXPECT_EQ(Var("TAVIK_SCOPE_UNSET"), "");
  }
  EXPECT_EQ(Var("TAVIK_SCOPE_SET"), "old");
  EXPECT_EQ(Var("TAVIK_SCOPE_EMPTY"), "");
  EXPECT_EQ(Var("TAVIK_SCOPE_UNSET"), std::nullopt);
  {
    // A name given twice: the second value holds, the first old value returns.
    ScopedEnv env{{"TAVIK_SCOPE_UNSET", "a"}, {"TAVIK_SCOPE_UNSET", "b"}};
    EXPECT_EQ(Var("TAVIK_SCOPE_UNSET"), "b");
  }
  EXPECT_EQ(Var("TAVIK_SCOPE_UNSET"), std::nullopt);
  {
    // The inner object saves "outer", not "old", so the values come back one layer at a time.
    ScopedEnv outer("TAVIK_SCOPE_SET", "outer");
    {
      ScopedEnv inner("TAVIK_SCOPE_SET", std::nullopt);
      EXPECT_EQ(Var("TAVIK_SCOPE_SET"), std::nullopt);
    }
    EXPECT_EQ(Var("TAVIK_SCOPE_SET"), "outer");
  }
  EXPECT_EQ(Var("TAVIK_SCOPE_SET"), "old");
  (void)UnsetProcessVariable("TAVIK_SCOPE_SET");
  (void)UnsetProcessVariable("TAVIK_SCOPE_EMPTY");
}

// The C library's zone follows TZ in and out of the scope.
TEST(ScopedTZTest, ReloadsTheZoneBothWays) {
  // Fixes the starting zone, so the hours below do not depend on the machine's own setting.
  ScopedTZ utc("UTC");
  // Time 0 is midnight UTC and 08:00 in Shanghai, eight hours ahead. POSIX does not require
  // localtime_r to reread TZ, so the hour depends on the helper having called tzset.
  auto hour = [] {
    const std::time_t epoch = 0;
    std::tm tm{};
    ::localtime_r(&epoch, &tm);
    return tm.tm_hour;
  };
  EXPECT_EQ(hour(), 0);
  {
    ScopedTZ shanghai("Asia/Shanghai");
    EXPECT_EQ(hour(), 8);
  }
  EXPECT_EQ(hour(), 0);
}

// The namespace the calling thread is in, by its inode.
ino_t NetworkOfThisThread() {
  struct stat st {};
  EXPECT_EQ(::stat("/proc/thread-self/ns/net", &st), 0);
  return st.st_ino;
}

std::vector<std::string> Interfaces() {
  std::vector<std::string> names;
  if (struct if_nameindex* all = ::if_nameindex()) {
    // The array ends with an entry whose index is 0. The names are copied before the array is
    // freed, and a failed call gives an empty list.
    for (struct if_nameindex* i = all; i->if_index != 0; ++i) names.emplace_back(i->if_name);
    ::if_freenameindex(all);
  }
  return names;
}

// True when a connection to 127.0.0.1:`port` is taken.
bool Connects(uint16_t port) {
  // The kernel completes a connection from the listen backlog, so this succeeds without anyone
  // calling accept.
  const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST(PrivateNetworkTest, AListenerOnEveryInterfaceInsideHasOnlyItsOwnLoopback) {
  const ino_t outside = NetworkOfThisThread();
  {
    PrivateNetwork net;
    // Without the needed privilege the test is skipped, and returning from here still runs the
    // destructor.
    if (!net.refusal().empty()) GTEST_SKIP() << net.refusal();
    EXPECT_NE(NetworkOfThisThread(), outside);
    EXPECT_EQ(Interfaces(), std::vector<std::string>{"lo"});
    const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fd.get(), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd.get(), 1), 0);
    // The bind asked for port 0, so the port the kernel picked has to be read back before anything
    // can connect.
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The loopback is up: the listener is reached on it, from this thread
    // and from one it starts.
    EXPECT_TRUE(Connects(ntohs(a.sin_port)));
    bool from_child = false;
    // A new thread starts in its creator's namespace. Joining it at once makes from_child ready to
    // read without a lock.
    std::thread([&] { from_child = Connects(ntohs(a.sin_port)); }).join();
    EXPECT_TRUE(from_child);
  }
  EXPECT_EQ(NetworkOfThisThread(), outside);
}

TEST(CapturedLogConcurrencyTest, KeepsRecordsFromEveryThreadAndPutsThePreviousHandlerBack) {
  const std::shared_ptr<log::Handler> before = log::Default().handler();
  {
    // A second capture around the first shows that the inner one restores its direct predecessor:
    // "after" must reach this one, and none of the inner records may.
    CapturedLog outer;
    {
      CapturedLog log;
      std::vector<std::string> want;
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) {
        // The names run from "0/0" to "3/49", 200 in all. Threads interleave freely, so the
        // comparison ignores order but still notices a lost or doubled record.
        for (int i = 0; i < 50; ++i) want.push_back(std::to_string(t) + "/" + std::to_string(i));
        threads.emplace_back([t] {
          for (int i = 0; i < 50; ++i) log::Debug(std::to_string(t) + "/" + std::to_string(i));
        });
      }
      for (std::thread& th : threads) th.join();
      EXPECT_THAT(log.Messages(), UnorderedElementsAreArray(want));
      ASSERT_FALSE(log.Records().empty());
      EXPECT_EQ(log.Records()[0].level, log::Level::kDebug);
    }
    log::Info("after");
    EXPECT_EQ(outer.Messages(), std::vector<std::string>{"after"});
  }
  EXPECT_EQ(log::Default().handler(), before);
}

}  // namespace
}  // namespace tavik::testsupport
