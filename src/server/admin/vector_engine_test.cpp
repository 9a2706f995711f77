/*
 * Drives the migration and status handlers against real catalogues in a temporary directory. The
 * fixture sets up folders that each take a different way through the migration: one moves, one is
 * refused before its copy, one after it, and one has no catalogue to move. The tests then compare
 * the exact replies with what the catalogues record and which vector files exist. The hook, which
 * runs between copy and switch, lets a test act at that moment without depending on timing.
 */
#include "server/admin/vector_engine.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/writer.h"
#include "server/admin/admin_test_support.h"
#include "server/core/folder_manager.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"

namespace tavik::server {
namespace {

namespace fs = std::filesystem;
using http::testing::MakeRequest;
using http::testing::Recorder;
using testing::Quoted;
using testsupport::Must;

constexpr std::string_view kBusy = "目录有排队或进行中的任务，请稍后再迁移";

// Four registered folders: "idle" and "late" with fresh catalogues, "busy"
// with one as well and a running task, and "bare" with none.
class VectorEngineAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the temporary path are resolved first, so the folder names compared with the
    // replies are the real ones.
    const std::string root = fs::canonical(dir_.path()).string();
    for (const char* name : {"idle", "busy", "late"}) {
      const std::string folder = root + "/" + name;
      fs::create_directories(folder);
      ASSERT_FALSE(FolderManager(registry_).Attach(folder).error);
      folders_.push_back(folder);
    }
    folders_.push_back(root + "/bare");
    // The opener succeeds with a null catalogue: the folder is listed, but its migration is handed
    // nothing to work on.
    ASSERT_TRUE(registry_.Attach(folders_[3], [] { return Result<std::shared_ptr<db::DB>>(nullptr); }).has_value());
    (void)runner_->SubmitRescanManual(folders_[1], false);
    // From here on "busy" has a task that has started, which the tests count on still being active
    // when they migrate.
    runner_.WaitStarted(folders_[1]);
  }
  void TearDown() override { registry_.CloseAll(); }

  std::string Stored(const std::string& folder) { return vstore::StoredEngine(*Must(registry_.Current(folder))); }

  testsupport::TempDir dir_;
  std::vector<std::string> folders_;  // idle, busy, late, bare
  LiveSettings settings_;
  FolderRegistry registry_{[](std::string_view) {}};
  testing::HeldRunner runner_{settings_};
  // The API holds a reference to this slot, so assigning it later takes effect at the next
  // migration.
  MigrateHook hook_;
  // Declared last because it borrows the members above, which must exist before it and outlive it.
  VectorEngineAPI api_{{.settings = settings_, .folders = registry_, .tasks = *runner_, .hook = hook_}};
};

TEST_F(VectorEngineAPITest, MigratesOnlyQuietFoldersThatDiffer) {
  settings_.Update([](config::Config& c) { c.VectorEngine = "sqlitevec"; });
  // A task that arrives for "late" while its rows are copied keeps it.
  std::vector<std::string> hooked;
  hook_ = [&](const std::string& folder) {
    hooked.push_back(folder);
    // The copy of "late" is already done here. The new task makes the check that follows the hook
    // refuse the switch, as the folder is then busy or its newest task has changed.
    if (folder == folders_[2]) (void)runner_->SubmitRescanManual(folder, false);
  };
  Recorder w;
  api_.Migrate(w, *MakeRequest({.method = "POST", .target = "/api/vector-engine/migrate"}));
  // The reply is 200 although some folders fail; their errors are reported in their own results.
  ASSERT_EQ(w.status(), 200) << w.body;
  // Builds one expected result row. "error" is left out when empty, as the reply does.
  const auto result = [&](int i, std::string_view from, std::string_view to, bool migrated, std::string_view error) {
    return R"({"folder":)" + Quoted(folders_[i]) + R"(,"from":")" + std::string(from) + R"(","to":")" +
           std::string(to) + R"(","migrated":)" + (migrated ? "true" : "false") +
           (error.empty() ? "" : R"(,"error":")" + std::string(error) + "\"") + "}";
  };
  // Only "idle" counts as migrated. The row for "bare" has empty "from" and "to" because its
  // migration returns before either is filled in.
  EXPECT_EQ(w.body, R"({"configured":"sqlitevec","migrated":1,"results":[)" + result(0, "blob", "sqlitevec", true, "") +
                        "," + result(1, "blob", "sqlitevec", false, kBusy) + "," +
                        result(2, "blob", "sqlitevec", false, kBusy) + "," + result(3, "", "", false, "目录未注册") +
                        "]}\n");
  // The busy folder is refused before its copy; the late one after it.
  EXPECT_EQ(hooked, (std::vector<std::string>{folders_[0], folders_[2]}));
  EXPECT_EQ(Stored(folders_[0]), "sqlitevec");
  EXPECT_TRUE(fs::exists(db::VectorsDBPath(folders_[0])));
  EXPECT_EQ(Stored(folders_[1]), "blob");
  // The refusal comes before the target store is opened, so no vector file appears. "late" gets no
  // such check, since its copy had opened one.
  EXPECT_FALSE(fs::exists(db::VectorsDBPath(folders_[1])));
  EXPECT_EQ(Stored(folders_[2]), "blob");

  // The status shows each catalogue's record against the wanted engine;
  // a folder without a catalogue is left out.
  Recorder status;
  // No method is given: Status accepts only GET, so this relies on that being MakeRequest's
  // default.
  api_.Status(status, *MakeRequest({.target = "/api/vector-engine"}));
  EXPECT_EQ(status.body, R"({"configured":"sqlitevec","folders":[)"
                         R"({"folder":)" + Quoted(folders_[0]) + R"(,"stored":"sqlitevec","mismatch":false},)"
                         R"({"folder":)" + Quoted(folders_[1]) + R"(,"stored":"blob","mismatch":true},)"
                         R"({"folder":)" + Quoted(folders_[2]) + R"(,"stored":"blob","mismatch":true}]})" "\n");

  // A second run moves nothing that is already where it should be.
  hook_ = nullptr;
  Recorder again;
  api_.Migrate(again, *MakeRequest({.method = "POST", .target = "/api/vector-engine/migrate"}));
  // Equal engines end the migration early, with neither a move nor an error. Only the row for
  // "idle" is looked for, so the other folders' results are left open.
  EXPECT_NE(again.body.find(result(0, "sqlitevec", "sqlitevec", false, "")), std::string::npos) << again.body;
}

TEST_F(VectorEngineAPITest, Refusals) {
  struct Case {
    std::string configured, method;
    bool migrate;
    int want_status;
    std::string want_body;
  };
  // The unknown engine needs a POST to be noticed, as the method is checked before the settings
  // are read.
  const std::vector<Case> cases = {
      {"faiss", "POST", true, 400, "未知的向量存储方式\n"},
      {"", "GET", true, 405, "不支持的请求方式\n"},
      {"", "POST", false, 405, "不支持的请求方式\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured + " " + c.method);
    settings_.Update([&](config::Config& cfg) { cfg.VectorEngine = c.configured; });
    Recorder w;
    // One target serves both handlers, which are called directly and do not look at the path.
    auto req = MakeRequest({.method = c.method, .target = "/api/vector-engine"});
    if (c.migrate) {
      api_.Migrate(w, *req);
    } else {
      api_.Status(w, *req);
    }
    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body, c.want_body);
  }
  // No refused request may have changed a catalogue's record.
  EXPECT_EQ(Stored(folders_[0]), "blob");
}

}  // namespace
}  // namespace tavik::server
