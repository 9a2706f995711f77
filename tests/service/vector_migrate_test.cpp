// The vector-engine migration through the assembled service, with the real
// sqlite-vec library: folders' vectors moved between the catalogue and
// "vectors.db" and back, per-folder failures, and folders with tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "base/format.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "server/tasks/task_view.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"
#include "vstore/blob.h"
#include "vstore/engine.h"
#include "vstore/sqlite_vec.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;

// The returned name is the one the registry reports, not the path built here; the tests later look
// for that exact string in the status reply.
std::string Attach(Service& svc, const std::string& name) {
  const std::string folder = svc.dir() + "/" + name;
  std::filesystem::create_directories(folder);
  server::Attached a = svc.server().GetFolders().Attach(folder);
  EXPECT_FALSE(a.error) << a.error->message();
  return a.folder;
}

// Each call advances the generator, so equal vectors need the same seed and the same order of
// calls.
std::vector<float> RandomVec(std::mt19937& rng, int dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// Two models in the folder's catalogue: "text" (segments, 700 rows so the
// copy spans batches) and "clip" (grids).
void SeedVectors(Service& svc, const std::string& folder, uint32_t seed) {
  // A failed ASSERT leaves only this helper; the calling test carries on with an unseeded folder.
  auto resolved = svc.server().GetFolders().ResolveOne(folder);
  ASSERT_TRUE(resolved.has_value());
  // Writing goes straight to the blob store on the catalogue, whatever engine is configured, so
  // every test starts with its vectors there.
  auto blob = vstore::NewBlob(*resolved->db);
  std::mt19937 rng(seed);
  std::vector<db::EmbedItem> text, clip;
  for (int i = 1; i <= 700; ++i) {
    // Item ids run from 1 to 700 while video ids repeat every seven rows: items 1 and 8 both
    // belong to the video whose id ends in 1.
    text.push_back({std::string(db::kKindSegment), i, 0, Sprintf("%064x", i % 7), RandomVec(rng, 8)});
  }
  for (int i = 1; i <= 40; ++i) {
    // The clip vectors have 4 dimensions against 8 for text, so a move has to keep each model's
    // own dimension.
    clip.push_back({std::string(db::kKindGrid), i, 0, Sprintf("%064x", i % 5), RandomVec(rng, 4)});
  }
  ASSERT_TRUE(blob->UpsertEmbeddings("text", text).has_value());
  ASSERT_TRUE(blob->UpsertEmbeddings("clip", clip).has_value());
}

// What the folder's store, as searches get it, holds: the row count and
// the top ten items of a fixed query, per model.
struct Holdings {
  int64_t text_rows = 0, clip_rows = 0;
  std::vector<std::string> text_top, clip_top;
  bool operator==(const Holdings&) const = default;
};

// The query generator is reseeded with 99 on every call, so two calls with the same dimension ask
// the same question. Only kind, item and video go into the result, in hit order; scores are left
// out, so two engines may differ in them and still compare equal.
std::vector<std::string> Top(vstore::Store& store, std::string_view model, int dim) {
  std::mt19937 rng(99);
  const std::vector<float> q = RandomVec(rng, dim);
  auto hits = store.Search(model, q, 10, {});
  EXPECT_TRUE(hits.has_value()) << (hits ? "" : hits.error().message());
  std::vector<std::string> out;
  if (!hits) return out;
  for (const auto& h : *hits) out.push_back(Sprintf("%s/%d/%s", h.Kind, h.ItemID, h.VideoID));
  return out;
}

// The store is asked for anew on each call, so after a migration this reads whatever store
// searches would now be given.
Holdings Held(Service& svc, const std::string& folder) {
  auto sources = svc.server().GetFolders().For({folder});
  EXPECT_TRUE(sources.has_value());
  if (!sources) return {};
  vstore::Store& store = *sources->front().vecs;
  Holdings h;
  // A failed count becomes -1, which cannot be mistaken for a model with no rows.
  h.text_rows = store.EmbeddingCount("text").value_or(-1);
  h.clip_rows = store.EmbeddingCount("clip").value_or(-1);
  h.text_top = Top(store, "text", 8);
  h.clip_top = Top(store, "clip", 4);
  return h;
}

// The check is on the runtime type of the store handed to searches, not on the recorded engine. A
// folder that cannot be looked up also gives false.
bool HeldIsSqliteVec(Service& svc, const std::string& folder) {
  auto sources = svc.server().GetFolders().For({folder});
  return sources && dynamic_cast<vstore::SqliteVec*>(sources->front().vecs.get()) != nullptr;
}

// The target engine is taken from the live settings, so they are changed before the request; the
// body is not even JSON and still has to be accepted. An unparsable reply comes back as a null
// value after the failure is recorded.
json::Value Migrate(Service& svc, std::string_view engine) {
  svc.server().Settings().Update([&](config::Config& c) { c.VectorEngine = std::string(engine); });
  WireReply r = Do(svc, {.method = "POST", .target = "/api/vector-engine/migrate", .body = "ignored"});
  EXPECT_EQ(r.status, 200) << r.body;
  Result<json::Value> v = json::Parse(r.body);
  EXPECT_TRUE(v.has_value()) << r.body;
  return v ? *v : json::Value();
}

// Results are indexed in the order the folders were attached. The caller must know that "results"
// is an array longer than i, since neither is checked here.
const json::Value& ResultAt(const json::Value& reply, size_t i) { return (*reply.Find("results")->if_array())[i]; }

TEST(VectorMigrateTest, RoundTripKeepsRowsAndHitsAndFailsOneFolderAlone) {
  auto svc = MustStart({});
  ASSERT_TRUE(svc);
  const std::string a = Attach(*svc, "a");
  const std::string b = Attach(*svc, "b");
  const std::string broken = Attach(*svc, "broken");
  SeedVectors(*svc, a, 1);
  SeedVectors(*svc, b, 2);
  // A directory sits where the database file should go, so SQLite cannot open it, and this folder
  // alone fails.
  std::filesystem::create_directories(db::VectorsDBPath(broken));
  const Holdings before_a = Held(*svc, a);  // the service now holds a's blob store
  const Holdings before_b = Held(*svc, b);
  ASSERT_EQ(before_a.text_rows, 700);
  // Ten hits before the move make sure the later comparisons are not between two empty lists.
  ASSERT_EQ(before_a.text_top.size(), 10u);
  EXPECT_FALSE(HeldIsSqliteVec(*svc, a));

  json::Value reply = Migrate(*svc, "sqlitevec");
  EXPECT_EQ(Str(reply.Find("configured")), "sqlitevec");
  // Two of three: a and b move, and the folder that fails is not counted.
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{2}));
  ASSERT_EQ(reply.Find("results")->if_array()->size(), 3u);
  for (size_t i : {0, 1}) {
    EXPECT_EQ(Str(ResultAt(reply, i).Find("from")), "blob");
    EXPECT_EQ(Str(ResultAt(reply, i).Find("to")), "sqlitevec");
    EXPECT_EQ(*ResultAt(reply, i).Find("migrated"), json::Value(true));
    EXPECT_EQ(ResultAt(reply, i).Find("error"), nullptr);
  }
  // The broken folder still gets its own entry, with an error that names the target engine first,
  // while the reply as a whole stays 200.
  EXPECT_EQ(*ResultAt(reply, 2).Find("migrated"), json::Value(false));
  EXPECT_TRUE(Str(ResultAt(reply, 2).Find("error")).starts_with("sqlitevec: ")) << Str(ResultAt(reply, 2).Find("error"));
  EXPECT_TRUE(std::filesystem::is_regular_file(db::VectorsDBPath(a)));

  // Searches open the new store, which holds what the old one did.
  EXPECT_TRUE(HeldIsSqliteVec(*svc, a));
  // Equality covers row counts and the order of the top ten hits for both models, so a lost row or
  // a changed vector can show up in either.
  EXPECT_EQ(Held(*svc, a), before_a);
  EXPECT_EQ(Held(*svc, b), before_b);
  WireReply status = Do(*svc, {.target = "/api/vector-engine"});
  // The setting now says sqlitevec while the broken folder still records blob, hence the mismatch;
  // for folder a the two agree.
  EXPECT_NE(status.body.find("\"folder\":\"" + broken + "\",\"stored\":\"blob\",\"mismatch\":true"), std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find("\"folder\":\"" + a + "\",\"stored\":\"sqlitevec\",\"mismatch\":false"), std::string::npos)
      << status.body;

  // Run again: nothing to do for the migrated folders.
  reply = Migrate(*svc, "sqlitevec");
  // The count is zero for two reasons: a and b are already on the target, and the broken folder
  // has not been moved. Being there already is not an error, as folder a's entry shows.
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{0}));
  EXPECT_EQ(*ResultAt(reply, 0).Find("migrated"), json::Value(false));
  EXPECT_EQ(ResultAt(reply, 0).Find("error"), nullptr);

  reply = Migrate(*svc, "blob");
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{2}));
  // The broken folder never left blob, so on the way back it already matches the target and
  // reports no error, although the directory still blocks its vectors.db path.
  EXPECT_EQ(Str(ResultAt(reply, 2).Find("from")), "blob");
  EXPECT_EQ(ResultAt(reply, 2).Find("error"), nullptr);
  EXPECT_FALSE(HeldIsSqliteVec(*svc, a));
  EXPECT_EQ(Held(*svc, a), before_a);
  EXPECT_EQ(Held(*svc, b), before_b);

  // The engine name is put into the settings directly, so it is the migrate request that has to
  // turn the unknown value down.
  svc->server().Settings().Update([](config::Config& c) { c.VectorEngine = "lance"; });
  WireReply bad = Do(*svc, {.method = "POST", .target = "/api/vector-engine/migrate"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "未知的向量存储方式\n");
  // Bound to POST: another method is the panel's.
  EXPECT_EQ(Do(*svc, {.method = "GET", .target = "/api/vector-engine/migrate"}).status, 302);
}

