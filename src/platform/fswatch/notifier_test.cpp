/*
 * Tests the directory notifier against the real kernel: each test sets watches, changes the file
 * system and compares the events that come back with what was done. A watch reports only what
 * happens after it was added, so setup comes first, then the watch, then the change. Events are
 * drained either until an expected one arrives, which keeps tests fast, or for a fixed time, when
 * the point is that nothing more comes. Two tests replace a system call with a failing one to
 * reach errors that are hard to provoke.
 */
#include "platform/fswatch/notifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"

namespace tavik::fswatch {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;
namespace fs = std::filesystem;

// ASSERT macros need a void function, so a failure is recorded here without stopping the test.
// Callers must check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<Notifier> MustCreate() {
  auto n = Notifier::Create();
  if (!n) ADD_FAILURE() << n.error().message();
  return n ? std::move(*n) : nullptr;
}

// A failed ASSERT leaves only this helper; the calling test goes on and fails later for want of
// events.
void MustAdd(Notifier& n, const std::string& dir) {
  auto r = n.Add(dir);
  ASSERT_TRUE(r) << r.error().message();
}

void Write(const std::string& path, std::string_view data) {
  auto r = WriteFile(path, data);
  ASSERT_TRUE(r) << r.error().message();
}

// Everything reported within `d`.
std::vector<Event> ReadFor(Notifier& n, std::chrono::milliseconds d) {
  std::vector<Event> all;
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline) {
    // Read takes a point in time, not a duration, so several batches together still end at the one
    // deadline.
    Batch b = n.Read(deadline);
    all.insert(all.end(), b.events.begin(), b.events.end());
    // A closed notifier answers each further Read as closed, so going on would only spin until the
    // deadline.
    if (b.closed) break;
  }
  return all;
}

// Reads until a batch holds an event for `path` with `op` (or 5 s pass);
// returns everything read on the way.
std::vector<Event> ReadUntil(Notifier& n, const std::string& path, Op op) {
  std::vector<Event> all;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    Batch b = n.Read(deadline);
    bool seen = false;
    for (const Event& e : b.events) {
      all.push_back(e);
      seen = seen || (e.path == path && e.Has(op));
    }
    // Checked after the whole batch is copied, so events behind the match in the same batch are
    // returned too. Later batches stay unread for the next call.
    if (seen) return all;
  }
  ADD_FAILURE() << "no event " << op << " for " << path;
  return all;
}

// The merged operations reported for `path`.
uint32_t OpsFor(const std::vector<Event>& events, const std::string& path) {
  // Operations are bits. A path without events gives 0, which is how tests check for absence;
  // repeats of one operation collapse into one bit, so counting needs the event list itself.
  uint32_t ops = 0;
  for (const Event& e : events) {
    if (e.path == path) ops |= e.ops;
  }
  return ops;
}

struct OpCase {
  const char* name;
  std::function<void(const std::string& dir)> prepare;  // before the watch
  std::function<void(const std::string& dir)> change;
  std::string path;  // relative to the watched directory
  uint32_t want;     // operations expected among those reported for `path`
};

