// The whole road of a creative, end to end: a Meta account whose (loopback)
// Graph API serves a generated 2 s MP4 with spoken words; the sync run on the
// service's side queue downloads it into the account's watched target
// folder; the real watcher and watch dispatch hand it to the real indexer
// (speech through a loopback transcription service); and the MCP SDK client
// finds it with list_ad_creatives, get_video and search.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "app/dispatch.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "server/core/watch_controller.h"
#include "tests/service/service_calls.h"
#include "tests/service/service_fixture.h"
#include "tests/support/fake_platform.h"
#include "tests/support/fake_service.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/time_limits.h"
#include "watcher/watcher.h"

namespace tavik::testservice {
namespace {

using namespace std::chrono_literals;
using adsync::testing::Rows;


// The fake recogniser's reply, whatever audio it is sent. Its two segments, 0 to 1 s and 1 to 2 s,
// are the two the test expects from get_video. "rocket" appears in none of the ad's names or
// titles below, so a keyword hit on it has to come from this transcript.
constexpr char kTranscript[] = R"({"task":"transcribe","language":"english","duration":2,
  "text":" launch rocket","segments":[{"id":0,"start":0.0,"end":1.0,"text":" launch"},
  {"id":1,"start":1.0,"end":2.0,"text":" rocket"}]})";

// The local calendar date as year-month-day. PushRun stamps its metrics with it, so they belong to
// the day on which the test runs.
std::string Today() {
  const Clock& clock = SystemClock();
  const auto local = clock.ToLocal(clock.Now());
  const date::year_month_day ymd(date::floor<date::days>(local));
  // The fields are zero-padded, so 7 March gives "03-07", the form the dates in the Graph replies
  // have.
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

// The service's folder watcher: the real one, run on a thread of its own.
class RealWatcher final : public server::WatchController {
 public:
  // A constructor cannot return an error, so a failed start is recorded as a test failure and
  // leaves w_ null with no thread running. Callers must ask ok() before using the folder methods
  // or actions().
  RealWatcher() {
    auto w = watcher::Watcher::New({}, {.Debounce = 300ms, .Rescan = {}, .StabilityCheck = 200ms}, nullptr);
    if (!w) {
      ADD_FAILURE() << w.error().message();
      return;
    }
    // w_ has to be set before the thread starts, because the loop reads it through this.
    w_ = std::move(*w);
    loop_ = std::jthread([this] { w_->Run(); });
  }
  // The loop takes no stop token, so destroying the jthread alone would join without telling Run
  // to end. Close comes first for that reason, and the join makes sure that Run has left the
  // watcher before it is freed.
  ~RealWatcher() override {
    if (w_) w_->Close();
    if (loop_.joinable()) loop_.join();
  }
  Result<void> AddFolder(std::string_view path) override { return w_->AddFolder(path); }
  Result<void> RemoveFolder(std::string_view path) override { return w_->RemoveFolder(path); }
  // The queue belongs to the watcher, so whoever consumes it must have stopped before this object
  // goes away.
  watcher::ActionQueue& actions() { return w_->Actions(); }
  bool ok() const { return w_ != nullptr; }

 private:
  // Declared before loop_, and so destroyed after it: the thread cannot outlive the watcher it
  // runs.
  std::unique_ptr<watcher::Watcher> w_;
  std::jthread loop_;
};

// Meta's replies for one sync run: the ad account, its one ad with one
// video, the video's source on the same fake, and today's metrics.
void PushRun(testsupport::FakePlatform& api, bool with_source, const std::string& mp4) {
  // Replies are queued by request path, so this must run before the sync that asks for them.
  api.Push("/v26.0/me/adaccounts",
           {.body = R"({"data":[{"id":"act_9","name":"Road","currency":"USD","account_status":1}]})"});
  api.Push("/v26.0/act_9/ads",
           {.body = R"({"data":[{"id":"901","name":"Launch","status":"ACTIVE","campaign":{"id":"55","name":"C"},)"
                    R"("adcreatives":{"data":[{"id":"cr1","object_story_spec":{"video_data":)"
                    R"({"video_id":"vid1","title":"Launch cut"}}}]}}]})"});
  // A run that finds the creative already on disk needs neither the source lookup nor the file, so
  // the second sync is set up without them.
  if (with_source) {
    api.Push("/v26.0/vid1", {.body = R"({"id":"vid1","source":")" + api.url() +
                                     R"(/cdn/launch.mp4","original_file_name":"Launch.mp4"})"});
    api.Push("/cdn/launch.mp4", {.body = mp4, .content_type = "video/mp4"});
  }
  // The metrics arrive as strings. A spend of "3.5" comes back from the tool as 3500000 micros,
  // and the video_view action as 40 views.
  api.Push("/v26.0/act_9/insights",
           {.body = R"({"data":[{"ad_id":"901","date_start":")" + Today() +
                    R"(","impressions":"1000","clicks":"12","spend":"3.5","video_play_actions":)"
                    R"([{"action_type":"video_view","value":"40"}]}]})"});
}

