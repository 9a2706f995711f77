/*
 * Runs source-generation tasks from submission to their recorded end, against an on-disk catalogue
 * and a fake chat service in place of the models. The tests place clips and index the folder
 * first, because video ids come from the catalogue. Results are then checked from several sides:
 * the task's view, its log, the source row and the number of chat requests. The chat is declared
 * before the rig in each test, so it is destroyed after it and outlives the runner that calls it.
 */
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/sqlite/connection.h"
#include "server/tasks/task_exec_test_support.h"
#include "vsx/doc.h"

namespace tavik::server {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::ExecRig;
using testing::Exists;
using testing::PlaceSpeech;
using testing::Rig;

// An OpenAI-compatible chat service whose every reply follows the mode of
// the moment: a short answer, a server error, or no answer at all.
class Chat {
 public:
  enum Mode { kGood, kFailing, kHanging };
  Chat()
      : svc_([this](const testsupport::RecordedRequest&) {
          // Read anew for each request, so Set also changes the replies to a task already running.
          switch (mode_.load()) {
            case kFailing: return testsupport::CannedReply{.status = 500, .body = R"({"error":"overloaded"})"};
            case kHanging: return testsupport::CannedReply{.hang = true};
            case kGood: break;
          }
          // The same text answers every prompt, so the tests can check states, counts and files
          // but not what a document says.
          return testsupport::CannedReply{.body = testsupport::ChatReply("画面里有人在说话")};
        }) {}
  std::string URL() const { return svc_.url() + "/v1"; }
  void Set(Mode m) { mode_ = m; }
  size_t Requests() const { return svc_.requests().size(); }
  bool WaitRequests(size_t n) const { return svc_.WaitForRequests(n, 60s); }

 private:
  std::atomic<Mode> mode_{kGood};
  testsupport::FakeService svc_;  // last: stopped first
};

// Call before submitting, as a run reads its models when it starts. With one model the engine
// label is "vl", with two "vl+llm"; both use the same URL, so Requests counts the calls to either.
void UseChat(ExecRig& rig, const Chat& chat, bool separate_language_model) {
  rig.Set([&](config::Config& c) {
    c.VLMBaseURL = chat.URL();
    c.VLMModel = "vl";
    if (separate_language_model) {
      c.DescribeLLMBaseURL = chat.URL();
      c.DescribeLLMModel = "llm";
    }
  });
}

// Usable only once the folder is indexed. An unknown name marks the test as failed but lets it go
// on with a blank id.
std::string VideoIDOf(ExecRig& rig, const std::string& name) {
  auto catalogue = rig.Catalogue();
  if (!catalogue) return "";
  auto v = catalogue->GetVideoByPath(rig.folder + "/" + name);
  EXPECT_TRUE(v) << name;
  return v ? v->ID : "";
}

// A missing row and a catalogue that cannot be opened both give a blank Source, so callers compare
// Status with the value they expect.
db::Source SourceOf(ExecRig& rig, const std::string& id) {
  auto catalogue = rig.Catalogue();
  if (!catalogue) return {};
  auto s = catalogue->GetSource(id);
  return s ? *s : db::Source{};
}

// For log lines whose end varies, such as a shot count or an error text.
bool HasLinePrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const std::string& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

// One long scenario whose steps build on each other: the failure of c feeds the cooldown steps,
// and the finished sources of a and b feed the skip, the redo and the retry.
TEST(DescribeTaskTest, GeneratesPendingVideosCoolsDownFailuresAndSkipsOrRedoesDoneOnes) {
  Chat chat;
  ExecRig rig;
  UseChat(rig, chat, true);
  PlaceSpeech(rig.folder, "a.mp4", "alpha");
  PlaceSpeech(rig.folder, "b.mp4", "bravo");
  const std::string c_path = PlaceSpeech(rig.folder, "c.mp4", "charlie");
  rig.IndexFolder();
  const std::string a = VideoIDOf(rig, "a.mp4"), b = VideoIDOf(rig, "b.mp4"), c = VideoIDOf(rig, "c.mp4");
  std::filesystem::remove(c_path);  // its generation fails; the others go on

  // Blank id and target make one task for all three videos, where SubmitDescribeFolder would queue
  // one for each.
  const std::string all = rig.runner->Submit(Rig::DescribeTask(rig.folder, "", "")).ID;
  const TaskView run = *rig.Finish(all, 300s);
  EXPECT_EQ(run.state, "done") << run.error;
  EXPECT_EQ(run.progress.total, 3);
  EXPECT_EQ(run.progress.done, 2);
  EXPECT_EQ(run.progress.failed, 1);
  // The summary line is logged after the state turns final, so a finished task alone does not
  // prove that it has been written.
  rig.Barrier();
  EXPECT_TRUE(rig.Logged(Sprintf("[task %s] 源文件生成完成：完成 2，失败 1", all)));
  const std::vector<std::string> log = rig.runner->LogsForTesting(all);
  EXPECT_TRUE(HasLinePrefix(log, "  🎬 a.mp4: ")) << ::testing::PrintToString(log);
  EXPECT_THAT(log, Contains(HasSubstr(Sprintf(" 镜头 → sources/%s.vsx", b))));
  EXPECT_TRUE(HasLinePrefix(log, "  ❌ c.mp4: "));
  for (const std::string& id : {a, b}) {
    const db::Source s = SourceOf(rig, id);
    EXPECT_EQ(s.Status, "done");
    EXPECT_EQ(s.Engine, "vl+llm");
    EXPECT_EQ(s.Path, "sources/" + id + ".vsx");
    // Loads the document from disk, since a done row by itself would not show that one was saved.
    EXPECT_TRUE(vsx::LoadFile(rig.folder, id)) << id;
  }
  const db::Source failed = SourceOf(rig, c);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Engine, "vl+llm");
  EXPECT_NE(failed.Err, "");