TEST(NotifierTest, ReportsEachOperationOnEntries) {
  // One rename is tested twice, since it shows as two events: kRename under the old name and
  // kCreate under the new one.
  const std::vector<OpCase> cases = {
      {"create file", {}, [](const std::string& d) { Write(d + "/a.mp4", ""); }, "a.mp4", kCreate},
      {"write file", [](const std::string& d) { Write(d + "/a.mp4", "x"); },
       [](const std::string& d) { Write(d + "/a.mp4", "more"); }, "a.mp4", kWrite},
      {"chmod file", [](const std::string& d) { Write(d + "/a.mp4", "x"); },
       [](const std::string& d) { ::chmod((d + "/a.mp4").c_str(), 0600); }, "a.mp4", kChmod},
      {"delete file", [](const std::string& d) { Write(d + "/a.mp4", "x"); },
       [](const std::string& d) { ::unlink((d + "/a.mp4").c_str()); }, "a.mp4", kRemove},
      {"rename: old name", [](const std::string& d) { Write(d + "/a.mp4", "x"); },
       [](const std::string& d) { ::rename((d + "/a.mp4").c_str(), (d + "/b.mp4").c_str()); }, "a.mp4",
       kRename},
      {"rename: new name", [](const std::string& d) { Write(d + "/a.mp4", "x"); },
       [](const std::string& d) { ::rename((d + "/a.mp4").c_str(), (d + "/b.mp4").c_str()); }, "b.mp4",
       kCreate},
      {"make directory", {}, [](const std::string& d) { ::mkdir((d + "/sub").c_str(), 0755); }, "sub", kCreate},
      {"remove directory", [](const std::string& d) { ::mkdir((d + "/sub").c_str(), 0755); },
       [](const std::string& d) { ::rmdir((d + "/sub").c_str()); }, "sub", kRemove},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // Calling an empty std::function throws, and cases without setup leave it empty.
    if (c.prepare) c.prepare(dir.path());
    auto n = MustCreate();
    ASSERT_TRUE(n);
    MustAdd(*n, dir.path());
    c.change(dir.path());
    std::string p = dir.Join(c.path);
    // Every case wants a single operation, so the cast yields one valid Op.
    auto events = ReadUntil(*n, p, static_cast<Op>(c.want));
    // The mask lets other operations through: a new file may report kCreate and kWrite together,
    // and masked with kCreate that still equals kCreate.
    EXPECT_EQ(OpsFor(events, p) & c.want, c.want);
  }
}

TEST(NotifierTest, ReadTimesOutEmptyAndOpen) {
  testsupport::TempDir dir;
  auto n = MustCreate();
  ASSERT_TRUE(n);
  MustAdd(*n, dir.path());
  auto start = std::chrono::steady_clock::now();
  Batch b = n->Read(start + 50ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_TRUE(b.events.empty());
  EXPECT_TRUE(b.errors.empty());
  EXPECT_FALSE(b.closed);
}

TEST(NotifierTest, NotRecursive) {
  testsupport::TempDir dir;
  ::mkdir(dir.Join("sub").c_str(), 0755);
  auto n = MustCreate();
  ASSERT_TRUE(n);
  MustAdd(*n, dir.path());
  Write(dir.Join("sub/deep.mp4"), "x");
  // The kernel queues events in order, so anything reported for the deeper file would arrive
  // before the marker. Its absence is thus proved without waiting out a timeout.
  Write(dir.Join("marker"), "");
  auto events = ReadUntil(*n, dir.Join("marker"), kCreate);
  EXPECT_EQ(OpsFor(events, dir.Join("sub/deep.mp4")), 0u);
}

// mv root/a root/c with root, root/a and root/a/b watched: later events
// below the moved tree carry the new names, and adding the new names keeps
// the same watches.
TEST(NotifierTest, RenamedDirectoryKeepsItsWatchesUnderTheNewName) {
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("a/b")));
  // In byte order '-' comes before '/', so the paths run "a", "a-x", "a/b". Moving the tree must
  // neither stop at this sibling nor take it along.
  ASSERT_TRUE(MakeDirs(dir.Join("a-x")));  // sorts between "a" and "a/b"
  auto n = MustCreate();
  ASSERT_TRUE(n);
  for (const char* d : {"", "a", "a-x", "a/b"}) MustAdd(*n, dir.Join(d));
  ASSERT_EQ(n->WatchCount(), 4u);

  ASSERT_EQ(::rename(dir.Join("a").c_str(), dir.Join("c").c_str()), 0);
  // The directory's own move is not reported again, under either name.
  auto events = ReadFor(*n, 200ms);
  // Compared exactly, unlike in the table test: an extra operation from the directory's own watch
  // would fail here.
  EXPECT_EQ(OpsFor(events, dir.Join("a")), kRename);
  EXPECT_EQ(OpsFor(events, dir.Join("c")), kCreate);

  Write(dir.Join("c/b/x.mp4"), "x");
  events = ReadUntil(*n, dir.Join("c/b/x.mp4"), kCreate);
  EXPECT_EQ(OpsFor(events, dir.Join("a/b/x.mp4")), 0u);

  // inotify gives back the existing watch for a directory it already watches, so the count stays
  // at 4: the root, "a-x", "c" and "c/b".
  MustAdd(*n, dir.Join("c"));
  MustAdd(*n, dir.Join("c/b"));
  EXPECT_EQ(n->WatchCount(), 4u);
  EXPECT_TRUE(n->Remove(dir.Join("c/b")));
  EXPECT_TRUE(Is(n->Remove(dir.Join("a/b")).error(), ErrNotWatched));
}

