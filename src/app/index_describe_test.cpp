// The index and describe commands through the executable: a generated video,
// a corrupt one, and a loopback stand-in for the transcription service.
#include <signal.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "base/file.h"
#include "base/format.h"
#include "db/db.h"
#include "platform/sqlite/connection.h"
#include "tests/support/fake_service.h"
#include "tests/support/media_fixtures.h"

namespace tavik::app {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::CliHome;
using testing::CliRun;
using testing::EnvList;

// One segment from 0 to 1.5 s, whose text holds the word 会议 that the keyword search looks for
// later.
constexpr char kTranscript[] =
    R"({"text": "会议开始", "language": "zh", "segments": [{"start": 0, "end": 1.5, "text": "会议开始"}]})";

// The tests share one home, one transcription service and one finished index run. The first run's
// catalogue stays in the folder, and the test of a second run depends on it.
class IndexCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every request gets the same transcript, so what the index holds does not depend on the words
    // spoken in the video.
    asr_ = new testsupport::FakeService(
        [](const testsupport::RecordedRequest&) { return testsupport::CannedReply{.body = kTranscript}; });
    home_ = new CliHome();
    Result<std::string> video = testsupport::SpeechVideo("the meeting begins now and the budget follows");
    ASSERT_TRUE(video.has_value()) << video.error().message();
    std::filesystem::create_directories(Folder());
    std::filesystem::copy_file(*video, Folder() + "/good.mp4");
    // The extension makes it count as a video, but the content cannot be decoded, so the run has
    // one file that succeeds and one that fails.
    ASSERT_TRUE(WriteFile(Folder() + "/bad.mp4", "not a video", 0644).has_value());
    // Runs the program once for the whole suite; the result is kept for the test that examines a
    // first run.
    first_ = new CliRun(Index({Folder()}));
  }
  static void TearDownTestSuite() {
    delete first_;
    delete home_;
    delete asr_;
  }
  static std::string Folder() { return home_->dir().Join("videos"); }
  // Sets up transcription only. No vision variable is in the base list, so picture description is
  // off unless a test adds one through extra.
  static EnvList Env(EnvList extra = {}) {
    EnvList env = {{"TAVIK_ASR_BACKEND", "openai"}, {"TAVIK_ASR_BASE_URL", asr_->url()}, {"TAVIK_ASR_API_KEY", "k"},
                  {"TAVIK_ASR_MODEL", "whisper-1"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }
  // Puts the command name in front and leaves the order of the rest alone, since flags count only
  // before the folder.
  static CliRun Index(std::vector<std::string> args, EnvList extra = {}) {
    args.insert(args.begin(), "index");
    return home_->Run(args, Env(std::move(extra)));
  }
  static testsupport::FakeService* asr_;
  static CliHome* home_;
  static CliRun* first_;
};

testsupport::FakeService* IndexCommandTest::asr_ = nullptr;
CliHome* IndexCommandTest::home_ = nullptr;
CliRun* IndexCommandTest::first_ = nullptr;

// The good file is finished and reported, yet the status is 1 because of the corrupt one. With no
// interval flag the header shows 2 s.
TEST_F(IndexCommandTest, HeaderSummaryAndFailedFile) {
  const CliRun& r = *first_;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith(Sprintf("==> 索引 %s（抽帧间隔 2s，画面描述 关（未配置画面理解服务））\n", Folder())));
  EXPECT_THAT(r.out, HasSubstr("\n==> 完成: 共 2 个视频，新完成 1，跳过 0，失败 1，耗时 "));
  EXPECT_THAT(r.out, HasSubstr(Sprintf("\n  ❌ %s/bad.mp4: ", Folder())));
  EXPECT_THAT(r.err, HasSubstr("❌ 1 个视频索引失败\n"));
  // The spoken sound track reached the transcription service as a file.
  bool audio_sent = false;
  for (const testsupport::RecordedRequest& req : asr_->requests()) {
    // Both conditions must hold for the same request: a form field for the file, and a body too
    // large to be the form's text alone.
    audio_sent = audio_sent || (req.body.find("name=\"file\"") != std::string::npos && req.body.size() > 16000);
  }
  EXPECT_TRUE(audio_sent);

  // The catalogue answers a keyword search afterwards.
  CliRun s = home_->Run({"search", "-mode", "keyword", "会议", Folder()});
  // The segment ends at 1.5 s and is shown as 00:00:01, so the fraction is cut off, not rounded
  // up.
  EXPECT_THAT(s.out, HasSubstr("[1] good.mp4 00:00:00–00:00:01 (转写"));
}

