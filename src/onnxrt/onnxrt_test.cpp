/*
 * Tests the search order of DefaultLib on real directories and the life of a Runtime: it
 * initialises once, can retry after a failure, and shares one environment between threads. Most
 * tests make their own Runtime and choose its default path, so a library that loads shows which
 * path was used. The last one goes through the process-wide Ensure.
 */
#include "onnxrt/onnxrt.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "platform/ort/testing/make_model.h"

namespace tavik::onnxrt {
namespace {

using ort::testing::LibraryPathForTesting;

// No test creates this directory, so loading from here must fail.
std::string Missing() { return std::string(TAVIK_BINARY_DIR) + "/no-such-dir/libonnxruntime.so"; }

TEST(DefaultLibTest, PrefersTheTopOfTheManagedDirectory) {
  struct Case {
    std::string name;
    bool top, lib;
    std::string want;  // relative to the data directory
  };
  const Case cases[] = {
      {"neither", false, false, "tools/onnxruntime/libonnxruntime.so"},
      {"only lib/", false, true, "tools/onnxruntime/lib/libonnxruntime.so"},
      {"both", true, true, "tools/onnxruntime/libonnxruntime.so"},
      {"only top", true, false, "tools/onnxruntime/libonnxruntime.so"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = std::string(TAVIK_BINARY_DIR) + "/onnxrt-test-data/" + c.name;
    // Clears what an earlier run left behind; a stale library at the top would win over the one in
    // lib/.
    ASSERT_TRUE(RemoveAll(data).has_value());
    std::string dir = path::Join(data, "tools/onnxruntime");
    // lib/ exists in each case, even "neither", so the directory alone must not be enough: the
    // file name has to exist inside it.
    ASSERT_TRUE(MakeDirs(path::Join(dir, "lib")).has_value());
    // Any kind of entry counts, a directory too.
    if (c.top) {
      ASSERT_TRUE(MakeDirs(path::Join(dir, "libonnxruntime.so")).has_value());
    }
    if (c.lib) {
      ASSERT_TRUE(WriteFile(path::Join(dir, "lib/libonnxruntime.so"), "x").has_value());
    }
    EXPECT_EQ(DefaultLib(data), path::Join(data, c.want));
  }
}

TEST(RuntimeTest, InitialisesOnceFromTheFirstPath) {
  // The default is a path that cannot load, so success proves that the given path was used.
  Runtime runtime([] { return Missing(); });
  Result<const ort::Env*> first = runtime.Ensure(LibraryPathForTesting());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->library().path(), LibraryPathForTesting());

  // Neither another path nor an empty one may replace the environment or fail, even though the
  // first of them could not be loaded.
  for (const std::string& later : {Missing(), std::string()}) {
    Result<const ort::Env*> again = runtime.Ensure(later);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, *first);
  }
}

TEST(RuntimeTest, RetriesAfterAFailedInitialisation) {
  // The default would load here, so the failing empty call below shows that the remembered path
  // goes before the default.
  Runtime runtime([] { return LibraryPathForTesting(); });
  Result<const ort::Env*> bad = runtime.Ensure(Missing());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(IsNotExist(bad.error())) << bad.error().message();
  // The failed path stays the library path until another is given.
  EXPECT_FALSE(runtime.Ensure("").has_value());

  Result<const ort::Env*> good = runtime.Ensure(LibraryPathForTesting());
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_NE(*good, nullptr);
}

TEST(RuntimeTest, WithoutAnyPathLoadsTheDefault) {
  Runtime good([] { return LibraryPathForTesting(); });
  Result<const ort::Env*> env = good.Ensure("");
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ((*env)->library().path(), LibraryPathForTesting());

  Runtime missing([] { return Missing(); });
  Result<const ort::Env*> none = missing.Ensure("");
  ASSERT_FALSE(none.has_value());
  // The message has to name the path that was tried, since the caller gave none.
  EXPECT_NE(none.error().message().find(Missing()), std::string::npos) << none.error().message();
}

TEST(RuntimeTest, ConcurrentFirstCallsShareOneEnvironment) {
  Runtime runtime([] { return Missing(); });
  constexpr int kThreads = 8;
  // A starting gate: each thread counts itself and spins until all 8 are there, so that their
  // first calls to Ensure overlap.
  std::vector<const ort::Env*> got(kThreads, nullptr);
  std::atomic<int> ready = 0;
  {
    // The jthreads join at the end of this block, so got is complete when it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        Result<const ort::Env*> env = runtime.Ensure(LibraryPathForTesting());
        // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed.
        // A failed call leaves null, which the checks below catch.
        if (env) got[t] = *env;
      });
    }
  }
  ASSERT_NE(got[0], nullptr);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]) << "thread " << t;
}

TEST(EnsureTest, TheProcessKeepsItsFirstEnvironment) {
  // This Runtime is static and cannot be reset, so a test added to this program that calls the
  // free Ensure earlier would fix the environment for this one too.
  Result<const ort::Env*> first = Ensure(LibraryPathForTesting());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  Result<const ort::Env*> later = Ensure(Missing());
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_EQ(*later, *first);
}

}  // namespace
}  // namespace tavik::onnxrt