TEST(NotifierTest, DirectoryMovedBetweenWatchedTreesReadsRight) {
  testsupport::TempDir one, two;
  ASSERT_TRUE(MakeDirs(one.Join("a")));
  auto n = MustCreate();
  ASSERT_TRUE(n);
  // Both parents are watched, so the departure from one and the arrival in the other are both seen
  // and the watch on "a" can follow.
  for (const std::string& d : {one.path(), one.Join("a"), two.path()}) MustAdd(*n, d);
  ASSERT_EQ(::rename(one.Join("a").c_str(), two.Join("a").c_str()), 0);
  ReadUntil(*n, two.Join("a"), kCreate);
  Write(two.Join("a/x.mp4"), "x");
  auto events = ReadUntil(*n, two.Join("a/x.mp4"), kCreate);
  EXPECT_EQ(OpsFor(events, one.Join("a/x.mp4")), 0u);
}

// Moved to a place without a watch: the old watches are dropped, so nothing
// done there is reported under the old name; moved back, it can be watched
// again.
TEST(NotifierTest, DirectoryMovedOutDropsItsWatches) {
  testsupport::TempDir dir, outside;
  ASSERT_TRUE(MakeDirs(dir.Join("a/b")));
  auto n = MustCreate();
  ASSERT_TRUE(n);
  for (const char* d : {"", "a", "a/b"}) MustAdd(*n, dir.Join(d));

  ASSERT_EQ(::rename(dir.Join("a").c_str(), outside.Join("a").c_str()), 0);
  auto events = ReadUntil(*n, dir.Join("a"), kRename);
  // The watches on "a" and "a/b" must be gone by the time the rename is returned, leaving 1 of 3,
  // the root.
  EXPECT_EQ(n->WatchCount(), 1u);
  Write(outside.Join("a/x.mp4"), "x");
  Write(outside.Join("a/b/y.mp4"), "x");
  events = ReadFor(*n, 100ms);
  // The prefix covers the directory itself and both files just written, as they would be named
  // under the old path.
  EXPECT_THAT(events, Not(Contains(::testing::Field(&Event::path, ::testing::StartsWith(dir.Join("a"))))));

  ASSERT_EQ(::rename(outside.Join("a").c_str(), dir.Join("a").c_str()), 0);
  ReadUntil(*n, dir.Join("a"), kCreate);
  MustAdd(*n, dir.Join("a"));
  Write(dir.Join("a/z.mp4"), "x");
  ReadUntil(*n, dir.Join("a/z.mp4"), kCreate);
}

// A removed subdirectory is reported once by its parent; its watch ends with
// it, and a new directory at the same name gets a watch of its own.
TEST(NotifierTest, RemovedDirectoryIsForgottenAndCanBeWatchedAgain) {
  testsupport::TempDir dir;
  ::mkdir(dir.Join("sub").c_str(), 0755);
  auto n = MustCreate();
  ASSERT_TRUE(n);
  MustAdd(*n, dir.path());
  MustAdd(*n, dir.Join("sub"));
  ASSERT_EQ(::rmdir(dir.Join("sub").c_str()), 0);
  // Reads for the full time instead of stopping at the first event, so that a second report from
  // the directory's own watch would be caught.
  auto events = ReadFor(*n, 200ms);
  EXPECT_EQ(OpsFor(events, dir.Join("sub")), kRemove);
  // OpsFor merges repeats, so the events are counted directly.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.path == dir.Join("sub"); }), 1)
      << "reported twice";
  EXPECT_EQ(n->WatchCount(), 1u);

  ::mkdir(dir.Join("sub").c_str(), 0755);
  MustAdd(*n, dir.Join("sub"));
  Write(dir.Join("sub/x.mp4"), "x");
  ReadUntil(*n, dir.Join("sub/x.mp4"), kCreate);
}

