// The dashboard, folder, directory-picker and tool endpoints through the
// assembled service, over seeded real catalogues.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/tasks/task_view.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/time_limits.h"

namespace tavik::testservice {
namespace {

namespace fs = std::filesystem;


// Pads to 64 lower-case hex digits, so different numbers give different ids: Id(100) is 62 zeros
// followed by 64.
std::string Id(int n) { return Sprintf("%064x", n); }

// Holds the service's one task worker with a latch-held plugin job, so
// every task submitted afterwards stays queued.
std::string HoldWorker(Service& svc, const std::string& folder) {
  // Submits the job, then polls its view until it runs. It returns the job's id, or an empty
  // string if the submission was refused; either problem is also recorded as a test failure, so
  // callers may ignore the result.
  TestPlugin& alpha = svc.plugin("alpha");
  auto job = alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = folder, .Path = "", .Target = ""});
  EXPECT_TRUE(job.has_value());
  if (!job) return "";
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Limit(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = svc.server().Tasks().ViewForTesting(job->ID);
    // Returning while the job was still queued would leave the caller's queued and running counts
    // to chance.
    if (v && v->state == "running") return job->ID;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the plugin job never started";
  return job->ID;
}

// A catalogue with one video of every status, transcript segments, shots
// and vectors of two models.
void Seed(const std::string& folder, int base) {
  // This is the index path inside the folder, so a folder has to be seeded before it is attached
  // if the service is to find these rows.
  auto catalogue = db::DB::Open(folder + "/.tavik/index.db");
  ASSERT_TRUE(catalogue.has_value()) << catalogue.error().message();
  db::DB& d = **catalogue;
  // Positions 3 and 4 are the two done videos, and only they get segments and shots below. The ids
  // run from base to base + 5, so the bases 0 and 100 do not collide.
  const std::vector<std::string> statuses = {"pending", "transcribed", "analyzing", "done", "done", "failed"};
  for (size_t i = 0; i < statuses.size(); ++i) {
    db::Video v;
    v.ID = Id(base + static_cast<int>(i));
    v.Filepath = folder + Sprintf("/v%d.mp4", static_cast<int>(i));
    v.Filename = Sprintf("v%d.mp4", static_cast<int>(i));
    v.Status = statuses[i];
    ASSERT_TRUE(d.UpsertVideo(v).has_value());
  }
  // Video 3 gets three segments and video 4 gets two, five in all; two shots each make four. The
  // folder list test expects exactly these sums.
  for (int i : {3, 4}) {
    std::vector<db::Segment> segs;
    for (int k = 0; k < (i == 3 ? 3 : 2); ++k) segs.push_back({.ID = 0, .VideoID = "", .Start = k * 1.0, .End = k + 1.0, .Text = "字幕"});
    ASSERT_TRUE(d.ReplaceSegments(Id(base + i), segs).has_value());
    std::vector<db::Shot> shots(2);
    for (int k = 0; k < 2; ++k) {
      shots[k].Start = k * 2.0;
      shots[k].End = k * 2.0 + 2;
    }
    ASSERT_TRUE(d.ReplaceShots(Id(base + i), shots).has_value());
  }
  // The models get different numbers of vectors, three and two, so a count alone tells which model
  // was asked for.
  std::vector<db::EmbedItem> m1, m2;
  for (int k = 0; k < 3; ++k) m1.push_back({.Kind = "segment", .ItemID = k + 1, .Chunk = 0, .VideoID = Id(base + 3), .Vec = {1, 0}});
  for (int k = 0; k < 2; ++k) m2.push_back({.Kind = "segment", .ItemID = k + 1, .Chunk = 0, .VideoID = Id(base + 3), .Vec = {0, 1}});
  ASSERT_TRUE(d.UpsertEmbeddings("m1", m1).has_value());
  ASSERT_TRUE(d.UpsertEmbeddings("m2", m2).has_value());
  // Closed here so that the service later opens the catalogue with a handle of its own.
  ASSERT_TRUE(d.Close().has_value());
}

// The uptime is the one value a test cannot know.
std::string WithoutUptime(const std::string& body) {
  // The comma goes with the key, so the text on both sides joins into valid JSON and can be
  // compared as one string.
  return std::regex_replace(body, std::regex(R"("uptime_sec":\d+,)"), "");
}

// The cases build on each other: each one edits the settings the previous one left, so their order
// matters. The vision address set under "remote services", for example, is still expected in the
// last case.
TEST(OverviewTest, KeysInOrderEnginesWithoutKeys) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    std::string engines;  // from "asr" to the end
  };
  const std::vector<Case> cases = {
      {"all off",
       [](config::Config& c) {
         // An empty speech backend is reported as an empty string, whereas the embedding and
         // multimodal rows say "off".
         c.ASRBackend = "";
         c.ASRModel = "";
         c.ASRBaseURL = "";
       },
       R"("asr":{"backend":""},"embedding":{"backend":"off"},"multimodal":{"backend":"off"},)"
       R"("vlm":{"backend":"openai"},"vlm_enabled":false})"},
      {"remote services",
       [](config::Config& c) {
         c.ASRBackend = "openai";
         c.ASRModel = "whisper-1";
         c.ASRBaseURL = "http://asr";
         // Each key in this case starts with sk-, which appears nowhere else in the expected
         // replies, so one search for that prefix finds any key that leaks. The keys stay set for
         // the later cases as well.
         c.ASRAPIKey = "sk-asr";
         c.EmbedBackend = "http";
         c.EmbedModel = "bge";
         c.EmbedBaseURL = "http://embed";
         c.EmbedAPIKey = "sk-embed";
         c.VLMBaseURL = "http://vlm";
         c.VLMModel = "qwen-vl";
         c.VLMAPIKey = "sk-vlm";
       },
       R"("asr":{"backend":"openai","model":"whisper-1","base_url":"http://asr"},)"
       R"("embedding":{"backend":"http","model":"bge","base_url":"http://embed"},"multimodal":{"backend":"off"},)"
       R"("vlm":{"backend":"openai","model":"qwen-vl","base_url":"http://vlm"},"vlm_enabled":true})"},
      {"gemma takes the embedding row",
       [](config::Config& c) {
         // The embedding row then takes its backend and model from the multimodal settings, but
         // keeps the address of the embedding service set in the case before.
         c.EmbedBackend = "local";
         c.EmbedModel = "bge";
         c.MultimodalBackend = "gemma";
         c.MultimodalModel = "embeddinggemma-2";
       },
       R"("asr":{"backend":"openai","model":"whisper-1","base_url":"http://asr"},)"
       R"("embedding":{"backend":"gemma","model":"embeddinggemma-2","base_url":"http://embed"},)"
       R"("multimodal":{"backend":"gemma","model":"embeddinggemma-2"},)"
       R"("vlm":{"backend":"openai","model":"qwen-vl","base_url":"http://vlm"},"vlm_enabled":true})"},
      {"vision switched off",
       [](config::Config& c) { c.NoVLM = true; },
       R"("vlm":{"backend":"openai","model":"qwen-vl","base_url":"http://vlm"},"vlm_enabled":false})"},
      {"address without model",
       [](config::Config& c) {
         // The switch is turned back on first, so the false that follows can come only from the
         // missing model. An empty model is left out of the row.
         c.NoVLM = false;
         c.VLMModel = "";
       },
       R"("vlm":{"backend":"openai","base_url":"http://vlm"},"vlm_enabled":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->server().Settings().Update(c.set);
    // The endpoint answers a POST just as it does a GET.
    for (const char* method : {"GET", "POST"}) {
      WireReply r = Do(*svc, {.method = method, .target = "/api/overview"});
      ASSERT_EQ(r.status, 200);
      // The prefix and the suffix are checked separately. Where a case's text begins at "vlm", the
      // rows between the two are left unchecked.
      EXPECT_TRUE(WithoutUptime(r.body).starts_with(
          R"({"version":"dev","addr":)" + Quoted(svc->addr()) + R"(,"folders":0,"watching":true,"tasks":{},"asr":)"))
          << r.body;
      EXPECT_TRUE(r.body.ends_with(c.engines + "\n")) << r.body;
      EXPECT_EQ(r.body.find("sk-"), std::string::npos) << r.body;
    }
  }
}

// The held job gives one running task and the two rescans stay queued behind it, hence 2 and 1.
// The rescans are for different folders, so neither can stand for the other.
TEST(OverviewTest, CountsTasksAndFolders) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  testsupport::TempDir a, b;
  ASSERT_FALSE(svc->server().GetFolders().Attach(a.path()).error);
  ASSERT_FALSE(svc->server().GetFolders().Attach(b.path()).error);
  // Must come before the rescans, or the worker could take one of them first and change the
  // counts.
  HoldWorker(*svc, a.path());
  (void)svc->server().Tasks().SubmitRescan(a.path(), false);
  (void)svc->server().Tasks().SubmitRescan(b.path(), false);
  json::Value v = Parsed(Do(*svc, {.target = "/api/overview"}));
  EXPECT_EQ(Enc(*v.Find("tasks")), R"({"queued":2,"running":1})");
  EXPECT_EQ(v.Find("folders")->ToInt64(), 2);
  EXPECT_GE(*v.Find("uptime_sec")->ToInt64(), 0);
}

TEST(FolderListTest, StatisticsOrderOptionsAndActiveTasks) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  testsupport::TempDir a, b, empty;
  // Both catalogues hold the same rows, so the zeros expected for b can come only from its closed
  // handle.
  Seed(a.path(), 0);
  Seed(b.path(), 100);
  for (const std::string& f : {a.path(), b.path(), empty.path()}) ASSERT_FALSE(svc->server().GetFolders().Attach(f).error);
  // The option is set with a trailing slash and must still show up under the path as attached.
  svc->server().GetFolders().SetOptions(b.path() + "/", true);
  // A handle closed behind the registry's back answers errors: zeros.
  ASSERT_TRUE(svc->server().GetFolders().ResolveOne(b.path())->db->Close().has_value());
  const std::string job = HoldWorker(*svc, a.path());
  // The job and the rescan both belong to a, so a alone has active tasks, the running one listed
  // before the queued one.
  const std::string rescan = svc->server().Tasks().SubmitRescan(a.path(), false).ID;

  // Ends just before the number of vectors, the one statistic that changes with the embedding
  // model.
  const std::string seeded = R"("by_status":{"analyzing":1,"done":2,"failed":1,"pending":1,"transcribed":1},)"
                             R"("done":2,"failed":1,"segments":5,"shots":4,"embeddings":)";
  // A failing index gives null for by_status, while the empty but working index further down gives
  // an empty object.
  const std::string zeros =
      R"({"total":0,"by_status":null,"done":0,"failed":0,"segments":0,"shots":0,"embeddings":0})";
  struct Case {
    std::string model;
    int embeddings;
  };
  // The model is changed while the service runs, and the next request must already count by it: 3
  // for m1, 2 for m2, and 0 for no model or one without vectors.
  for (const Case& c : std::vector<Case>{{"m1", 3}, {"m2", 2}, {"", 0}, {"other", 0}}) {
    SCOPED_TRACE(c.model);
    svc->server().Settings().Update([&](config::Config& cfg) { cfg.EmbedModel = c.model; });
    WireReply r = Do(*svc, {.target = "/api/folders"});
    ASSERT_EQ(r.status, 200);
    json::Value v = Parsed(r);
    const json::Array& folders = *v.Find("folders")->if_array();
    ASSERT_EQ(folders.size(), 3u);
    EXPECT_EQ(folders[0].Find("path")->AsString(), a.path());
    EXPECT_EQ(Enc(*folders[0].Find("stats")), R"({"total":6,)" + seeded + std::to_string(c.embeddings) + "}");
    EXPECT_EQ(*folders[0].Find("no_vlm")->if_bool(), false);
    const json::Array& active = *folders[0].Find("active_tasks")->if_array();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].Find("id")->AsString(), job);
    EXPECT_EQ(active[0].Find("state")->AsString(), "running");
    EXPECT_EQ(active[1].Find("id")->AsString(), rescan);
    EXPECT_EQ(active[1].Find("state")->AsString(), "queued");

    // The whole object is compared as text, which also fixes the order of its keys.
    EXPECT_EQ(Enc(folders[1]), R"({"path":)" + Quoted(b.path()) + R"(,"no_vlm":true,"stats":)" + zeros +
                                   R"(,"active_tasks":null})");
    EXPECT_EQ(Enc(folders[2]),
              R"({"path":)" + Quoted(empty.path()) +
                  R"(,"no_vlm":false,"stats":{"total":0,"by_status":{},"done":0,"failed":0,"segments":0,"shots":0,"embeddings":0},"active_tasks":null})");
  }
  EXPECT_EQ(Do(*svc, {.method = "PUT", .target = "/api/folders", .body = "{}"}).body, "不支持的请求方式\n");
}

