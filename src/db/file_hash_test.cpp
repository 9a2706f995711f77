/*
 * Checks that hashing a file gives the SHA-256 of its whole content or, when the file changes
 * meanwhile, errFileChanged and no hash. Expected digests come from published examples, the
 * sha256sum tool and Sha256Hex over the same bytes. The after_read hook runs inside the hashing
 * call, between blocks, so a test can alter the file or cancel the context at a known point
 * without a second thread of its own.
 */
#include "db/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::db {
namespace {

class HashFileTest : public ::testing::Test {
 protected:
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  std::string Make(const std::string& name, const std::string& data) {
    std::string p = path::Join(dir_, name);
    EXPECT_TRUE(WriteFile(p, data).has_value());
    return p;
  }

  testsupport::TempDir scratch_;
  std::string dir_ = scratch_.path();
};

// Digests from the SHA-256 standard's own examples.
TEST_F(HashFileTest, KnownDigests) {
  struct Case { std::string data, want; };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto got = HashFile(Context(), Make("f" + std::to_string(i++), c.data));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(HashFileTest, SameBytesSameHashAndOneByteChangesIt) {
  // Larger than the read buffer, so several reads feed the digest.
  std::string data(700 * 1024 + 17, 'x');
  // The pattern repeats every 251 bytes, and 256 KiB leaves a remainder of 100 on division by 251,
  // so adjacent full blocks differ and a repeated or swapped one would change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  auto a = HashFile(Context(), Make("a.mp4", data));
  auto b = HashFile(Context(), Make("b.mov", data));
  data[data.size() / 2] ^= 1;
  auto c = HashFile(Context(), Make("c.mp4", data));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);

  // The reference tool agrees.
  std::string cmd = "sha256sum " + path::Join(dir_, "a.mp4");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[65] = {};
  ASSERT_EQ(fread(out, 1, 64, p), 64u);
  pclose(p);
  EXPECT_EQ(*a, std::string(out));
}

// Sizes either side of one and of several read buffers: the digest is that
// of the whole content, and the hook sees every block's running total.
TEST_F(HashFileTest, EveryBlockReachesTheDigestWhateverTheSize) {
  // Has to equal kBufferSize in file_hash.cpp, since the expected totals below are multiples of
  // it.
  constexpr int64_t kBlock = 256 * 1024;
  std::string data(3 * kBlock + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Up to kBlock the calling thread reads; from kBlock + 1 on hashFile asks for a read-ahead
  // thread, so the sizes cover both paths.
  for (int64_t size : {int64_t{0}, int64_t{1}, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 2 * kBlock + 1,
                       3 * kBlock + 17}) {
    SCOPED_TRACE(size);
    const std::string content = data.substr(0, static_cast<size_t>(size));
    const std::string p = Make("s" + std::to_string(size), content);
    std::vector<int64_t> totals;
    HashHooksForTesting hooks;
    hooks.after_read = [&](int64_t total) { totals.push_back(total); };
    auto r = hashFile(Context(), p, &hooks);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->hash, Sha256Hex(content));
    std::vector<int64_t> want;
    // The strict comparison keeps an exact multiple from appearing twice: 2 * kBlock gives 262144
    // and 524288, and kBlock + 1 gives 262144 and 262145. An empty file gives no call at all.
    for (int64_t t = kBlock; t < size; t += kBlock) want.push_back(t);
    if (size > 0) want.push_back(size);
    EXPECT_EQ(totals, want);
  }
}

TEST(HashFileConcurrencyTest, ParallelHashesOfDifferentFilesAgree) {
  testsupport::TempDir scratch;
  const std::string dir = scratch.path();
  std::vector<std::string> paths, want;
  for (int i = 0; i < 6; ++i) {
    std::string data(1024 * 1024 + 333 * i, static_cast<char>('a' + i));
    data[data.size() / 3] = 'Z';
    paths.push_back(path::Join(dir, Sprintf("f%d", i)));
    ASSERT_TRUE(WriteFile(paths.back(), data).has_value());
    want.push_back(Sha256Hex(data));
  }
  // Sized before the threads start, 18 slots for six files, so each thread writes its own element
  // and needs no lock.
  std::vector<std::string> got(paths.size() * 3);
  {
    // A jthread joins when destroyed, so leaving this scope guarantees that got is complete before
    // it is read.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        auto r = HashFile(Context(), paths[t % paths.size()]);
        got[t] = r ? *r : r.error().message();
      });
    }
  }
  for (size_t t = 0; t < got.size(); ++t) EXPECT_EQ(got[t], want[t % paths.size()]) << t;
}