// The member order is part of the design: destruction runs upwards, so the dispatcher goes before
// the service, the service before the watcher it points to, and the fakes and the temporary folder
// last.
struct RoadRig {
  testsupport::TempDir root;
  // Resolved before "/ads" is added, since the test compares task folders and file paths with it
  // as plain text.
  std::string target;
  testsupport::FakePlatform api;
  std::unique_ptr<adsync::ScopedEndpointsForTesting> endpoints;
  std::unique_ptr<testsupport::FakeService> asr;
  RealWatcher watch;
  std::unique_ptr<Service> svc;
  // Not owned: it points into svc and is valid only as long as the service is.
  adsync::adsyncPlugin* plugin = nullptr;
  std::unique_ptr<app::WatchDispatcher> dispatch;

  // Assertion macros that return cannot be used in a constructor, so errors are added as failures
  // and an early return leaves svc null. The test checks svc before it goes on.
  RoadRig() {
    target = config::ResolvePath(root.path()) + "/ads";
    if (!MakeDirs(target)) ADD_FAILURE() << "mkdir " << target;
    endpoints = std::make_unique<adsync::ScopedEndpointsForTesting>(adsync::EndpointsAt(api.url()));
    asr = std::make_unique<testsupport::FakeService>(
        [](const testsupport::RecordedRequest&) { return testsupport::CannedReply{.body = kTranscript}; });
    if (!watch.ok()) return;

    daemoncfg::AdSyncAccount a;
    // The ID comes back twice: as the path of the sync task and as the folder name under meta/.
    a.ID = "road";
    a.Platform = "meta";
    a.Name = "Road shop";
    a.Folder = target;
    a.Enabled = true;
    a.AdAccountIDs = {"act_9"};
    a.Token = "tok";
    ServiceOptions o;
    o.plugins = {.Enabled = {"adsync"}, .Disabled = {"beta"}};
    o.adsync.Accounts = {a};
    // A copy of the section, made before the options are moved into Start. The factory shares its
    // ownership, so the configuration stays alive for the plugin.
    const auto section = std::make_shared<const daemoncfg::AdSyncConfig>(o.adsync);
    o.extra_plugin = [section](adsync::SectionSaver save) -> std::unique_ptr<plugin::Plugin> {
      return adsync::NewPlugin(adsync::GlobalsFrom(config::Config{}, section.get()), section, std::move(save));
    };
    // The URL is captured by value, so the callback does not depend on the rig when it is called.
    o.configure = [url = asr->url()](config::Config& c) {
      c.ASRBackend = "openai";
      c.ASRBaseURL = url + "/v1";
      c.ASRModel = "whisper-1";
    };
    o.watcher = &watch;
    auto started = Service::Start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    svc = std::move(*started);
    plugin = static_cast<adsync::adsyncPlugin*>(svc->extra_plugin());
    server::Server& s = svc->server();
    // The callbacks hold a reference to the server inside svc, which is why the destructor stops
    // the dispatcher before it shuts the service down.
    dispatch = std::make_unique<app::WatchDispatcher>(
        watch.actions(), app::DispatchTarget{.folders = [&s] { return s.GetFolders().List(); },
                                             .submit = [&s](server::Task t) { (void)s.Tasks().Submit(std::move(t)); },
                                             .no_vlm = [](const std::string&) { return true; }});
    // Attached last, when watcher, service and dispatcher all exist, so that what the watcher
    // reports about the folder has somewhere to go.
    if (auto attached = s.GetFolders().Attach(target); attached.error) ADD_FAILURE() << attached.error->message();
  }