  // The failure cools down for 30 minutes before folder-wide passes retry it.
  const auto failed_at = std::chrono::system_clock::now();
  struct Cooldown {
    std::chrono::minutes after;
    bool queued;
  };
  // The 31-minute step has to come last: it runs c again, and that new failure starts another
  // cooldown.
  for (const Cooldown& step : {Cooldown{10min, false}, Cooldown{31min, true}}) {
    SCOPED_TRACE(step.after.count());
    // Moves only the runner's clock, so no real time passes.
    rig.clock->Set(failed_at + step.after);
    const TaskSnapshot s = rig.runner->SubmitDescribeFolder(rig.folder);
    if (!step.queued) {
      EXPECT_EQ(s, TaskSnapshot{});
      EXPECT_TRUE(rig.Logged(Sprintf("[task] ⏭  %s 无待生成源文件的视频，跳过", rig.folder)));
      continue;
    }
    ASSERT_NE(s.ID, "");
    const TaskView v = *rig.Finish(s.ID, 300s);
    // Only c is left to do, as a and b are done.
    EXPECT_EQ(v.video_id, c);
    EXPECT_EQ(v.target, "c.mp4");
    EXPECT_EQ(v.state, "failed");
    // Here c is the task's only video, so its failure fails the task. In the run above the same
    // failure left the task done, because two others succeeded.
    EXPECT_EQ(v.error, "1 个视频的源文件全部生成失败（详见任务日志）");
  }

  // A video whose source is done: skipped unless forced.
  const std::string skip = rig.runner->SubmitDescribeVideo(rig.folder, a, false).ID;
  const TaskView skipped = *rig.Finish(skip);
  EXPECT_EQ(skipped.state, "done");
  EXPECT_EQ(skipped.target, "a.mp4");
  EXPECT_EQ(skipped.progress.total, 1);
  EXPECT_EQ(skipped.progress.skipped, 1);
  // The log holds this line and nothing else: the task ended before any generation began.
  EXPECT_THAT(rig.runner->LogsForTesting(skip), ElementsAre("  ⏭  a.mp4 已有源文件，跳过（可能由其他任务先行完成）"));

  // The row said done before the redo as well, so only further chat requests show that the work
  // was repeated.
  const size_t before = chat.Requests();
  const std::string redo = rig.runner->SubmitDescribeVideo(rig.folder, a, true).ID;
  const TaskView redone = *rig.Finish(redo, 300s);
  EXPECT_EQ(redone.state, "done") << redone.error;
  EXPECT_EQ(redone.progress.done, 1);
  EXPECT_GT(chat.Requests(), before);

  // Every video failing fails the task; its retry redoes the work although
  // a source file is there.
  chat.Set(Chat::kFailing);
  const std::string broken = rig.runner->SubmitDescribeVideo(rig.folder, b, true).ID;
  const TaskView broke = *rig.Finish(broken, 300s);
  EXPECT_EQ(broke.state, "failed");
  EXPECT_EQ(broke.error, "1 个视频的源文件全部生成失败（详见任务日志）");
  // The forced run has taken b's row from done to failed, although its earlier source had been
  // complete.
  EXPECT_EQ(SourceOf(rig, b).Status, "failed");
  chat.Set(Chat::kGood);
  Result<TaskSnapshot> retry = rig.runner->RetryTask(broken);
  ASSERT_TRUE(retry) << retry.error().message();
  const TaskView retried = *rig.Finish(retry->ID, 300s);
  EXPECT_EQ(retried.state, "done") << retried.error;
  EXPECT_EQ(retried.progress.done, 1);
  EXPECT_EQ(SourceOf(rig, b).Status, "done");
}

