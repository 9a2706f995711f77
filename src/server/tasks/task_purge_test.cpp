/*
 * Fills a runner with finished, queued, parked or running tasks, purges by file or by directory,
 * and compares what is still listed, run or recorded with what should be left. The two matching
 * tests share one table of named tasks: it is run to the end in a fresh rig for each case, and a
 * case names just the tasks that must go. The later tests hold the executor or close the idle
 * window to catch a task before or during its run. They then submit one more task, so that its run
 * or record shows that the purged one left nothing behind.
 */
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "config/paths.h"
#include "server/tasks/task_runner.h"
#include "server/tasks/task_test_support.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using testing::Eventually;
using testing::Rig;
using testing::RigOptions;

// A library folder with subdirectories, a symbolic link to it and another
// folder beside it, all canonical but the link.
struct PurgeLibrary {
  // Only directories are made. The x.mp4 paths used below never exist on disk, so the canonical
  // match has to work for a file that is already gone.
  PurgeLibrary() {
    std::filesystem::create_directories(folder + "/a/b");
    std::filesystem::create_directories(folder + "/a/bc");
    std::filesystem::create_directories(folder + "/b");
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(folder, link);
  }
  // Declaration order matters: root reads dir, and the paths after it read root. All of them are
  // set before the constructor body creates the directories.
  testsupport::TempDir dir;
  // Resolved first, so that a temporary directory which itself lies behind a link does not add a
  // second spelling to every path.
  const std::string root = config::ResolvePath(dir.path());
  const std::string folder = root + "/lib";
  const std::string link = root + "/link";  // -> lib
  const std::string other = root + "/other";
};

// The name is only the key for expectations and must be unique within a list, since FinishAll
// would overwrite the id of an earlier task with the same name.
struct TaskSpec {
  const char* name;
  std::string kind;
  std::string folder;
  std::string path;
  std::string video;
};

// Submits every task and lets each finish; answers their ids by name.
std::map<std::string, std::string> FinishAll(Rig& rig, const std::vector<TaskSpec>& specs) {
  rig.runner->RegisterTask("plugin_job", false, nullptr);
  std::map<std::string, std::string> ids;
  for (const TaskSpec& s : specs) {
    Task t;
    t.Kind = s.kind;
    t.Folder = s.folder;
    t.Path = s.path;
    t.VideoID = s.video;
    // Both describe tasks get the same target, so a purge that matched by target would take v2
    // together with v1 and show up in the expected sets.
    t.Target = s.kind == "describe" ? "x.mp4" : "";
    t.State = "queued";
    const std::string id = rig.runner->Submit(std::move(t)).ID;
    // Waiting here means the purge meets finished tasks, which leave the list at once. EXPECT is
    // used because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(rig.WaitState(id, "done")) << s.name;
    ids[s.name] = id;
  }
  return ids;
}

std::set<std::string> Listed(const Rig& rig, const std::map<std::string, std::string>& ids) {
  std::set<std::string> names;
  for (const auto& [name, id] : ids) {
    if (rig.runner->ViewForTesting(id)) names.insert(name);
  }
  return names;
}

// Each row guards one rule. "other folder" has the path of a/x but another folder, so it stays;
// "a/x uncleaned" matches only after cleaning; the two removal rows stay whatever is purged;
// "folder" has no path to match.
std::vector<TaskSpec> Tasks(const PurgeLibrary& lib) {
  const std::string& f = lib.folder;
  return {
      {"a/x", "file", f, f + "/a/x.mp4", ""},
      {"b/x", "file", f, f + "/b/x.mp4", ""},
      {"describe v1", "describe", f, "", "v1"},  // the video of a/x.mp4
      {"describe v2", "describe", f, "", "v2"},  // the video of b/x.mp4: same file name
      {"remove a/x", "remove", f, f + "/a/x.mp4", ""},
      {"a/x via link", "file", lib.link, lib.link + "/a/x.mp4", ""},
      {"a/x uncleaned", "file", f, f + "//a/./x.mp4/", ""},
      {"other folder", "file", lib.other, f + "/a/x.mp4", ""},
      {"folder", "folder", f, "", ""},
      {"a/bc/x", "file", f, f + "/a/bc/x.mp4", ""},
      {"a/b/x", "file", f, f + "/a/b/x.mp4", ""},
      {"remove_dir a/b", "remove_dir", f, f + "/a/b", ""},
      {"plugin on a/b", "plugin_job", f, f + "/a/b", ""},
  };
}