TEST_F(IndexCommandTest, SecondRunSkipsAndNoVisionEvenWhenConfigured) {
  // The address and model would switch vision on, as the next test shows; here -no-vlm overrides
  // them. The interval is given in the joined form, with "=".
  CliRun r = Index({"-no-vlm", "-interval=3", Folder()},
                   {{"TAVIK_VLM_BASE_URL", "http://127.0.0.1:1/v1"}, {"TAVIK_VLM_MODEL", "m"}});
  EXPECT_THAT(r.out, ::testing::StartsWith(Sprintf("==> 索引 %s（抽帧间隔 3s，画面描述 关（未配置画面理解服务））\n", Folder())));
  // Only good.mp4 is skipped; it was finished by the suite's first run over the same folder.
  EXPECT_THAT(r.out, HasSubstr("跳过 1，"));
}

// An empty folder shows the header without any work: there is no video to describe, so the vision
// address need not answer. Zero videos is a success with a full summary.
TEST_F(IndexCommandTest, VisionOnInHeaderWhenConfigured) {
  std::string empty = home_->dir().Join("nothing");
  std::filesystem::create_directories(empty);
  CliRun r = Index({empty}, {{"TAVIK_VLM_BASE_URL", "http://127.0.0.1:1/v1"}, {"TAVIK_VLM_MODEL", "m"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("==> 索引 " + empty + "（抽帧间隔 2s，画面描述 开）\n"));
  EXPECT_THAT(r.out, HasSubstr("\n==> 完成: 共 0 个视频，新完成 0，跳过 0，失败 0，耗时 "));
}

// Wrong arguments end with an error before any indexing. A value that a flag cannot parse gives
// status 2, while a path that is no directory gives 1.
TEST_F(IndexCommandTest, ArgumentErrors) {
  std::string file = Folder() + "/bad.mp4";
  CliRun regular = Index({file});
  EXPECT_EQ(regular.status, 1);
  EXPECT_THAT(regular.err, HasSubstr("❌ 目录不存在: " + file + "\n"));
  CliRun none = Index({});
  EXPECT_THAT(none.err, HasSubstr("❌ 用法: tavik index [-no-vlm] [-force] [-interval 秒] <folder>\n"));
  // A flag after the folder is a second folder.
  CliRun two = Index({Folder(), "-force"});
  // Parsing stops at the first word that is no flag, so "-force" stays among the arguments and
  // makes two of them.
  EXPECT_THAT(two.err, HasSubstr("❌ 用法: tavik index"));
  CliRun bad_flag = Index({"-interval", "x", Folder()});
  EXPECT_EQ(bad_flag.status, 2);
}

TEST(IndexInterruptTest, CtrlCMidRunCancelsWithoutSummary) {
  CliHome home;
  std::string folder = home.dir().Join("videos");
  std::filesystem::create_directories(folder);
  Result<std::string> video = testsupport::TestVideo({.seconds = 3});
  ASSERT_TRUE(video.has_value()) << video.error().message();
  std::filesystem::copy_file(*video, folder + "/good.mp4");
  // The shell started below writes its own process id here, which is how the service's handler
  // learns whom to interrupt.
  const std::string pid_file = home.dir().Join("pid");
  // The transcription request interrupts the program, as Ctrl-C would, and
  // is never answered.
  testsupport::FakeService asr([&](const testsupport::RecordedRequest&) {
    // The file is written before the program starts, so it is there by the first request. The
    // newline that echo adds does no harm, as stoi stops at the first character that is no digit.
    Result<std::string> pid = ReadFile(pid_file);
    if (pid) ::kill(std::stoi(*pid), SIGINT);
    // With no answer coming, the cancelled context is what has to end the wait.
    return testsupport::CannedReply{.hang = true};
  });
  // After -c and the script, TAVIK_EXE becomes $0 and pid_file $1; shift leaves "index" and the
  // folder in $@. exec replaces the shell but keeps its process id, so the signal reaches the
  // program itself.
  CliRun r = home.Run({"-c", "echo $$ > \"$1\"; shift; exec \"$0\" \"$@\"", TAVIK_EXE, pid_file, "index", folder},
                      {{"TAVIK_ASR_BACKEND", "openai"},
                       {"TAVIK_ASR_BASE_URL", asr.url()},
                       {"TAVIK_ASR_MODEL", "whisper-1"}},
                      std::nullopt, "/bin/sh");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Cancellation is reported as the run's error, in place of the summary, which is printed only
  // when the run gives a report.
  EXPECT_THAT(r.err, HasSubstr("❌ context canceled\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("==> 完成")));
}

class DescribeCommandTest : public ::testing::Test {
 protected:
  // A catalogue with one indexed video whose id is `id`.
  static std::string Catalogue(const CliHome& home, const std::string& id, bool source_done) {
    // Only rows are written and a.mp4 is never created, so this suits tests that end before the
    // video is opened.
    std::string folder = home.dir().Join("v");
    std::filesystem::create_directories(folder);
    auto cat = db::DB::Open(db::IndexDBPath(folder));
    EXPECT_TRUE(cat.has_value());
    db::Video v;
    v.ID = id;
    v.Filepath = folder + "/a.mp4";
    v.Filename = "a.mp4";
    v.Duration = 3;
    // This says that indexing is finished. The state of the generated document is a row of its
    // own, and a video without such a row is pending.
    v.Status = "done";
    EXPECT_TRUE((*cat)->UpsertVideo(v).has_value());
    if (source_done) {
      db::Source s;
      s.VideoID = id;
      s.Status = "done";
      EXPECT_TRUE((*cat)->UpsertSource(s).has_value());
    }
    // Closed before the path is returned, so the program opens a catalogue that the test no longer
    // holds.
    EXPECT_TRUE((*cat)->Close().has_value());
    return folder;
  }
};

// Pending videos are looked up before the vision settings matter: with nothing to do the command
// succeeds even when no service is configured.
TEST_F(DescribeCommandTest, NothingPendingSucceedsWithOrWithoutVision) {
  CliHome home;
  std::string folder = Catalogue(home, std::string(64, 'c'), true);
  for (const EnvList& env : {EnvList{}, EnvList{{"TAVIK_VLM_BASE_URL", "http://127.0.0.1:1"}, {"TAVIK_VLM_MODEL", "m"}}}) {
    CliRun r = home.Run({"describe", folder}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "没有待生成源文件的视频（全部已完成，或尚未完成索引）\n");
  }
}

TEST_F(DescribeCommandTest, Errors) {
  CliHome home;
  // The directory is never created, so there is no catalogue; the message names the expected
  // database and the command that would build it.
  std::string bare = home.dir().Join("bare");
  CliRun none = home.Run({"describe", bare});
  EXPECT_THAT(none.err, HasSubstr(Sprintf("❌ 该目录尚未建索引（%s/.tavik/index.db 不存在），先运行: tavik index %s\n", bare, bare)));
  // Without a source row the video is pending, which is what makes the missing vision service an
  // error here.
  std::string folder = Catalogue(home, std::string(64, 'd'), false);
  CliRun no_vision = home.Run({"describe", folder});
  EXPECT_EQ(no_vision.status, 1);
  EXPECT_THAT(no_vision.err,
              HasSubstr("❌ 未配置画面理解服务（TAVIK_VLM_BASE_URL / TAVIK_VLM_MODEL），无法生成源文件\n"));
  // Vision is not configured in this run either, yet the message is about the id, so the named
  // video is looked up first.
  CliRun unknown = home.Run({"describe", "--video", std::string(64, 'e'), folder});
  EXPECT_THAT(unknown.err, HasSubstr("❌ 获取视频 " + std::string(64, 'e') + ": db: 未找到"));
  CliRun usage = home.Run({"describe"});
  EXPECT_THAT(usage.err, HasSubstr("❌ 用法: tavik describe [--video <id>] <folder>\n"));
}

TEST_F(DescribeCommandTest, CraftedIdWritesNothingAndFailsQuietly) {
  CliHome home;
  // A catalogue made elsewhere can hold any id; it must never become a path.
  std::string folder = home.dir().Join("v");
  std::filesystem::create_directories(folder + "/.tavik");
  {
    // Opening and closing creates the database with its tables, which the insert below needs.
    auto cat = db::DB::Open(db::IndexDBPath(folder));
    ASSERT_TRUE(cat.has_value());
    ASSERT_TRUE((*cat)->Close().has_value());
  }
  // Written with the sqlite3 program, past the catalogue's own checks.
  auto sqlite = testsupport::RequireProgram("sqlite3");
  ASSERT_TRUE(sqlite.has_value()) << sqlite.error().message();
  CliRun ins = home.Run({"-c",
                         "sqlite3 \"$0\" \"PRAGMA ignore_check_constraints=ON; INSERT INTO videos(id, filepath, filename, status, "
                         "duration) VALUES('../../x', '/v/a.mp4', 'a.mp4', 'done', 3);\"",
                         db::IndexDBPath(folder)},
                        {}, std::nullopt, "/bin/sh");
  ASSERT_EQ(ins.status, 0) << ins.err;
  CliRun r = home.Run({"describe", folder}, {{"TAVIK_VLM_BASE_URL", "http://127.0.0.1:1"}, {"TAVIK_VLM_MODEL", "m"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The bad id counts as one failed video and does not stop the command, so the summary still
  // appears.
  EXPECT_THAT(r.out, HasSubstr("\n完成 0，失败 1\n"));
  EXPECT_THAT(r.err, HasSubstr("  ❌ a.mp4: vsx: video ID 必须是完整文件内容哈希（64 位小写十六进制）\n"));
  // The video's own line is indented by two blanks. A ❌ right after a newline would be a second,
  // general error message, which must not follow.
  EXPECT_THAT(r.err, Not(HasSubstr("\n❌ ")));
  EXPECT_FALSE(std::filesystem::exists(home.dir().Join("x.vsx")));
  EXPECT_FALSE(std::filesystem::exists(home.dir().Join("x_anchors")));
  // Even the output directory is missing, so the id was refused before anything was prepared for
  // writing.
  EXPECT_FALSE(std::filesystem::exists(folder + "/.tavik/sources"));
}

// Generation end to end: a two-colour video, one chat service for the
// shots and the outline.
class DescribeGenerationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two seconds of each colour make 4 s, the duration that Catalogue records and the progress
    // line shows.
    Result<std::string> video = testsupport::ColourCutVideo({{"red", 2}, {"blue", 2}});
    ASSERT_TRUE(video.has_value()) << video.error().message();
    folder_ = home_.dir().Join("v");
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(*video, folder_ + "/a.mp4");
  }

  // Videos in the catalogue: the real one as `real_id`, the others with
  // files that are not there (their generation fails).
  void Catalogue(const std::string& real_id, const std::vector<std::string>& missing_ids) {
    auto cat = db::DB::Open(db::IndexDBPath(folder_));
    ASSERT_TRUE(cat.has_value());
    auto add = [&](const std::string& id, const std::string& name) {
      db::Video v;
      v.ID = id;
      v.Filepath = folder_ + "/" + name;
      v.Filename = name;
      v.Duration = 4;
      v.Width = 320;
      v.Height = 240;
      v.Status = "done";
      ASSERT_TRUE((*cat)->UpsertVideo(v).has_value());
    };
    // An empty real_id leaves the real video out of the catalogue.
    if (!real_id.empty()) add(real_id, "a.mp4");
    // The first four characters of the id go into the name: an id of 64 ones gives gone_1111.mp4,
    // which the tests look for in the error text.
    for (const std::string& id : missing_ids) add(id, "gone_" + id.substr(0, 4) + ".mp4");
    ASSERT_TRUE((*cat)->Close().has_value());
  }

  // Adds the command in front and the folder at the end, so args may hold flags. The chat service
  // stands in for the vision model.
  CliRun Describe(std::vector<std::string> args, EnvList extra = {}) {
    args.insert(args.begin(), "describe");
    args.push_back(folder_);
    EnvList env = {{"TAVIK_VLM_BASE_URL", chat_.url() + "/v1"}, {"TAVIK_VLM_MODEL", "vision-m"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return home_.Run(args, env);
  }

  // Opens the catalogue afresh at each call and so reads what the program last wrote. A missing
  // row comes back as a default Source, and the caller's comparison then fails instead of the test
  // crashing.
  db::Source SourceOf(const std::string& id) {
    auto cat = db::DB::Open(db::IndexDBPath(folder_));
    EXPECT_TRUE(cat.has_value());
    Result<db::Source> s = (*cat)->GetSource(id);
    (void)(*cat)->Close();
    return s.value_or(db::Source{});
  }

  CliHome home_;
  std::string folder_;
  // One service plays two parts, told apart by a phrase of the outline prompt: that request gets a
  // title, any other gets the description of a shot.
  testsupport::FakeService chat_{[](const testsupport::RecordedRequest& r) {
    if (r.body.find("你是视频反编译助手") != std::string::npos) {
      return testsupport::CannedReply{.body = testsupport::ChatReply(R"({"title": "红与蓝"})")};
    }
    return testsupport::CannedReply{.body = testsupport::ChatReply(R"({"subject": "纯色画面", "action": "静止"})")};
  }};
};

// Has the required form, 64 lower-case hexadecimal digits, but is not the hash of the file; the
// tests need only the form.
const std::string kRealID(64, '5');

TEST_F(DescribeGenerationTest, WritesTheSourceAndItsStateThenNothingIsPending) {
  Catalogue(kRealID, {});
  CliRun r = Describe({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("==> 生成源文件 a.mp4（4s）\n"));
  EXPECT_THAT(r.out, HasSubstr(" 场景 → " + folder_ + "/.tavik/sources/" + kRealID + ".vsx\n"));
  EXPECT_THAT(r.out, HasSubstr("\n完成 1，失败 0\n"));
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/.tavik/sources/" + kRealID + ".vsx"));
  db::Source s = SourceOf(kRealID);
  EXPECT_EQ(s.Status, "done");
  // The same model described the shots and wrote the outline, so it is named once.
  EXPECT_EQ(s.Engine, "vision-m");
  // Stored relative to the .tavik directory, while the printed path is absolute.
  EXPECT_EQ(s.Path, "sources/" + kRealID + ".vsx");
  EXPECT_EQ(s.Title, "红与蓝");

  // The source row is now "done", so a run that names no video finds nothing to do.
  CliRun again = Describe({});
  EXPECT_EQ(again.out, "没有待生成源文件的视频（全部已完成，或尚未完成索引）\n");

  // Named explicitly, a finished video is generated again, here with an
  // outline model of its own and a framework nobody knows.
  CliRun named = Describe({"--video", kRealID}, {{"TAVIK_DESCRIBE_LLM_MODEL", "outline-m"},
                                                 {"TAVIK_DESCRIBE_LLM_BASE_URL", chat_.url() + "/v1"},
                                                 {"TAVIK_DESCRIBE_FRAMEWORK", "nope"}});
  ASSERT_EQ(named.status, 0) << named.err;
  // An unknown framework is only a warning: the document is still generated and the status stays
  // 0.
  EXPECT_THAT(named.out,
              HasSubstr("  ⚠️  分析框架 \"nope\" 不存在（内置或自定义清单中均无此 id），本次不做框架分析\n"));
  EXPECT_THAT(named.out, HasSubstr("\n完成 1，失败 0\n"));
  // With a separate outline model the engine joins both names with "+", the shots' model first.
  EXPECT_EQ(SourceOf(kRealID).Engine, "vision-m+outline-m");
}

// While a video is generated its state is "running", so that a run killed
// before the document is written leaves it pending.
TEST_F(DescribeGenerationTest, AVideoIsRunningUntilItsDocumentIsWritten) {
  Catalogue(kRealID, {});
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  testsupport::FakeService chat([&](const testsupport::RecordedRequest&) {
    // The handler runs on the service's side while the test waits for the program, so the list
    // needs the lock.
    std::lock_guard lock(mu);
    // Reads the state in the middle of the program's run, while it waits for this very reply.
    seen.push_back(SourceOf(kRealID).Status);
    return testsupport::CannedReply{.body = testsupport::ChatReply(R"({"subject": "纯色画面"})")};
  });
  CliRun r = home_.Run({"describe", folder_}, {{"TAVIK_VLM_BASE_URL", chat.url() + "/v1"}, {"TAVIK_VLM_MODEL", "m"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::lock_guard lock(mu);
  // Each also holds for an empty list, so without this the test would pass if no request had come.
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen, Each(std::string("running")));
  EXPECT_EQ(SourceOf(kRealID).Status, "done");
}

// A catalogue that refuses the "running" row ends the run with its error
// before any still is taken or any model asked.
TEST_F(DescribeGenerationTest, ARunningRowThatCannotBeWrittenEndsTheRun) {
  Catalogue(kRealID, {});
  // A first complete run leaves a "done" row and a document, so the test can show that the refused
  // run changes neither.
  ASSERT_EQ(Describe({}).status, 0);
  const std::string doc_path = folder_ + "/.tavik/sources/" + kRealID + ".vsx";
  const Result<std::string> doc = ReadFile(doc_path);
  ASSERT_TRUE(doc) << doc.error().message();
  {
    // The triggers need plain SQL, so the database is opened below the catalogue's interface; the
    // scope ends the connection before the program runs again.
    auto raw = sqlite::Connection::Open(db::IndexDBPath(folder_));
    ASSERT_TRUE(raw) << raw.error().message();
    // The row may be written by an insert or by an update, so both are refused. Only the "running"
    // state is blocked, and the message 'refused' is what must reach the error text.
    for (const char* when : {"INSERT", "UPDATE"}) {
      ASSERT_TRUE(raw->Exec(Sprintf("CREATE TRIGGER refuse_running_%s BEFORE %s ON sources "
                                    "WHEN NEW.status = 'running' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                    when, when)));
    }
  }
  // Taken after the first run, so an equal count later means that the second run sent no request
  // at all.
  const size_t requests = chat_.requests().size();
  CliRun r = Describe({"--video", kRealID});
  EXPECT_NE(r.status, 0);
  EXPECT_THAT(r.err, HasSubstr("refused"));
  EXPECT_EQ(chat_.requests().size(), requests);
  EXPECT_EQ(SourceOf(kRealID).Status, "done");
  EXPECT_EQ(ReadFile(doc_path).value_or(""), *doc);
}

// A folder given relative to the working directory is the folder `index`
// registers: the stills are taken below it and go with every shot request.
TEST_F(DescribeGenerationTest, ARelativeFolderSendsTheStillsAndWritesTheAnchors) {
  Catalogue(kRealID, {});
  const std::string relative = std::filesystem::path(folder_).lexically_relative(home_.work()).string();
  // Makes sure that the path really climbs out of the working directory and is not absolute or
  // below it.
  ASSERT_TRUE(relative.starts_with("..")) << relative;
  // Describe would append the absolute folder, so the program is called directly here.
  CliRun r = home_.Run({"describe", relative},
                       {{"TAVIK_VLM_BASE_URL", chat_.url() + "/v1"}, {"TAVIK_VLM_MODEL", "vision-m"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("\n完成 1，失败 0\n"));
  int shots = 0;
  for (const testsupport::RecordedRequest& req : chat_.requests()) {
    // Skips the outline request, which carries no stills; the phrase belongs to the shots' prompt.
    if (req.body.find("该镜头覆盖") == std::string::npos) continue;
    ++shots;
    size_t images = 0;
    const std::string part = R"("type":"image_url")";
    // Counts the image parts by searching again from one past the last match.
    for (size_t at = req.body.find(part); at != std::string::npos; at = req.body.find(part, at + 1)) ++images;
    EXPECT_EQ(images, 3u) << "first, reference and last still";
    EXPECT_GT(req.body.size(), 3000u) << "the stills' bytes";
  }
  // The checks in the loop prove nothing if no request matched, so at least one shot is required.
  EXPECT_GE(shots, 1);
  const std::string anchors = folder_ + "/.tavik/sources/" + kRealID + "_anchors/";
  for (const char* role : {"first", "reference", "last"}) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(anchors + "sh001_" + role + ".jpg", ec);
    // On failure this form of file_size sets ec and returns the largest value, which is above 0,
    // so the size alone would not show a missing file.
    EXPECT_TRUE(!ec && size > 0) << role << ": " << ec.message();
  }
  EXPECT_EQ(SourceOf(kRealID).Status, "done");
}

TEST_F(DescribeGenerationTest, SomeFailedIsSuccessAllFailedIsQuietStatusOne) {
  const std::string gone1(64, '1'), gone2(64, '2');
  // The two extra videos have rows but no files, so their generation fails while the real one
  // succeeds.
  Catalogue(kRealID, {gone1, gone2});
  CliRun mixed = Describe({});
  // One finished video is enough for status 0; the failures show in the summary, in the rows and
  // in the error text.
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_THAT(mixed.out, HasSubstr("\n完成 1，失败 2\n"));
  EXPECT_EQ(SourceOf(gone1).Status, "failed");
  EXPECT_FALSE(SourceOf(gone1).Err.empty());
  EXPECT_THAT(mixed.err, HasSubstr("  ❌ gone_1111.mp4: "));

  CliRun all_failed = Describe({});  // the two failed ones are pending again
  EXPECT_EQ(all_failed.status, 1);
  EXPECT_THAT(all_failed.out, HasSubstr("\n完成 0，失败 2\n"));
  // The failed videos' lines begin with two blanks. These two checks cover the start of the text
  // and the start of each later line, so no general error line may appear.
  EXPECT_THAT(all_failed.err, Not(::testing::StartsWith("❌")));
  EXPECT_THAT(all_failed.err, Not(HasSubstr("\n❌")));
}

}  // namespace
}  // namespace tavik::app