TEST(DescribeTaskTest, ReanalyzeSubmissionsAndFoldersWithoutACatalogue) {
  Chat chat;
  ExecRig rig;
  UseChat(rig, chat, false);
  PlaceSpeech(rig.folder, "a.mp4", "alpha");
  rig.IndexFolder();
  const std::string a = VideoIDOf(rig, "a.mp4");
  {
    auto catalogue = rig.Catalogue();
    ASSERT_TRUE(catalogue);
    // Written by hand, with no engine and no document behind it: a done row is all that
    // SubmitReanalyze looks for.
    db::Source done;
    done.VideoID = a;
    done.Status = "done";
    ASSERT_TRUE(catalogue->UpsertSource(done));
    db::Video pending;
    // A video known to the catalogue but not indexed, and with no file on disk. It must stay out
    // of the re-analysis and be refused when submitted by id.
    pending.ID = std::string(64, 'b');
    pending.Filepath = rig.folder + "/x.mp4";
    pending.Filename = "x.mp4";
    pending.Status = "pending";
    ASSERT_TRUE(catalogue->UpsertVideo(pending));
  }
  testsupport::TempDir bare_dir;
  // The error messages expected below are built from this resolved form of the path.
  const std::string bare = config::ResolvePath(bare_dir.path());

  // Parked by the idle window, so that the submissions stay queued.
  const auto local = date::make_zoned(date::current_zone(), rig.clock->Now()).get_local_time();
  const int hour = static_cast<int>(date::hh_mm_ss(local - date::floor<date::days>(local)).hours().count());
  // The window opens two hours from now and lasts one, wrapping at midnight: at 23:40 the hour is
  // 23, which gives 01:00-02:00. The current time is therefore outside it.
  rig.Set([&](config::Config& c) { c.DescribeIdleWindow = Sprintf("%02d:00-%02d:00", (hour + 2) % 24, (hour + 3) % 24); });

  // The folder is listed twice around one that has no catalogue. The second pass merges into the
  // queued twin, so two submissions count but one id comes back, and the bare folder does not stop
  // the one after it.
  const auto [count, ids] = rig.runner->SubmitReanalyze({rig.folder, bare, rig.folder});
  EXPECT_EQ(count, 2);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_TRUE(rig.LoggedPrefix(Sprintf("[task] ⚠️  %s 重分析预检失败，跳过: 打开索引库 ", bare)));
  const TaskView forced = *rig.View(ids[0]);
  EXPECT_EQ(forced.video_id, a);
  EXPECT_EQ(forced.target, "a.mp4");

  // Without a catalogue the folder-wide task finds out for itself.
  const TaskSnapshot wide = rig.runner->SubmitDescribeFolder(bare);
  ASSERT_NE(wide.ID, "");
  EXPECT_EQ(rig.View(wide.ID)->video_id, "");
  const std::string unindexed = rig.runner->SubmitDescribeVideo(rig.folder, std::string(64, 'b'), false).ID;
  // The name is found although the video is not indexed; only the run objects to that.
  EXPECT_EQ(rig.View(unindexed)->target, "x.mp4");
  const std::string unknown = rig.runner->SubmitDescribeVideo(rig.folder, std::string(64, 'c'), false).ID;
  // An unknown id is queued too, with a blank target, and fails when it runs.
  EXPECT_EQ(rig.View(unknown)->target, "");

  // Clearing the window lets the parked tasks run.
  rig.Set([](config::Config& c) { c.DescribeIdleWindow = ""; });
  const TaskView regenerated = *rig.Finish(ids[0], 300s);
  EXPECT_EQ(regenerated.state, "done") << regenerated.error;
  // The row written by hand had no engine, so this also shows that the forced run replaced it.
  EXPECT_EQ(SourceOf(rig, a).Engine, "vl");
  const TaskView bare_run = *rig.Finish(wide.ID);
  EXPECT_EQ(bare_run.state, "failed");
  EXPECT_THAT(bare_run.error, StartsWith("打开索引库 " + bare + "/.tavik/index.db: "));
  const TaskView not_indexed = *rig.Finish(unindexed);
  EXPECT_EQ(not_indexed.state, "failed");
  // The generator's own words.
  EXPECT_THAT(rig.runner->LogsForTesting(unindexed), Contains("  ❌ x.mp4: vsx: 视频 x.mp4 尚未完成索引（当前状态 pending）"));
  const TaskView missing = *rig.Finish(unknown);
  EXPECT_EQ(missing.state, "failed");
  EXPECT_THAT(missing.error, StartsWith(Sprintf("获取视频 %s: ", std::string(64, 'c'))));
  // Neither the submissions nor the failed run created an index in the bare folder.
  EXPECT_FALSE(Exists(bare + "/.tavik"));
}