// Returns a copy, so a list taken before some requests can be compared with one taken after them.
std::vector<daemoncfg::FolderConfig> DaemonFolders(Service& svc) { return svc.daemon().Folders; }

// Refusals come first and must leave no trace; then one folder is added twice through a link and
// removed again. The later steps rely on the state the earlier ones left.
TEST(FolderEditTest, AddRemoveAndTheirRefusals) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  testsupport::TempDir root;
  const std::string real = root.Join("real");
  fs::create_directories(real);
  fs::create_directory_symlink(real, root.Join("link"));
  ASSERT_TRUE(WriteFile(root.Join("file.txt"), "x").has_value());
  // Nothing creates /held; the job only has to occupy the worker, so that the folder tasks below
  // stay queued.
  HoldWorker(*svc, "/held");

  struct Refusal {
    std::string body;
    std::string reply;
  };
  // The refusals repeat the path as it was sent: missing/../x comes back uncleaned, and a NUL is
  // shown as \x00.
  const std::vector<Refusal> refusals = {
      {R"({"path":"  \t "})", "path 不能为空\n"},
      {R"({"no_vlm":true})", "path 不能为空\n"},
      {R"({"path":)" + Quoted(root.Join("file.txt")) + "}", "不是目录: " + root.Join("file.txt") + "\n"},
      {R"({"path":)" + Quoted(root.Join("missing/../x")) + "}", "目录不存在: " + root.Join("missing/../x") + "\n"},
      // A NUL byte would cut the path short to the directory before it.
      {R"({"path":)" + Quoted(real + std::string(1, '\0') + "x") + "}",
       "目录不存在: " + real + "\\x00x\n"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.body);
    WireReply r = Do(*svc, {.method = "POST", .target = "/api/folders", .body = c.body});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // Only the beginning is fixed, since the rest is the parser's own description of the error.
  WireReply bad = Do(*svc, {.method = "POST", .target = "/api/folders", .body = "{"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("请求体解析失败: ")) << bad.body;
  // No refused request may have registered or recorded a folder.
  EXPECT_TRUE(svc->server().GetFolders().List().empty());
  EXPECT_TRUE(DaemonFolders(*svc).empty());

  // Spelled through the link with a trailing slash: the canonical path is
  // registered, recorded and indexed; a second addition submits again,
  // which finds the equal task still queued.
  std::vector<std::string> ids;
  for (int round = 0; round < 2; ++round) {
    WireReply r = Do(*svc, {.method = "POST", .target = "/api/folders",
                            .body = R"({"path":)" + Quoted(root.Join("link") + "/") + R"(,"no_vlm":true})"});
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = Parsed(r);
    EXPECT_EQ(v.Find("path")->AsString(), real);
    EXPECT_EQ(v.Find("state")->AsString(), "queued");
    const std::string id(v.Find("task_id")->AsString());
    // The parsed value does not show the order of the keys, so the text is checked as well. The id
    // is taken from the reply because it cannot be known beforehand.
    EXPECT_TRUE(r.body.starts_with(R"({"path":)" + Quoted(real) + R"(,"task_id":")" + id + R"(","state":"queued"})"))
        << r.body;
    auto task = svc->server().Tasks().ViewForTesting(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->kind, "folder");
    EXPECT_TRUE(task->manual);
    EXPECT_TRUE(task->no_vlm);
    ids.push_back(id);
  }
  // This holds only while the first task is still queued; without the held worker it could have
  // started or finished before the second request.
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(svc->server().GetFolders().List(), std::vector<std::string>{real});
  // Two additions leave one record, with the option from the request body.
  EXPECT_EQ(DaemonFolders(*svc), (std::vector<daemoncfg::FolderConfig>{{.Path = real, .NoVLM = true}}));
  // Read back from disk, to show that the folder was written out and not just kept in memory.
  toml::table file = toml::parse_file(svc->config_path());
  EXPECT_EQ(file["folders"][0]["path"].value_or(std::string()), real);
  EXPECT_TRUE(svc->server().GetFolders().NoVLM(real));

  // Removal: an unknown folder is not an error; a known one goes with its
  // index and its entry in daemon.toml.
  WireReply r = Do(*svc, {.method = "DELETE", .target = "/api/folders", .body = R"({"path":"/nowhere/x"})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"removed\":false,\"path\":\"/nowhere/x\"}\n");
  // Shows that the index is there beforehand; without this, its absence after the removal would
  // prove nothing.
  ASSERT_TRUE(fs::exists(real + "/.tavik/index.db"));
  // The path ends in a NUL byte. Cut short there, it would name the registered folder, and
  // remove_index would delete that folder's index.
  r = Do(*svc, {.method = "DELETE", .target = "/api/folders",
                .body = R"({"path":)" + Quoted(real + std::string(1, '\0')) + R"(,"remove_index":true})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body.starts_with(R"({"removed":false,)")) << r.body;
  ASSERT_TRUE(fs::exists(real + "/.tavik/index.db"));
  // The folder is registered under its real path but removed through the link. The reply repeats
  // the path as sent, while the registry entry and the index that go are those of the real
  // directory.
  const std::string as_sent = root.Join("link");
  r = Do(*svc, {.method = "DELETE", .target = "/api/folders",
                .body = R"({"path":)" + Quoted(as_sent) + R"(,"remove_index":true})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"removed":true,"path":)" + Quoted(as_sent) + "}\n");
  // The whole .tavik directory goes, not just the database in it.
  EXPECT_FALSE(fs::exists(real + "/.tavik"));
  EXPECT_TRUE(svc->server().GetFolders().List().empty());
  EXPECT_TRUE(DaemonFolders(*svc).empty());
}

TEST(RescanTest, OneFolderAllFoldersAndTheNoVisionFlag) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  HoldWorker(*svc, "/held");
  // The held job's folder is not registered, so a rescan of all folders finds none to submit.
  EXPECT_EQ(Parsed(Do(*svc, {.method = "POST", .target = "/api/rescan", .body = "{}"})).Find("submitted")->ToInt64(),
            0);
  testsupport::TempDir a, b, c_plain, d_flagged, e_stored, fresh;
  ASSERT_FALSE(svc->server().GetFolders().Attach(a.path()).error);
  ASSERT_FALSE(svc->server().GetFolders().Attach(b.path()).error);
  // Only b has the stored option, so the two tasks of the next request must differ in their flag.
  svc->server().GetFolders().SetOptions(b.path(), true);

  // A blank path means every registered folder, just like a missing one.
  WireReply r = Do(*svc, {.method = "POST", .target = "/api/rescan", .body = R"({"path":"  "})"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"submitted\":2}\n");
  std::vector<server::TaskView> queued;
  // The held job is running and so is not in this page; the check of the kind keeps anything but
  // rescans out of the count.
  for (const server::TaskView& v : svc->server().Tasks().ViewsPage({.States = {"queued"}}).tasks) {
    if (v.kind == "rescan") queued.push_back(v);
  }
  ASSERT_EQ(queued.size(), 2u);
  // Newest first.
  EXPECT_EQ(queued[1].folder, a.path());
  EXPECT_FALSE(queued[1].no_vlm);
  EXPECT_EQ(queued[0].folder, b.path());
  EXPECT_TRUE(queued[0].no_vlm);
  EXPECT_TRUE(queued[0].manual);

  // Attached only now, after the rescan of all folders, so none of them has a task queued that an
  // equal request could be answered with.
  for (const auto* dir : {&c_plain, &d_flagged, &e_stored}) ASSERT_FALSE(svc->server().GetFolders().Attach(dir->path()).error);
  svc->server().GetFolders().SetOptions(e_stored.path(), true);
  struct Case {
    std::string path;
    bool body_no_vlm;
    std::string canonical;
    bool no_vlm;
  };
  // The flag comes from the request or from the stored option, and either is enough: d has it only
  // in the body, while e has it only in the registry although its body says false. The paths of c
  // and e also check the cleaning of a trailing dot and of double slashes.
  const std::vector<Case> cases = {
      {c_plain.path() + "/.", false, c_plain.path(), false},
      {d_flagged.path(), true, d_flagged.path(), true},
      {e_stored.path() + "//", false, e_stored.path(), true},
      {fresh.path(), false, fresh.path(), false},
  };
  // Compared again after the loop: a rescan may register a folder, as it does with fresh, but must
  // not add it to the recorded ones.
  const auto daemon_before = DaemonFolders(*svc);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    r = Do(*svc, {.method = "POST", .target = "/api/rescan",
                  .body = R"({"path":)" + Quoted(c.path) + R"(,"no_vlm":)" + (c.body_no_vlm ? "true" : "false") + "}"});
    ASSERT_EQ(r.status, 200) << r.body;
    json::Value v = Parsed(r);
    EXPECT_EQ(v.Find("path")->AsString(), c.canonical);
    auto task = svc->server().Tasks().ViewForTesting(v.Find("task_id")->AsString());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->kind, "rescan");
    EXPECT_EQ(task->no_vlm, c.no_vlm);
    EXPECT_TRUE(task->manual);
  }
  // The fresh folder became registered, without options or a record.
  EXPECT_EQ(svc->server().GetFolders().List().size(), 6u);
  EXPECT_EQ(DaemonFolders(*svc), daemon_before);

  // A path that does not exist is refused, even though an unregistered directory that does exist
  // is accepted.
  r = Do(*svc, {.method = "POST", .target = "/api/rescan", .body = R"({"path":"/no/such/dir"})"});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "目录不存在: /no/such/dir\n");
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    r = Do(*svc, {.method = method, .target = "/api/rescan"});
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "不支持的请求方式\n");
  }
}

TEST(ToolsTest, EveryRegisteredToolInItsProtocolForm) {
  auto svc = MustStart();
  ASSERT_TRUE(svc);
  WireReply r = Do(*svc, {.target = "/api/tools"});
  ASSERT_EQ(r.status, 200);
  json::Value v = Parsed(r);
  const json::Array& tools = *v.Find("tools")->if_array();
  // Fatal on a mismatch, because the loop below uses positions in this list to index the expected
  // names. It also fixes the order of the tools, not just their number.
  ASSERT_EQ(tools.size(), kServiceToolNames.size());
  EXPECT_EQ(v.Find("count")->ToInt64(), static_cast<int64_t>(kServiceToolNames.size()));
  const std::vector<mcp::Tool> registered = svc->server().Tools();
  for (size_t i = 0; i < tools.size(); ++i) {
    SCOPED_TRACE(kServiceToolNames[i]);
    EXPECT_EQ(tools[i].Find("name")->AsString(), kServiceToolNames[i]);
    EXPECT_EQ(tools[i].Find("description")->AsString(), registered[i].description);
    ASSERT_NE(tools[i].Find("inputSchema"), nullptr);
    EXPECT_EQ(tools[i].Find("inputSchema")->Find("type")->AsString(), "object");
    // A tool without an output schema must lack the key altogether; a null in its place would fail
    // here.
    if (registered[i].output_schema.is_null()) {
      EXPECT_EQ(tools[i].Find("outputSchema"), nullptr);
    } else {
      EXPECT_EQ(*tools[i].Find("outputSchema"), registered[i].output_schema);
    }
  }
  // Parsing hides the order of the keys, so the raw text is checked too. A failure prints only the
  // first 80 bytes, as the full list is long.
  EXPECT_TRUE(r.body.starts_with(R"({"tools":[{"name":"index_folder","description":)")) << r.body.substr(0, 80);
}

}  // namespace
}  // namespace tavik::testservice