  // The dispatcher stops first because its callbacks submit tasks to the server. Both pointers may
  // be null after a constructor that returned early.
  ~RoadRig() {
    if (dispatch) dispatch->Stop();
    if (svc) svc->Shutdown();
  }

  // Queues a sync of every enabled account and waits for the adsync task
  // after the `done_before` finished ones to finish.
  std::optional<server::TaskView> Sync(size_t done_before) {
    // Calls the scheduler's step directly instead of waiting for a sync interval to pass.
    plugin->manager()->tick();
    for (auto end = std::chrono::steady_clock::now() + testsupport::Limit(90s); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      // The count starts afresh on every poll and follows the order of the list. With done_before
      // 1, the first finished task compares 0 with 1 and is passed over, and the second compares 1
      // with 1 and is returned.
      size_t finished = 0;
      for (const server::TaskView& v : svc->server().Tasks().ViewsForTesting()) {
        // A failed task counts as finished too, so the caller sees its error at once instead of
        // running into the time limit.
        if (v.kind != "adsync" || (v.state != "done" && v.state != "failed")) continue;
        if (finished++ == done_before) return v;
      }
    }
    return std::nullopt;
  }
};

// The catalogue's videos once one is indexed ("done"), or none after 90 s.
std::vector<db::Video> AwaitIndexed(const std::string& folder) {
  // Indexing goes on after the sync task has ended, so the catalogue is opened anew every 50 ms.
  // Until it exists the open fails, and the loop simply sleeps and tries again.
  for (auto end = std::chrono::steady_clock::now() + testsupport::Limit(90s); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto catalogue = db::DB::OpenExisting(db::IndexDBPath(folder));
    if (!catalogue) continue;
    auto videos = (*catalogue)->ListVideos();
    (void)(*catalogue)->Close();
    // Looks at the first video alone, which is enough for a folder that receives a single
    // creative.
    if (videos && !videos->empty() && (*videos)[0].Status == "done") return *videos;
  }
  return {};
}

// Runs the Node client on a JSON list of calls and returns the JSON lines it prints, in printed
// order. raw receives the whole output, stderr included, for use in failure messages.
std::vector<json::Value> CallTools(const std::string& url, const std::string& calls, std::string& raw) {
  process::Command cmd{.program = kNodeDir + "/node",
                       .args = {"service/adsync_tools.mjs", url, calls},
                       .dir = kTests,
                       .env = {{"NO_COLOR", "1"}},
                       .output = process::Output::kCombined};
  process::Outcome out = process::Run(cmd, Context().WithTimeout(testsupport::Limit(std::chrono::minutes(2))));
  raw = out.stdout_text;
  EXPECT_TRUE(out.ok()) << out.stdout_text;
  std::vector<json::Value> lines;
  for (const std::string& line : strings::Split(out.stdout_text, "\n")) {
    if (line.empty()) continue;
    // Lines that are not JSON are dropped, and so is an object with a "tools" key. What stays are
    // the call results, which the caller addresses by index.
    if (Result<json::Value> v = json::Parse(line); v && v->Find("tools") == nullptr) lines.push_back(*v);
  }
  return lines;
}

// Follows the keys down from v and yields null from the first missing one on. The result points
// into v and must not outlive it.
const json::Value* At(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* p = &v;
  for (std::string_view k : keys) {
    p = p ? p->Find(k) : nullptr;
  }
  return p;
}

// Lets values be compared as JSON text, so an expected string carries its quotes and a number does
// not.
std::string Dump(const json::Value* v) { return v ? json::Serialize(*v).value_or("?") : "(none)"; }