TEST(NotifierTest, WatchedTopDirectoryReportsItsOwnRemovalAndMove) {
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("gone")));
  ASSERT_TRUE(MakeDirs(dir.Join("moved/inner")));
  auto n = MustCreate();
  ASSERT_TRUE(n);
  // The parent is not watched here, so removal and move can only be learned from the directories'
  // own watches.
  MustAdd(*n, dir.Join("gone"));
  MustAdd(*n, dir.Join("moved"));
  MustAdd(*n, dir.Join("moved/inner"));

  ASSERT_EQ(::rmdir(dir.Join("gone").c_str()), 0);
  ReadUntil(*n, dir.Join("gone"), kRemove);
  ASSERT_EQ(::rename(dir.Join("moved").c_str(), dir.Join("elsewhere").c_str()), 0);
  ReadUntil(*n, dir.Join("moved"), kRename);
  ReadFor(*n, 50ms);
  // "moved/inner" did not itself change its name, but its watch must go with its parent's, or
  // later events would carry a stale path.
  EXPECT_EQ(n->WatchCount(), 0u);
  Write(dir.Join("elsewhere/inner/x.mp4"), "x");
  EXPECT_TRUE(ReadFor(*n, 100ms).empty());
}

// Filling the kernel's queue before reading loses events; the reader is told
// once, after the events that did fit.
TEST(NotifierTest, QueueOverflowIsReportedOnce) {
  auto limit = ReadFile("/proc/sys/fs/inotify/max_queued_events");
  ASSERT_TRUE(limit);
  // stoi stops at the newline that ends the file.
  int max_events = std::stoi(*limit);
  ASSERT_LE(max_events, 1 << 20) << "queue too large to overflow in a test";
  testsupport::TempDir dir;
  auto n = MustCreate();
  ASSERT_TRUE(n);
  MustAdd(*n, dir.path());
  std::string f = dir.Join("f");
  // With a limit of 16384 this writes 8292 files, or 16584 events at two each, 200 more than fit.
  // Distinct names keep the kernel from merging equal neighbours.
  for (int i = 0; i < max_events / 2 + 100; ++i) {
    Write(f + std::to_string(i), "x");  // create + write
  }
  size_t overflows = 0, events = 0;
  for (;;) {
    Batch b = n->Read(std::chrono::steady_clock::now() + 200ms);
    // A batch with neither events nor errors means 200 ms of silence: the queue is drained.
    if (b.events.empty() && b.errors.empty()) break;
    events += b.events.size();
    for (const Error& e : b.errors) {
      EXPECT_TRUE(Is(e, ErrOverflow)) << e.message();
      ++overflows;
    }
  }
  EXPECT_EQ(overflows, 1u);
  EXPECT_LE(events, static_cast<size_t>(max_events));
  // Only a loose lower bound: the events queued before the overflow must still be delivered, not
  // thrown away with it.
  EXPECT_GT(events, static_cast<size_t>(max_events) / 2);
}

TEST(NotifierTest, WatchLimitErrorNamesTheLimit) {
  // Fails as the kernel does when a user's watches run out: ENOSPC, whose usual text about disk
  // space would mislead, hence the check for the setting's name.
  auto n = Notifier::CreateForTesting({.add_watch = [](int, const char*, uint32_t) {
    errno = ENOSPC;
    return -1;
  }});
  ASSERT_TRUE(n);
  auto r = (*n)->Add("/tmp");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("fs.inotify.max_user_watches"));
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("inotify_add_watch /tmp: "));
  EXPECT_TRUE(HasCode(r.error(), std::errc::no_space_on_device));
  EXPECT_EQ((*n)->WatchCount(), 0u);
}