// Matching needs the folder and then either the video or the path. In "uncleaned path" the folder
// differs in text by its slash and matches by canonical form, while /a/../b/x.mp4 cleans to
// /b/x.mp4 and so takes b/x, not a/x.
TEST(TaskPurgeTest, FileMatchesByCleanedOrCanonicalPathAndByVideo) {
  const PurgeLibrary lib;
  const std::string& f = lib.folder;
  struct Case {
    const char* name;
    std::string folder, path, video;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"path and video", f, f + "/a/x.mp4", "v1", {"a/x", "describe v1", "a/x via link", "a/x uncleaned"}},
      // A describe task is matched by its video only: b/x.mp4 shares the
      // removed file's name and keeps its task.
      {"path through the link", lib.link, lib.link + "/a/./x.mp4", "", {"a/x", "a/x via link", "a/x uncleaned"}},
      {"video only", f, "", "v2", {"describe v2"}},
      {"uncleaned path", f + "/", f + "/a/../b/x.mp4", "", {"b/x"}},
      {"nothing of it", f, f + "/a/nope.mp4", "v9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, because a purge removes tasks the next case needs. The directories
    // are only read and can be shared.
    Rig rig;
    const auto ids = FinishAll(rig, Tasks(lib));
    std::set<std::string> want;
    for (const auto& [name, id] : ids) {
      if (!c.gone.contains(name)) want.insert(name);
    }
    rig.runner->PurgeTasksForFile(c.folder, c.path, c.video);
    EXPECT_EQ(Listed(rig, ids), want);
  }
}

