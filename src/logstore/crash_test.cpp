// A process killed with SIGKILL in the middle of a batch leaves a file that
// opens and holds every batch committed before it, and nothing of the batch
// it was writing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/owned_fd.h"
#include "logstore/hub.h"
#include "logstore/test_support.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/test_support.h"

namespace tavik::logstore {
namespace {

using sqlite::testing::Must;
using sqlite::testing::QueryInt;
using sqlite::testing::QueryText;
using sqlite::testing::TempDir;

// Batches 1 to 4 commit and the fifth is held open, so the checks see both committed batches and
// one unfinished batch.
constexpr int kHeldBatch = 5;

// Logs without end; reports each batch on `out` when its rows are written
// and, at batch kHeldBatch, stays inside the open transaction until killed.
[[noreturn]] void RunWriter(const std::string& path, int out) {
  auto hub = std::make_shared<Hub>();
  std::atomic<int> batches{0};
  hub->SetBeforeCommitForTesting([&](int64_t first, int64_t last) {
    const std::string line = Sprintf("%d %d\n", first, last);
    // The report is sent before COMMIT and straight through write(), because a line left in a
    // stdio buffer would be lost when SIGKILL ends the process. Exit code 3 here and 2 below tell
    // a failed report from a failed attach.
    if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
    if (++batches == kHeldBatch) {
      // Never returning keeps the transaction open. pause() comes back after a handled signal,
      // hence the loop.
      for (;;) pause();
    }
  });
  if (!hub->AttachDB(path)) _exit(2);
  // Goes on even while the hook blocks the flush thread: Handle never takes the connection lock,
  // and entries that find the queue full stay in the ring only.
  for (int64_t i = 0;; ++i) testing::Info(*hub, Sprintf("写入中 %d", i));
}

struct Batch {
  int64_t first, last;
};

// Reads "first last" lines until `n` batches were reported.
std::vector<Batch> ReadBatches(int fd, int n) {
  std::vector<Batch> batches;
  std::string buf;
  char chunk[256];
  while (static_cast<int>(batches.size()) < n) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    // End of file or an error gives a short list, which the caller's size check turns into a
    // failure.
    if (got <= 0) break;
    buf.append(chunk, static_cast<size_t>(got));
    // A read may end inside a line, so the rest waits in `buf`: "1 3\n4 9\n1" yields two batches
    // and leaves "1" for the next read.
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      Batch b{};
      if (std::sscanf(buf.c_str(), "%ld %ld", &b.first, &b.last) == 2) batches.push_back(b);
    }
  }
  return batches;
}

TEST(CrashTest, KillMidBatchKeepsEveryCommittedBatch) {
  TempDir dir;
  const std::string path = dir.File("logs.db");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  OwnedFd from_child(fds[0]), to_parent(fds[1]);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    from_child.reset();
    RunWriter(path, to_parent.get());
  }
  // While the parent holds a write end, read() would never see end of file, and a writer that died
  // early would hang the test.
  to_parent.reset();
  const std::vector<Batch> batches = ReadBatches(from_child.get(), kHeldBatch);
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  from_child.reset();
  // A writer that left through _exit was not killed in mid-batch, so its file would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended with " << status;
  ASSERT_EQ(batches.size(), static_cast<size_t>(kHeldBatch));

  {
    // The block ends this connection before the new hub attaches to the same file.
    sqlite::Connection conn = Must(sqlite::Connection::Open(path));
    EXPECT_EQ(QueryText(conn, "PRAGMA integrity_check"), "ok");
    int64_t committed = 0;
    for (int i = 0; i < kHeldBatch - 1; ++i) {
      const Batch& b = batches[i];
      SCOPED_TRACE(Sprintf("batch %d: %d..%d", i + 1, b.first, b.last));
      // BETWEEN includes both ends, so a batch 4..9 must count 6 rows; fewer means a lost row.
      EXPECT_EQ(QueryInt(conn, Sprintf("SELECT COUNT(*) FROM logs WHERE seq BETWEEN %d AND %d", b.first, b.last)),
                b.last - b.first + 1);
      committed += b.last - b.first + 1;
    }
    const Batch& held = batches.back();
    EXPECT_EQ(QueryInt(conn, Sprintf("SELECT COUNT(*) FROM logs WHERE seq >= %d", held.first)), 0);
    EXPECT_EQ(QueryInt(conn, "SELECT COUNT(*) FROM logs"), committed);
  }

  auto next = std::make_shared<Hub>();
  ASSERT_TRUE(next->AttachDB(path).has_value());
  testing::Info(*next, "重启后");
  Page page = next->Query({.Limit = 1});
  // Numbering continues after the last committed row, so numbers given to the lost batch are used
  // again: if batch 4 ended at 640, this run starts at 641.
  EXPECT_EQ(page.BootSeq, batches[kHeldBatch - 2].last + 1);
  EXPECT_TRUE(page.Persisted);
  EXPECT_TRUE(next->Close().has_value());
}

}  // namespace
}  // namespace tavik::logstore
