// The video list of a folder indexed for real (ffmpeg-made videos, a
// loopback transcription service): rows, the weak validator and its
// revalidation, and the indexing and source-generation state of the rows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/strings.h"
#include "config/paths.h"
#include "platform/json/parse.h"
#include "platform/process/process.h"
#include "server/tasks/task.h"
#include "tests/service/video_test_support.h"
#include "tests/support/fake_service.h"

namespace tavik::testservice::videos {
namespace {

using std::chrono::seconds;

// The OpenAI-compatible transcription service: one segment for every file;
// failing while asked to, holding its replies while held.
class Transcriber {
 public:
  // The handler counts an arrival before it blocks, so arrived() already includes a request whose
  // reply is still held. It reads failing_ after the wait, so the value set together with the
  // release decides the reply.
  Transcriber()
      : svc_([this](const testsupport::RecordedRequest&) {
          std::unique_lock lock(mu_);
          ++arrived_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return !held_; });
          if (failing_) return testsupport::CannedReply{.status = 500, .body = R"({"error":"down"})"};
          return testsupport::CannedReply{
              .body = R"({"text":"hello world","segments":[{"start":0,"end":1.1,"text":" hello world "}]})"};
        }) {}
  // Releases held handlers before the members are destroyed, since a handler waiting on held_ has
  // no other way to return.
  ~Transcriber() { Set(false, false); }

  std::string url() const { return svc_.url() + "/v1"; }
  // Both flags change under one lock, so a woken handler never sees the new held_ with the old
  // failing_.
  void Set(bool held, bool failing) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
      failing_ = failing;
    }
    cv_.notify_all();
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool failing_ = false;
  int arrived_ = 0;
  testsupport::FakeService svc_;  // last: stopped first
};

// A body that does not parse marks the test as failed but yields a default Value, so the caller
// keeps running and must still check what it looks up.
json::Value ParseBody(const WireReply& r) {
  auto v = json::Parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

// The pointer returned points into `list`, which must outlive it. Null stands for a missing or
// non-array "videos" as well as for a file name that no row has.
const json::Value* RowOf(const json::Value& list, std::string_view filename) {
  const json::Value* videos = list.Find("videos");
  if (videos == nullptr || videos->if_array() == nullptr) return nullptr;
  for (const json::Value& row : *videos->if_array()) {
    if (Str(row, "filename") == filename) return &row;
  }
  return nullptr;
}

// A missing row gets its own text, so it cannot pass for the "" that the tests expect of a row
// with no indexing under way.
std::string IndexState(const json::Value* row) { return row == nullptr ? "(no row)" : Str(*row, "index_state"); }

// Has the sha256sum program compute the digest, independently of the service's own code. The input
// goes through a file, which keeps its NUL bytes; the tool prints 64 hex digits ahead of the file
// name, and only those are returned.
std::string Sha256sum(const std::string& bytes, const testsupport::TempDir& dir) {
  const std::string file = dir.Join("validator-input");
  Must(WriteFile(file, bytes));
  process::Outcome out = process::Run({.program = "sha256sum", .args = {file}}, Context());
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  return out.stdout_text.substr(0, 64);
}

// The tests share one service and one folder, because indexing real videos is too costly to repeat
// for each. They rely on what the setup leaves: two videos done, one failed, and a transcriber
// that neither holds nor fails.
class VideosListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    speech_ = new Transcriber();
    scratch_ = new testsupport::TempDir();
    svc_ = MustStart().release();
    ASSERT_NE(svc_, nullptr);
    svc_->server().Settings().Update([](config::Config& c) {
      c.ASRBackend = "openai";
      c.ASRBaseURL = speech_->url();
      c.ASRModel = "whisper-1";
    });
    // Kept in resolved form because the tests compare this text exactly with the folder and file
    // paths in the replies.
    folder_ = new std::string(config::ResolvePath(scratch_->Join("lib")));
    CopyAt(testsupport::SpeechVideo("this short test video says apple and then it ends"),
           *folder_ + "/clip.final 1.mp4");
    CopyAt(testsupport::SpeechVideo("this short test video says banana and then it ends"),
           *folder_ + "/中文视频.mp4");
    server::Attached attached = svc_->server().GetFolders().Attach(*folder_);
    ASSERT_FALSE(attached.error) << attached.error->message();
    // This run has to end before the third video is copied in, so that it covers just the two
    // videos meant to succeed.
    ASSERT_TRUE(Finish(svc_->server().Tasks().SubmitFolderManual(*folder_, true).ID, server::kStateDone));
    // A third video that the transcription service fails.
    CopyAt(testsupport::SpeechVideo("this short test video says cherry and then it ends"),
           *folder_ + "/broken take.mp4");
    // Failure is switched on for this one file and off again afterwards, so the later rescan can
    // index the same video successfully.
    speech_->Set(false, true);
    ASSERT_TRUE(Finish(svc_->server().Tasks().SubmitFileManual(*folder_, *folder_ + "/broken take.mp4", true).ID,
                       server::kStateFailed));
    speech_->Set(false, false);
  }
  static void TearDownTestSuite() {
    // The service goes first, while the transcriber it calls and the folder it works on still
    // exist.
    delete svc_;
    delete speech_;
    delete folder_;
    delete scratch_;
  }

  // Reports the first view of the task, or "(gone)" when there is none, which matches neither end
  // state and so keeps Finish waiting.
  static std::string State(const std::string& id) {
    auto views = svc_->server().Tasks().Views(id);
    return views.empty() ? "(gone)" : views.front().state;
  }
  // Waits for either end state rather than just for `want`, so a task that ends the wrong way is
  // reported at once instead of running into the timeout. The result lets callers stop with
  // ASSERT_TRUE.
  static bool Finish(const std::string& id, std::string_view want) {
    bool ended = Eventually([&] {
      const std::string s = State(id);
      return s == server::kStateDone || s == server::kStateFailed;
    });
    EXPECT_TRUE(ended) << id << " is " << State(id);
    EXPECT_EQ(State(id), want) << id;
    return ended && State(id) == want;
  }
  static WireReply List(std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Get(*svc_, "/api/videos?path=" + Enc(*folder_), std::move(headers));
  }

  static Transcriber* speech_;
  static testsupport::TempDir* scratch_;
  static Service* svc_;
  static std::string* folder_;
};

