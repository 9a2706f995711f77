/*
 * Checks the folder lookup on its own, then the tasks made from actions, first by direct calls and
 * then through the dispatcher thread. A recorder stands in for the server: it supplies the folder
 * list and collects what is submitted, and each task is flattened into one string so that a whole
 * sequence can be compared at once.
 */
#include "app/dispatch.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::app {
namespace {

using namespace std::chrono_literals;

struct FolderOfCase {
  std::vector<std::string> folders;
  std::string path;
  std::string want;
};

class FolderOfTest : public ::testing::TestWithParam<FolderOfCase> {};

TEST_P(FolderOfTest, LongestContainingFolder) {
  EXPECT_EQ(folderOf(GetParam().folders, GetParam().path), GetParam().want) << GetParam().path;
}

// The order of the list must not matter, hence the nested pair given both ways round. Paths are
// cleaned before the comparison: "/v/a/../../w/x.mp4" becomes "/w/x.mp4" and falls outside "/v",
// while "/v/./a/../x.mp4" becomes "/v/x.mp4" and stays inside.
INSTANTIATE_TEST_SUITE_P(
    Paths, FolderOfTest,
    ::testing::Values(FolderOfCase{{"/v", "/v/a"}, "/v/a/x.mp4", "/v/a"},
                      FolderOfCase{{"/v/a", "/v"}, "/v/b/y.mp4", "/v"},
                      FolderOfCase{{"/video"}, "/video2/x.mp4", ""},
                      FolderOfCase{{"/video"}, "/video", "/video"},
                      FolderOfCase{{"/v"}, "/v/a/../../w/x.mp4", ""},
                      FolderOfCase{{"/v"}, "/v/./a/../x.mp4", "/v"},
                      FolderOfCase{{"/"}, "/x/y", "/"},
                      FolderOfCase{{"/x/ab", "/x/ab"}, "/x/ab/c", "/x/ab"},
                      FolderOfCase{{}, "/x", ""}));

TEST(FolderOfTest, RelativePathsAgainstTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(folderOf({cwd}, "x.mp4"), cwd);
  EXPECT_EQ(folderOf({cwd}, "."), cwd);
  // The parent lies outside the working directory, except at the root, whose parent is itself.
  EXPECT_EQ(folderOf({cwd}, ".."), cwd == "/" ? cwd : "");
}

// Records submitted tasks.
struct Recorder {
  // Guards both vectors, which the dispatcher thread uses through the callbacks while the test
  // reads or replaces them.
  std::mutex mu;
  std::vector<server::Task> tasks;
  // "/lib/nested" lies within "/lib" but differs from it in the no_vlm answer, so a task given the
  // wrong folder shows in its flag too.
  std::vector<std::string> folders = {"/lib", "/lib/nested", "/plain"};
  // The callbacks hold `this`, so the recorder must outlive every use of the target.
  DispatchTarget Target() {
    return {.folders = [this] {
              std::lock_guard lock(mu);
              return folders;
            },
            .submit = [this](server::Task t) {
              std::lock_guard lock(mu);
              tasks.push_back(std::move(t));
            },
            .no_vlm = [](const std::string& f) { return f == "/lib"; }};
  }
};

// An empty path leaves two bars together, as in "rescan|/lib||novlm|queued".
std::string Describe(const server::Task& t) {
  return t.Kind + "|" + t.Folder + "|" + t.Path + "|" + (t.NoVLM ? "novlm" : "vlm") + "|" + t.State;
}

// Nine actions give eight tasks: "remove_dir" makes two, while the path outside every folder and
// the unknown kind make none. Removal tasks read "vlm" even under "/lib", because they are built
// with the flag false.
TEST(DispatchTest, KindsBecomeTasksInOrder) {
  Recorder rec;
  DispatchTarget target = rec.Target();
  for (const watcher::Action& a : std::vector<watcher::Action>{{"index", "/lib/a.mp4"},
                                                               {"index", "/plain/b.mp4"},
                                                               {"index", "/lib/nested/c.mp4"},
                                                               {"remove", "/lib/d.mp4"},
                                                               {"rescan", "/lib"},
                                                               {"index_dir", "/lib/new"},
                                                               {"remove_dir", "/lib/old"},
                                                               {"index", "/elsewhere/e.mp4"},
                                                               {"chmod", "/lib/f.mp4"}}) {
    dispatchAction(a, target);
  }
  std::vector<std::string> got;
  // Read without the lock, as dispatchAction ran on this same thread.
  for (const server::Task& t : rec.tasks) got.push_back(Describe(t));
  EXPECT_THAT(got, ::testing::ElementsAre("file|/lib|/lib/a.mp4|novlm|queued", "file|/plain|/plain/b.mp4|vlm|queued",
                                          "file|/lib/nested|/lib/nested/c.mp4|vlm|queued",
                                          "remove|/lib|/lib/d.mp4|vlm|queued", "rescan|/lib||novlm|queued",
                                          "folder|/lib||novlm|queued", "remove_dir|/lib|/lib/old|vlm|queued",
                                          "rescan|/lib||novlm|queued"));
}

TEST(DispatchConcurrencyTest, ThreadReadsTheQueueInOrderAndStops) {
  Recorder rec;
  watcher::ActionQueue queue(64);
  // Polls until `n` tasks have arrived, or gives up after 60 seconds. The lock is dropped before
  // each sleep so that the dispatcher can submit.
  auto wait_for = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(rec.mu);
        if (rec.tasks.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  {
    WatchDispatcher d(queue, rec.Target());
    ASSERT_TRUE(queue.TryPush({"index", "/plain/a.mp4"}));
    // The first task must have arrived before the folders change; otherwise "/plain/a.mp4" might
    // be looked up in the new list and dropped.
    ASSERT_TRUE(wait_for(1));
    {
      std::lock_guard lock(rec.mu);
      rec.folders = {"/lib"};  // "/plain" detached
    }
    ASSERT_TRUE(queue.TryPush({"index", "/plain/b.mp4"}));
    ASSERT_TRUE(queue.TryPush({"remove_dir", "/lib/old"}));
    // Three, not four: "/plain/b.mp4" is dropped and "remove_dir" adds two. As the queue is read
    // in order, the dropped action has been handled by then.
    ASSERT_TRUE(wait_for(3));
  }  // stopped and joined here
  std::lock_guard lock(rec.mu);
  // The thread has been joined, so the count is final and a task wrongly made for "/plain/b.mp4"
  // would show.
  ASSERT_EQ(rec.tasks.size(), 3u);
  EXPECT_EQ(Describe(rec.tasks[0]), "file|/plain|/plain/a.mp4|vlm|queued");
  EXPECT_EQ(Describe(rec.tasks[1]), "remove_dir|/lib|/lib/old|vlm|queued");
  EXPECT_EQ(Describe(rec.tasks[2]), "rescan|/lib||novlm|queued");
}

}  // namespace
}  // namespace tavik::app
