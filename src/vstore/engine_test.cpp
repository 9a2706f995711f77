/*
 * Checks how the recorded engine name decides which store is opened, which names may be recorded
 * and when a configured name counts as different. The concrete type behind the returned Store
 * shows the choice. Records that SetStoredEngine refuses are written with KVSet instead.
 */
#include "vstore/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "vstore/cached.h"
#include "vstore/sqlite_vec.h"
#include "vstore/test_support.h"

namespace tavik::vstore {
namespace {

using testing::Folder;
using testing::Must;

TEST(EngineTest, TheRecordChoosesTheEngine) {
  Folder folder;
  EXPECT_EQ(StoredEngine(folder.catalogue()), "blob");
  {
    auto store = Must(OpenFor(folder.catalogue(), folder.path()));
    EXPECT_NE(dynamic_cast<Cached*>(store.get()), nullptr);
    Must(store->Close());
  }
  // Opening the blob engine must not create the second database file; opening the sqlite-vec one
  // below does.
  EXPECT_FALSE(PathExists(db::VectorsDBPath(folder.path())));

  Must(SetStoredEngine(folder.catalogue(), "sqlitevec"));
  EXPECT_EQ(StoredEngine(folder.catalogue()), "sqlitevec");
  {
    auto store = Must(OpenFor(folder.catalogue(), folder.path()));
    EXPECT_NE(dynamic_cast<SqliteVec*>(store.get()), nullptr);
    Must(store->Close());
  }
  EXPECT_TRUE(PathExists(db::VectorsDBPath(folder.path())));

  Must(folder.catalogue().KVSet(db::kVectorEngineKey, "BLOB"));
  EXPECT_EQ(StoredEngine(folder.catalogue()), "BLOB");
  // "vectors.db" exists by now, yet the record alone decides, and its match is case-sensitive.
  auto store = Must(OpenFor(folder.catalogue(), folder.path()));
  EXPECT_NE(dynamic_cast<Cached*>(store.get()), nullptr) << "anything but \"sqlitevec\" is the blob engine";
  Must(store->Close());
  Must(folder.catalogue().KVSet(db::kVectorEngineKey, ""));
  EXPECT_EQ(StoredEngine(folder.catalogue()), "blob");
}

TEST(EngineTest, OnlyTheTwoEngineNamesAreRecorded) {
  Folder folder;
  for (const char* bad : {"BLOB", "", "sqlite-vec"}) {
    auto r = SetStoredEngine(folder.catalogue(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), Sprintf("未知向量引擎 %q", bad));
  }
  // A new folder has no record, so a value here could only come from one of the refused calls.
  EXPECT_FALSE(Must(folder.catalogue().KVGet(db::kVectorEngineKey)).has_value());
  Must(SetStoredEngine(folder.catalogue(), "blob"));
  EXPECT_EQ(Must(folder.catalogue().KVGet(db::kVectorEngineKey)), "blob");
}

TEST(EngineTest, MismatchComparesTheConfiguredEngineWithTheRecord) {
  struct Case {
    const char* recorded;  // nullptr: no record
    const char* configured;
    bool want;
  };
  // An empty configured name stands for "blob", hence equal to no record but different from
  // "sqlitevec". The last case differs although OpenFor would open the blob engine for "BLOB" too.
  for (const Case& c : {Case{nullptr, "", false}, Case{nullptr, "blob", false}, Case{nullptr, "sqlitevec", true},
                        Case{"sqlitevec", "sqlitevec", false}, Case{"sqlitevec", "", true},
                        Case{"BLOB", "blob", true}}) {
    SCOPED_TRACE(Sprintf("%v / %q", c.recorded, c.configured));
    Folder folder;
    if (c.recorded != nullptr) Must(folder.catalogue().KVSet(db::kVectorEngineKey, c.recorded));
    EXPECT_EQ(EngineMismatch(folder.catalogue(), c.configured), c.want);
  }
}

}  // namespace
}  // namespace tavik::vstore