Transcriber* VideosListTest::speech_ = nullptr;
testsupport::TempDir* VideosListTest::scratch_ = nullptr;
Service* VideosListTest::svc_ = nullptr;
std::string* VideosListTest::folder_ = nullptr;

TEST_F(VideosListTest, RowsInByteOrderWithCounts) {
  WireReply r = List();
  ASSERT_EQ(r.status, 200) << r.body;
  json::Value body = ParseBody(r);
  EXPECT_EQ(Str(body, "folder"), *folder_);
  std::vector<std::string> names;
  for (const json::Value& row : *body.Find("videos")->if_array()) names.push_back(Str(row, "filename"));
  // The order follows the UTF-8 bytes: 'b' is 0x62, 'c' is 0x63 and the first byte of "中" is 0xE4,
  // so the Chinese name comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"broken take.mp4", "clip.final 1.mp4", "中文视频.mp4"}));
  const json::Value* done = RowOf(body, "clip.final 1.mp4");
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(Str(*done, "status"), "done");
  // The canned transcription fixes the segment count at one, while the shot count depends on the
  // video itself and is only checked against a lower bound.
  EXPECT_EQ(Int(*done, "segments"), 1);
  EXPECT_GE(Int(*done, "shots"), 1);
  EXPECT_EQ(Str(*done, "filepath"), *folder_ + "/clip.final 1.mp4");
  ASSERT_NE(done->Find("describe"), nullptr);
  // "describe" is present as null when there is nothing to report, whereas "index_state" and
  // "error" are left out of the row altogether.
  EXPECT_TRUE(done->Find("describe")->is_null());
  EXPECT_EQ(done->Find("index_state"), nullptr);
  EXPECT_EQ(done->Find("error"), nullptr);
  const json::Value* failed = RowOf(body, "broken take.mp4");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(Str(*failed, "status"), "failed");
  EXPECT_FALSE(Str(*failed, "error").empty());

  // A registered folder without videos still lists an array.
  const std::string empty = config::ResolvePath(scratch_->Join("empty"));
  std::filesystem::create_directories(empty);
  ASSERT_FALSE(svc_->server().GetFolders().Attach(empty).error);
  WireReply none = Get(*svc_, "/api/videos?path=" + Enc(empty));
  ASSERT_EQ(none.status, 200);
  // Compares the whole body, so an empty list must be [] rather than null, and the final newline
  // counts too.
  EXPECT_EQ(none.body, "{\"folder\":\"" + empty + "\",\"videos\":[]}\n");

  // The list goes out in chunks; compressed, it is the same text.
  WireReply zipped = List({{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Get("content-encoding"), "gzip");
  // The fallback text turns a body that does not inflate into an ordinary mismatch.
  EXPECT_EQ(Gunzip(zipped.body).value_or("<not gzip>"), r.body);

  WireReply unknown = Get(*svc_, "/api/videos?path=" + Enc(scratch_->Join("nowhere")));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body.starts_with("folder 未注册: ")) << unknown.body;
}

TEST_F(VideosListTest, ValidatorIsTheDigestAndRevalidates) {
  WireReply first = List();
  ASSERT_EQ(first.status, 200);
  auto catalogue = Must(db::DB::OpenExisting(db::IndexDBPath(*folder_)));
  const std::string fp = Must(catalogue->VideosFingerprint());
  const std::string sig = svc_->server().Tasks().ActiveIndexByFolder(*folder_).Sig();
  // The digest covers the folder, the catalogue's fingerprint and the signature of the active
  // indexing tasks. A NUL between them keeps the boundaries distinct: "ab" with "c" and "a" with
  // "bc" would otherwise give the same input. It is appended as a char because the literal "\0"
  // would append nothing.
  std::string input = *folder_;
  input += '\0';
  input += fp;
  input += '\0';
  input += sig;
  // Only the first 16 of the 64 hex digits are used, so the whole tag with W/ and its quotes is 20
  // characters long.
  const std::string etag = "W/\"" + Sha256sum(input, *scratch_).substr(0, 16) + "\"";
  EXPECT_EQ(first.Get("etag"), etag);
  EXPECT_EQ(first.Get("cache-control"), "private, no-cache");

  struct Case {
    std::string name;
    std::string if_none_match;
    int status;
  };
  // Only the exact tag gives a 304. substr(2) drops W/ but keeps the quotes, and that form gets
  // the full list, as does a header that names the right tag among others.
  const std::vector<Case> cases = {
      {"exact", etag, 304},
      {"without W/", etag.substr(2), 200},
      {"in a list", "\"aaaa\", " + etag, 200},
      {"other", "W/\"0000000000000000\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = List({{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(r.status, c.status);
    // Both headers are expected on the 304 as well as on the 200, so a client can go on
    // revalidating with the same tag.
    EXPECT_EQ(r.Get("etag"), etag);
    EXPECT_EQ(r.Get("cache-control"), "private, no-cache");
    if (c.status == 304) { EXPECT_EQ(r.body, ""); }
    if (c.status == 200) { EXPECT_EQ(r.body, first.body); }
  }
}

// Runs last: it changes the folder's tasks and the live settings.
TEST_F(VideosListTest, RowsFollowTheTasksOfTheFolder) {
  // Taken before any task is submitted here, as the baseline for the 304 and for the changed tag
  // further down.
  const std::string etag = List().Get("etag");
  ASSERT_FALSE(etag.empty());

  // The worker is held by the plugin's job, so whatever is queued now
  // stays queued.
  TestPlugin& alpha = svc_->plugin("alpha");
  auto hold = alpha.host()->SubmitTask({.Kind = alpha.job_kind(), .Folder = "/f", .Path = "", .Target = "hold"});
  ASSERT_TRUE(hold);
  // The job must be running, not just queued, before anything else is submitted, since only then
  // does it occupy the worker.
  ASSERT_TRUE(Eventually([&] { return State(hold->ID) == server::kStateRunning; }));

  // This endpoint is not meant to be called: the request stays queued behind the held job, and the
  // URL is cleared before the gate opens.
  svc_->server().Settings().Update([](config::Config& c) {
    c.VLMBaseURL = "http://127.0.0.1:9/v1";
    c.VLMModel = "vision";
  });
  // The parsed list is a temporary that lives until the end of this statement, so the id is copied
  // into a string here and no row pointer is kept.
  const std::string apple_id = Str(*RowOf(ParseBody(List()), "clip.final 1.mp4"), "video_id");
  WireReply queued = Do(*svc_, {.method = "POST",
                                .target = "/api/videos/" + apple_id + "/describe?path=" + Enc(*folder_)});
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_NE(queued.body.find("\"state\":\"queued\""), std::string::npos) << queued.body;

  {
    SCOPED_TRACE("a queued source generation leaves the validator alone");
    EXPECT_EQ(List({{"If-None-Match", etag}}).status, 304);
    json::Value body = ParseBody(List());
    const json::Value* apple = RowOf(body, "clip.final 1.mp4");
    ASSERT_NE(apple, nullptr);
    ASSERT_NE(apple->Find("describe"), nullptr);
    EXPECT_EQ(*apple->Find("describe"), json::Parse(R"({"status":"pending","active":true})").value());
    EXPECT_TRUE(RowOf(body, "中文视频.mp4")->Find("describe")->is_null());
  }

  // A rescan that is not manual waits for the idle window, here two hours
  // away.
  const auto now = std::chrono::system_clock::now();
  // Formats a local wall-clock time as HH:MM, without a date, so a window may cross midnight. With
  // now at 23:30, the first window is 01:30-02:30 and the later one 22:30-00:30.
  const auto local = [](std::chrono::system_clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    return Sprintf("%02d:%02d", tm.tm_hour, tm.tm_min);
  };
  svc_->server().Settings().Update([&](config::Config& c) {
    c.DescribeIdleWindow = local(now + std::chrono::hours(2)) + "-" + local(now + std::chrono::hours(3));
    c.DescribeIdleLimitIndex = true;
    // Source generation fails at once when it gets to run.
    c.VLMBaseURL.clear();
  });
  svc_->server().Tasks().NotifyConfigChanged();
  // Replies are held and the arrivals counted before the rescan exists, so a count above this one
  // later shows that the rescan has reached transcription.
  speech_->Set(true, false);
  const int arrived = speech_->arrived();
  const std::string rescan = svc_->server().Tasks().SubmitRescan(*folder_, true).ID;
  ASSERT_EQ(State(rescan), server::kStateQueued);
  alpha.gate().Open();
  // Opening the gate frees the worker, so from here on it is the idle window that keeps the rescan
  // back.
  ASSERT_TRUE(Eventually([&] { return svc_->server().Tasks().Views(rescan).front().waiting_idle; }));
  {
    SCOPED_TRACE("parked rescan");
    WireReply r = List();
    EXPECT_NE(r.Get("etag"), etag);
    json::Value body = ParseBody(r);
    // Only the video that failed is waiting to be indexed; the two finished ones show no state
    // although the rescan is for the whole folder.
    EXPECT_EQ(IndexState(RowOf(body, "broken take.mp4")), "queued");
    EXPECT_EQ(IndexState(RowOf(body, "clip.final 1.mp4")), "");
    EXPECT_EQ(IndexState(RowOf(body, "中文视频.mp4")), "");
  }

  // Opening the window starts the rescan; the held transcription keeps it
  // running.
  svc_->server().Settings().Update([&](config::Config& c) {
    // The window reaches an hour to either side of now, so it does not close while the test runs.
    c.DescribeIdleWindow = local(now - std::chrono::hours(1)) + "-" + local(now + std::chrono::hours(1));
  });
  svc_->server().Tasks().NotifyConfigChanged();
  ASSERT_TRUE(Eventually([&] { return speech_->arrived() > arrived; }));
  {
    SCOPED_TRACE("running rescan");
    json::Value body = ParseBody(List());
    EXPECT_EQ(IndexState(RowOf(body, "broken take.mp4")), "running");
    EXPECT_EQ(IndexState(RowOf(body, "clip.final 1.mp4")), "");
  }
  // The reply must be released before Finish waits, or the rescan could not end. It succeeds this
  // time, which turns the failed row into a done one.
  speech_->Set(false, false);
  ASSERT_TRUE(Finish(rescan, server::kStateDone));
  json::Value body = ParseBody(List());
  const json::Value* mended = RowOf(body, "broken take.mp4");
  ASSERT_NE(mended, nullptr);
  EXPECT_EQ(Str(*mended, "status"), "done");
  EXPECT_EQ(IndexState(mended), "");
}

}  // namespace
}  // namespace tavik::testservice::videos