TEST(NotifierTest, ReadFailureEndsTheStream) {
  testsupport::TempDir dir;
  auto n = Notifier::CreateForTesting({.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  }});
  ASSERT_TRUE(n);
  MustAdd(**n, dir.path());
  // A real event makes the descriptor readable, so Read gets as far as the failing call instead of
  // waiting for its deadline.
  Write(dir.Join("a.mp4"), "x");
  Batch b = (*n)->Read(std::chrono::steady_clock::now() + 5s);
  ASSERT_EQ(b.errors.size(), 1u);
  EXPECT_EQ(b.errors[0].message(), "read inotify: input/output error");
  EXPECT_TRUE(b.closed);
  EXPECT_TRUE((*n)->Read(std::chrono::steady_clock::now() + 5s).closed);
}

TEST(NotifierTest, AddErrorsKeepTheOsCode) {
  testsupport::TempDir dir;
  Write(dir.Join("file"), "x");
  auto n = MustCreate();
  ASSERT_TRUE(n);
  auto missing = n->Add(dir.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // inotify itself accepts plain files; the notifier takes directories only.
  auto file = n->Add(dir.Join("file"));
  ASSERT_FALSE(file);
  EXPECT_TRUE(HasCode(file.error(), std::errc::not_a_directory));
  EXPECT_TRUE(Is(n->Remove(dir.path()).error(), ErrNotWatched));
  EXPECT_EQ(n->WatchCount(), 0u);
}

TEST(NotifierTest, RemovedWatchesReportNothing) {
  testsupport::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("t/u")));
  // Shares the prefix "t" but is not below it: RemoveTree must match whole path components.
  ASSERT_TRUE(MakeDirs(dir.Join("t-sibling")));
  auto n = MustCreate();
  ASSERT_TRUE(n);
  for (const char* d : {"", "t", "t/u", "t-sibling"}) MustAdd(*n, dir.Join(d));
  ASSERT_TRUE(n->RemoveTree(dir.Join("t")));
  EXPECT_EQ(n->WatchCount(), 2u);
  ASSERT_TRUE(n->Remove(dir.path()));
  // Unlike Remove, RemoveTree succeeds when nothing under the path is watched.
  EXPECT_TRUE(n->RemoveTree(dir.Join("none")));
  Write(dir.Join("x.mp4"), "x");
  Write(dir.Join("t/u/x.mp4"), "x");
  EXPECT_TRUE(ReadFor(*n, 100ms).empty());
  // Shows that the notifier still works, so the silence before came from the removed watches.
  Write(dir.Join("t-sibling/x.mp4"), "x");
  ReadUntil(*n, dir.Join("t-sibling/x.mp4"), kCreate);
  EXPECT_EQ(n->WatchCount(), 1u);
}

TEST(NotifierConcurrencyTest, CloseWakesReaderAndEndsEverything) {
  testsupport::TempDir dir;
  auto n = MustCreate();
  ASSERT_TRUE(n);
  MustAdd(*n, dir.path());
  std::atomic<bool> closed{false};
  std::jthread reader([&] {
    for (;;) {
      // The deadline lies far beyond the time allowed below, so only Close can wake the reader
      // soon enough.
      Batch b = n->Read(std::chrono::steady_clock::now() + 60s);
      if (b.closed) break;
    }
    closed = true;
  });
  // Adds, removes and file changes race with the reader and with Close.
  std::jthread churn([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      // Eight names in rotation: from the ninth round on the directory exists, mkdir fails
      // harmlessly, and the same paths are added and removed again.
      std::string sub = dir.Join("d" + std::to_string(i % 8));
      ::mkdir(sub.c_str(), 0755);
      (void)n->Add(sub);
      Write(sub + "/x.mp4", "x");
      (void)n->Remove(sub);
    }
  });
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  n->Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(2s));
  EXPECT_TRUE(closed);
  // Stopped only now, so Add and Remove also run during and after Close.
  churn.request_stop();
  churn.join();

  EXPECT_TRUE(n->Read(std::chrono::steady_clock::now() + 10s).closed);
  EXPECT_TRUE(Is(n->Add(dir.path()).error(), ErrClosed));
  EXPECT_TRUE(Is(n->Remove(dir.path()).error(), ErrClosed));
  EXPECT_EQ(n->WatchCount(), 0u);
  // A second Close must be harmless.
  n->Close();
}

}  // namespace
}  // namespace tavik::fswatch