TEST(VectorMigrateTest, FoldersWithTasksKeepTheirEngine) {
  // Declared before the service because the hook refers to it and must not outlive it. It starts
  // empty, so the hook does nothing until the test assigns it.
  std::function<void(const std::string&)> during_copy;
  auto svc = MustStart({.configure_server = [&](server::Server& s) {
    s.Admin().SetMigrateHookForTesting([&](const std::string& folder) {
      if (during_copy) during_copy(folder);
    });
  }});
  ASSERT_TRUE(svc);
  const std::string a = Attach(*svc, "a");
  SeedVectors(*svc, a, 3);
  TestPlugin& alpha = svc->plugin("alpha");
  const std::string busy = "目录有排队或进行中的任务，请稍后再迁移";

  // A task held by the plugin's gate: refused before anything is copied.
  ASSERT_TRUE(alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = a, .Path = "", .Target = ""}).has_value());
  json::Value reply = Migrate(*svc, "sqlitevec");
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{0}));
  EXPECT_EQ(Str(ResultAt(reply, 0).Find("error")), busy);
  // No vectors.db at all shows that the check for tasks comes before the target store is created.
  EXPECT_FALSE(std::filesystem::exists(db::VectorsDBPath(a)));
  alpha.gate().Open();
  // Polls until the folder has no active task, or gives up at the limit. A folder absent from the
  // map reads as an empty list through operator[].
  auto idle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(60s);
    while (!svc->server().Tasks().ActiveViewsByFolder()[a].empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  ASSERT_TRUE(idle());

  // A task submitted while the rows are copied: the switch is skipped. The
  // settings lock is held meanwhile, yet a settings change that fails its
  // own checks is answered at once.
  WireReply put_meanwhile;
  during_copy = [&](const std::string& folder) {
    EXPECT_TRUE(alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = folder, .Path = "", .Target = ""})
                    .has_value());
    // The request is sent from inside the running migration, so if it waited for the settings lock
    // neither of the two could finish.
    put_meanwhile = Do(*svc, {.method = "PUT", .target = "/api/settings", .body = R"({"describe":{"auto":true}})"});
  };
  reply = Migrate(*svc, "sqlitevec");
  EXPECT_EQ(Str(ResultAt(reply, 0).Find("error")), busy);
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{0}));
  EXPECT_EQ(put_meanwhile.status, 400) << put_meanwhile.body;
  auto resolved = svc->server().GetFolders().ResolveOne(a);
  ASSERT_TRUE(resolved.has_value());
  // The copy had already begun, yet the recorded engine must still be blob and searches must still
  // get the old store.
  EXPECT_EQ(vstore::StoredEngine(*resolved->db), "blob");
  EXPECT_FALSE(HeldIsSqliteVec(*svc, a));

  // Once the folder is quiet the next run moves it; the rows copied before
  // are overwritten.
  during_copy = nullptr;
  // The task submitted by the hook has to end first, or this run would be refused as well. The
  // hook is already cleared, so no new task appears during the copy.
  ASSERT_TRUE(idle());
  reply = Migrate(*svc, "sqlitevec");
  EXPECT_EQ(*reply.Find("migrated"), json::Value(int64_t{1}));
  // Still 700 rows: the leftovers of the skipped run are not added to the new copy.
  EXPECT_EQ(Held(*svc, a).text_rows, 700);
}

}  // namespace
}  // namespace tavik::testservice