TEST_F(HashFileTest, IrregularAndMissingPaths) {
  const std::string fifo = path::Join(dir_, "x.mp4");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // A named pipe must be refused at once, not block waiting for a writer.
  auto r = HashFile(Context(), fifo);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "待哈希路径不是普通文件: " + fifo);

  auto d = HashFile(Context(), dir_);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "待哈希路径不是普通文件: " + dir_);

  // Nothing was seen at this path earlier, so the failed open is a plain not-found error and not
  // errFileChanged.
  const std::string missing = path::Join(dir_, "gone.mp4");
  auto m = HashFile(Context(), missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(IsNotExist(m.error()));
  EXPECT_FALSE(IsFileChanged(m.error()));
  EXPECT_EQ(m.error().message(),
            "打开待哈希文件 " + missing + ": open " + missing + ": no such file or directory");
}

TEST_F(HashFileTest, ChangesWhileHashingGiveFileChanged) {
  struct Case {
    const char* name;
    // True for the delete: the stat by path fails, and checkFileSnapshot wraps that error together
    // with errFileChanged.
    bool also_not_exist;
    std::function<void(const std::string& path, const std::string& dir)> change;
  };
  const Case cases[] = {
      {"append", false,
       [](const std::string& p, const std::string&) {
         OwnedFd fd(::open(p.c_str(), O_WRONLY | O_APPEND));
         ASSERT_GE(fd.get(), 0);
         ASSERT_EQ(::write(fd.get(), "more", 4), 4);
       }},
      {"rename onto the path", false,
       [](const std::string& p, const std::string& dir) {
         // The open descriptor still refers to the old file, whose size and modification time are
         // unchanged, so only the final stat by path can notice.
         std::string other = path::Join(dir, "other");
         ASSERT_TRUE(WriteFile(other, std::string(300 * 1024, 'z')).has_value());
         ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
       }},
      {"delete", true, [](const std::string& p, const std::string&) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
      {"touch", false,
       [](const std::string& p, const std::string&) {
         struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 300 KiB is more than one buffer, so the hook first fires with data still to be hashed. The
    // file is made anew because the previous case altered or removed it.
    const std::string p = Make("v.mp4", std::string(300 * 1024, 'v'));
    bool changed = false;
    HashHooksForTesting hooks;
    hooks.after_read = [&](int64_t) {
      // Once only: the hook runs again after the second block, where a second unlink would fail
      // its assertion.
      if (!changed) c.change(p, dir_);
      changed = true;
    };
    auto r = hashFile(Context(), p, &hooks);
    ASSERT_FALSE(r.has_value()) << "got a hash of a changing file";
    EXPECT_TRUE(IsFileChanged(r.error())) << r.error().message();
    EXPECT_EQ(IsNotExist(r.error()), c.also_not_exist) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with(p + ": 文件已变化")) << r.error().message();
  }
}

TEST_F(HashFileTest, CancellationStopsBeforeTheNextBlock) {
  // Eight blocks, but the context is checked before each one is taken, so the cancel in the first
  // hook call ends the loop with reads at 1.
  const std::string p = Make("big.mp4", std::string(2 * 1024 * 1024, 'b'));
  CancelSource src;
  int reads = 0;
  HashHooksForTesting hooks;
  hooks.after_read = [&](int64_t) {
    ++reads;
    src.Cancel();
  };
  auto r = hashFile(src.context(), p, &hooks);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(reads, 1);

  CancelSource before;
  before.Cancel();
  auto r2 = HashFile(before.context(), p);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(Is(r2.error(), ErrCanceled));
}

TEST_F(HashFileTest, SnapshotComparesAllFieldsAndRequiresRealStatus) {
  const std::string p = Make("s.mp4", "data");
  auto r = hashFile(Context(), p);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(sameFileSnapshot(r->status, r->status));
  EXPECT_TRUE(checkFileSnapshot(p, r->status).has_value());
  FileStatus zero;
  EXPECT_FALSE(sameFileSnapshot(zero, zero));
  FileStatus chmodded = r->status;
  chmodded.mode ^= 0100;
  EXPECT_FALSE(sameFileSnapshot(r->status, chmodded));
  // Leaves size and modification time alone, so the mode is what differs; that needs a file
  // created with a mode other than 0600.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  auto after = checkFileSnapshot(p, r->status);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(IsFileChanged(after.error()));
}

}  // namespace
}  // namespace tavik::db