TEST(AdSyncRoadTest, FromTheGraphAPIToASearchHit) {
  struct stat st;
  ASSERT_EQ(::stat((kNodeDir + "/node").c_str(), &st), 0) << "the node test tools are missing: run scripts/setup";
  auto mp4 = testsupport::SpeechVideo("launch rocket");
  ASSERT_TRUE(mp4) << mp4.error().message();
  const std::string bytes = ReadFile(*mp4).value_or("");
  // Without this check a failed read would give "" here, and the later comparison with the landed
  // file could hold for two empty strings.
  ASSERT_FALSE(bytes.empty());
  RoadRig rig;
  ASSERT_TRUE(rig.svc);

  PushRun(rig.api, /*with_source=*/true, bytes);
  std::optional<server::TaskView> first = rig.Sync(0);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->state, "done") << first->error;
  EXPECT_EQ(first->folder, rig.target);
  EXPECT_EQ(first->path, "road");

  // The creative lies under meta/<account id>/ with the served bytes.
  std::vector<std::string> landed;
  std::error_code ec;
  // With the error code, a missing folder gives an empty listing instead of an exception, and the
  // size check below then reports the reason.
  for (const auto& e : std::filesystem::directory_iterator(rig.target + "/meta/road", ec)) {
    landed.push_back(e.path().string());
  }
  ASSERT_EQ(landed.size(), 1u) << ec.message();
  const std::string file = landed[0];
  EXPECT_TRUE(file.ends_with("__vid1.mp4")) << file;
  EXPECT_EQ(ReadFile(file).value_or(""), bytes);

  std::vector<db::Video> videos = AwaitIndexed(rig.target);
  ASSERT_EQ(videos.size(), 1u) << "the watcher never had the creative indexed";
  const db::Video& video = videos[0];
  EXPECT_EQ(video.Filepath, file);

  std::string raw;
  const std::string url = rig.svc->base_url() + "/mcp";
  // %q puts the folder and the ID into the request as quoted strings. The results are read below
  // in the order of these calls.
  std::vector<json::Value> r = CallTools(
      url,
      Sprintf(R"([{"name":"list_ad_creatives"},
                  {"name":"get_video","arguments":{"folder":%q,"video_id":%q}},
                  {"name":"search","arguments":{"query":"rocket","mode":"keyword","folders":[%q]}}])",
              rig.target, video.ID, rig.target),
      raw);
  ASSERT_EQ(r.size(), 3u) << raw;
  for (const json::Value& v : r) EXPECT_EQ(v.Find("threw"), nullptr) << Dump(&v);

  const json::Value* items = At(r[0], {"structured", "items"});
  ASSERT_TRUE(items && items->is_array() && items->if_array()->size() == 1) << Dump(&r[0]);
  const json::Value& item = (*items->if_array())[0];
  // The index's video ID and the content hash kept by the ad sync must be the same text, which
  // ties a creative to its indexed video.
  EXPECT_EQ(Dump(item.Find("content_sha256")), "\"" + video.ID + "\"");
  // Wrapped as a JSON value so that both sides go through the same escaping.
  const json::Value file_text(file);
  EXPECT_EQ(Dump(item.Find("file_path")), Dump(&file_text));
  EXPECT_EQ(Dump(item.Find("status")), "\"downloaded\"");
  EXPECT_EQ(Dump(item.Find("cost_micros")), "3500000");
  EXPECT_EQ(Dump(item.Find("video_views")), "40");

  const json::Value* segments = At(r[1], {"structured", "segments"});
  ASSERT_TRUE(segments && segments->is_array()) << Dump(&r[1]);
  EXPECT_EQ(segments->if_array()->size(), 2u) << Dump(&r[1]);

  const json::Value* hits = At(r[2], {"structured", "hits"});
  ASSERT_TRUE(hits && hits->is_array() && !hits->if_array()->empty()) << Dump(&r[2]);
  EXPECT_EQ(Dump((*hits->if_array())[0].Find("video_id")), "\"" + video.ID + "\"");

  EXPECT_EQ(Rows(rig.target, "PRAGMA user_version"), (std::vector<std::vector<std::string>>{{"2"}}));

  // A second sync finds the creative in place: nothing is asked for or
  // downloaded, the asset counts as skipped.
  PushRun(rig.api, /*with_source=*/false, bytes);
  // The first sync is still in the task list, so one finished task is passed over.
  std::optional<server::TaskView> second = rig.Sync(1);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->state, "done") << second->error;
  // The fake's request log covers both runs, so a count of one means that the second run asked for
  // nothing.
  EXPECT_EQ(rig.api.Requests("/cdn/launch.mp4").size(), 1u);
  EXPECT_EQ(rig.api.Requests("/v26.0/vid1").size(), 1u);
  // One row for each run, oldest first: one download and no skip, then no download and one skip.
  EXPECT_EQ(Rows(rig.target, "SELECT json_extract(stats, '$.downloaded'), json_extract(stats, '$.skipped') "
                             "FROM sync_runs ORDER BY seq"),
            (std::vector<std::vector<std::string>>{{"1", "0"}, {"0", "1"}}));
}

}  // namespace
}  // namespace tavik::testservice