// The row says "running" before any still is taken: a catalogue that
// refuses that write ends the describe with its error, with nothing
// generated and the finished source as it was.
TEST(DescribeTaskTest, ARunningRowThatCannotBeWrittenEndsTheDescribe) {
  Chat chat;
  ExecRig rig;
  UseChat(rig, chat, false);
  PlaceSpeech(rig.folder, "a.mp4", "alpha");
  rig.IndexFolder();
  const std::string a = VideoIDOf(rig, "a.mp4");
  // A real first run, so that there is a finished row and a document for the refused run to leave
  // alone.
  const TaskView first = *rig.Finish(rig.runner->SubmitDescribeVideo(rig.folder, a, true).ID, 300s);
  ASSERT_EQ(first.state, "done") << first.error;
  const db::Source done = SourceOf(rig, a);
  ASSERT_EQ(done.Status, "done");
  const std::string doc_path = rig.folder + "/.tavik/" + done.Path;
  const Result<std::string> doc = ReadFile(doc_path);
  ASSERT_TRUE(doc) << doc.error().message();
  {
    auto raw = sqlite::Connection::Open(db::IndexDBPath(rig.folder));
    ASSERT_TRUE(raw) << raw.error().message();
    // An upsert may reach the table as an insert or as an update, so each gets its trigger. Only
    // rows with status running are refused; a failed or done row could still be written, and the
    // checks at the end would show it.
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(raw->Exec(Sprintf("CREATE TRIGGER refuse_running_%s BEFORE %s ON sources "
                                   "WHEN NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                   when, when)));
    }
  }
  const size_t requests = chat.Requests();
  const std::string redo = rig.runner->SubmitDescribeVideo(rig.folder, a, true).ID;
  const TaskView refused = *rig.Finish(redo, 300s);
  EXPECT_EQ(refused.state, "failed");
  EXPECT_THAT(refused.error, HasSubstr("refused"));
  EXPECT_TRUE(HasLinePrefix(rig.runner->LogsForTesting(redo), "  ❌ a.mp4: "));
  // No model was asked, so the task ended before generation started.
  EXPECT_EQ(chat.Requests(), requests);
  const db::Source after = SourceOf(rig, a);
  EXPECT_EQ(after.Status, "done");
  EXPECT_EQ(after.Path, done.Path);
  // Compares the whole content, so a document rewritten under the same path would be noticed.
  EXPECT_EQ(ReadFile(doc_path).value_or(""), *doc);
}

TEST(DescribeTaskTest, CloseCancelsBeforeTheNextVideo) {
  Chat chat;
  ExecRig rig;
  UseChat(rig, chat, false);
  PlaceSpeech(rig.folder, "a.mp4", "alpha");
  PlaceSpeech(rig.folder, "b.mp4", "bravo");
  rig.IndexFolder();
  const std::string a = VideoIDOf(rig, "a.mp4"), b = VideoIDOf(rig, "b.mp4");
  // Set before the submission, so the worker is held inside its first video.
  chat.Set(Chat::kHanging);
  const std::string id = rig.runner->Submit(Rig::DescribeTask(rig.folder, "", "")).ID;
  // Closing earlier could catch the task still queued, and then the loop over the videos would not
  // be tested at all.
  ASSERT_TRUE(chat.WaitRequests(1));
  rig.runner->SetCloseGraceForTesting(120s);
  rig.runner->Close();
  const TaskView v = *rig.View(id);
  EXPECT_EQ(v.state, "failed");
  // The message of a cancelled run, not the one for videos that all failed: after the first video
  // is broken off, the loop comes round to its test for cancellation because a second one is
  // waiting.
  EXPECT_EQ(v.error, "已取消");
  // The record is written just after the state turns final.
  ASSERT_TRUE(testing::Eventually([&] { return rig.hist->Get(id).has_value(); }));
  EXPECT_EQ(rig.hist->Get(id)->Error, "已取消");
  // The run is expected to take the videos in ascending order of id, which need not be the order
  // of their names.
  const std::string first = a < b ? a : b, second = a < b ? b : a;
  auto catalogue = rig.Catalogue();
  ASSERT_TRUE(catalogue);
  // The first video has a row because it was marked as running before its generation began.
  EXPECT_TRUE(catalogue->GetSource(first));
  auto untouched = catalogue->GetSource(second);  // never reached
  ASSERT_FALSE(untouched);
  // The error must be the one for a missing row, so that a read failing for another reason does
  // not pass for an untouched video.
  EXPECT_TRUE(Is(untouched.error(), db::ErrNotFound)) << untouched.error().message();
}

}  // namespace
}  // namespace tavik::server