// In "the prefix of a name", a/b/x.mp4 does start with a/b/x.mp, but the next character is '4' and
// not '/', so nothing goes. Describe tasks have no path here and survive each directory purge,
// even when their video lies inside it.
TEST(TaskPurgeTest, DirectoryMatchesWholeElementsOnly) {
  const PurgeLibrary lib;
  const std::string& f = lib.folder;
  struct Case {
    const char* name;
    std::string folder, dir;
    std::set<std::string> gone;
  };
  const Case cases[] = {
      {"a/b, not a/bc", f, f + "/a/b", {"a/b/x", "plugin on a/b"}},
      {"a/b with a trailing slash", f, f + "/a/b/", {"a/b/x", "plugin on a/b"}},
      {"a through the link",
       lib.link,
       lib.link + "/a",
       {"a/x", "a/x via link", "a/x uncleaned", "a/bc/x", "a/b/x", "plugin on a/b"}},
      {"the prefix of a name", f, f + "/a/b/x.mp", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto ids = FinishAll(rig, Tasks(lib));
    std::set<std::string> want;
    for (const auto& [name, id] : ids) {
      if (!c.gone.contains(name)) want.insert(name);
    }
    rig.runner->PurgeTasksForDir(c.folder, c.dir);
    EXPECT_EQ(Listed(rig, ids), want);
  }
}

TEST(TaskPurgeTest, HistoryLosesThePurgedRecordsAndKeepsRemovals) {
  const PurgeLibrary lib;
  const std::string& f = lib.folder;
  Rig rig;
  const auto ids = FinishAll(rig, {{"a/x", "file", f, f + "/a/x.mp4", ""},
                                   {"b/x", "file", f, f + "/b/x.mp4", ""},
                                   {"describe v1", "describe", f, "", "v1"},
                                   {"describe v2", "describe", f, "", "v2"},
                                   {"remove a/x", "remove", f, f + "/a/x.mp4", ""},
                                   {"a/b/x", "file", f, f + "/a/b/x.mp4", ""},
                                   {"remove_dir a/b", "remove_dir", f, f + "/a/b", ""}});
  // Records are written after a task shows as done. A purge that came before the write would find
  // no record to delete, so all seven must be there first.
  ASSERT_TRUE(Eventually([&] { return rig.HistoryIDs().size() == ids.size(); }));
  rig.runner->PurgeTasksForFile(f, f + "/a/x.mp4", "v1");
  rig.runner->PurgeTasksForDir(f, f + "/a/b");
  // Of seven records the file purge drops a/x and describe v1, and the directory purge drops
  // a/b/x. Four remain, both removals among them.
  EXPECT_THAT(rig.HistoryIDs(), UnorderedElementsAreArray({ids.at("b/x"), ids.at("describe v2"), ids.at("remove a/x"),
                                                           ids.at("remove_dir a/b")}));
}

TEST(TaskPurgeTest, QueuedTaskIsForgottenAndNeverRuns) {
  Rig rig;
  rig.exec.Hold("/busy");
  const std::string busy = rig.runner->SubmitFolder("/busy", false).ID;
  // The held task keeps the worker occupied, so the file task submitted next is still queued when
  // the purge comes.
  ASSERT_TRUE(rig.exec.WaitStarted(1));
  const std::string queued = rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID;
  rig.runner->PurgeTasksForFile("/v", "/v/a.mp4", "");
  EXPECT_EQ(rig.State(queued), "(gone)");
  // The same request again is new work, not the forgotten task.
  const std::string again = rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID;
  // This depends on ForgetLocked also erasing the entry in queued_. If it stayed, the new request
  // could be taken for a duplicate of a task that is gone.
  EXPECT_NE(again, queued);
  rig.exec.Release("/busy");
  ASSERT_TRUE(rig.WaitState(again, "done"));
  EXPECT_THAT(rig.exec.StartedIDs(), ElementsAre(busy, again));
}

TEST(TaskPurgeTest, ParkedDescribeTaskIsForgottenAndDroppedFromTheWaitingList) {
  Rig rig(RigOptions{.window = "00:00-06:00"});
  const std::string parked = rig.SubmitParked("/v", "vid");
  rig.runner->PurgeTasksForFile("/v", "/v/x.mp4", "vid");
  EXPECT_EQ(rig.State(parked), "(gone)");
  rig.SetWindow("");
  ASSERT_TRUE(Eventually([&] { return rig.runner->IdleWaitingForTesting().empty(); }));
  // A task that runs after the window change acts as a marker: had the parked task been let
  // through, its id would appear among the started ones too.
  const std::string after = rig.runner->SubmitFolder("/v", false).ID;
  ASSERT_TRUE(rig.WaitState(after, "done"));
  EXPECT_THAT(rig.exec.StartedIDs(), ElementsAre(after));
}

TEST(TaskPurgeTest, RunningTaskVanishesWhenItEndsWithoutARecord) {
  Rig rig;
  rig.exec.Hold("/v");
  const std::string running = rig.runner->SubmitFile("/v", "/v/a.mp4", false).ID;
  ASSERT_TRUE(rig.exec.WaitStarted(1));
  ASSERT_TRUE(rig.WaitState(running, "running"));
  rig.runner->PurgeTasksForDir("/v", "/v");
  // ForgetLocked only marks a running task as purged and leaves it listed until it ends.
  EXPECT_EQ(rig.State(running), "running");

  rig.exec.Release("/v");
  ASSERT_TRUE(rig.WaitState(running, "(gone)"));
  // A second task gives the history something to wait for. Once its record is there, a record of
  // the purged task would be seen beside it.
  const std::string later = rig.runner->SubmitRemove("/v", "/v/a.mp4").ID;
  ASSERT_TRUE(rig.WaitState(later, "done"));
  // The record is written just after the task shows as done.
  ASSERT_TRUE(Eventually([&] { return !rig.HistoryIDs().empty(); }));
  EXPECT_THAT(rig.HistoryIDs(), ElementsAre(later));
}

}  // namespace
}  // namespace tavik::server
