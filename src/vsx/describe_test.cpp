/*
 * Runs DescribeVideo against short videos of solid colours, real media tools and local chat
 * services that answer from a script, then checks the requests made, the log, the document and the
 * files on disk. A typical test makes a video in its own temporary directory and gives
 * ScriptedChat its replies; the service picks a reply by recognising the prompt, and the test
 * reads the calls back through Requests or Kinds. Generation is sequential, so vision replies must
 * be listed in the order in which the shots, retries included, ask for them. Saving is checked
 * through the directory listings and by reading the document back.
 */
#include "vsx/describe.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "config/frameworks.h"
#include "platform/json/parse.h"
#include "platform/process/process.h"
#include "tests/support/fake_service.h"
#include "tests/support/line_log.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"
#include "vsx/internal/prompts.h"
#include "vsx/test_docs.h"

namespace tavik::vsx {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::kHash;
using testsupport::CannedReply;
using testsupport::ChatReply;
using testsupport::FakeService;
using testsupport::RecordedRequest;

// What one chat request carried: its text and its images' data URLs.
struct Sent {
  std::string text;
  std::vector<std::string> images;
};

// Takes both shapes of message content: a plain string, or a list of text and image_url parts. A
// body that is not JSON, or that does not hold exactly one message, gives an empty Sent; KindOf
// then calls it kOther and the service answers 400.
Sent SentOf(const RecordedRequest& r) {
  Sent out;
  Result<json::Value> body = json::Parse(r.body);
  if (!body) return out;
  const json::Value* messages = body->Find("messages");
  if (messages == nullptr || !messages->is_array() || messages->if_array()->size() != 1) return out;
  const json::Value* content = (*messages->if_array())[0].Find("content");
  if (content == nullptr) return out;
  if (content->is_string()) {
    out.text = *content->if_string();
    return out;
  }
  if (!content->is_array()) return out;
  for (const json::Value& part : *content->if_array()) {
    if (part.Find("type") && part.Find("type")->AsString() == "text") {
      out.text = std::string(part.Find("text")->AsString());
    } else if (const json::Value* url = part.Find("image_url")) {
      out.images.push_back(std::string(url->Find("url")->AsString()));
    }
  }
  return out;
}

enum class Kind { kShot, kPlain, kOutline, kAnalysis, kOther };

// Goes by the opening words of each prompt, so a change to those words must be made here too, or
// the request turns into kOther and gets no scripted reply. DescribeShot puts the kShot opening in
// front of its prompt with or without a previous shot.
Kind KindOf(std::string_view text) {
  if (text.starts_with("（该镜头覆盖")) return Kind::kShot;
  if (text.starts_with("用中文两三句话")) return Kind::kPlain;
  if (text.starts_with("你是视频反编译助手。下面是一段视频")) return Kind::kOutline;
  if (text.starts_with("你是视频内容分析师")) return Kind::kAnalysis;
  return Kind::kOther;
}

CannedReply Answer(std::string_view text) { return CannedReply{.body = ChatReply(text)}; }
// An error status is still a reply from the service: DescribeShot does not count the shot as
// silent, though CallTally does not count it as answered either.
CannedReply ServerError() { return CannedReply{.status = 500, .body = R"({"error":"overloaded"})"}; }
// Leaves the request open until the client gives up, which DescribeShot counts as silence.
CannedReply Hang() { return CannedReply{.hang = true}; }

// A chat service scripted per request: the vision requests (JSON and plain
// alike) take the next reply of one list, the outline and analysis requests
// of their own; a list that runs out answers with a server error.
class ScriptedChat {
 public:
  struct Script {
    std::vector<CannedReply> vision{};
    std::vector<CannedReply> outline{};
    std::vector<CannedReply> analysis{};
  };
  // The handler captures `this`, so the object must stay where it was built. As svc_ is declared
  // last, it also starts last, when the script and the positions are ready for the first request.
  explicit ScriptedChat(Script s)
      : script_(std::move(s)), svc_([this](const RecordedRequest& r) { return Next(r); }) {}

  // A time-out tells a silent service from one that answers; on a busy
  // machine an answer may take a while, so it is scaled like every bound.
  vlm::Client Client(Duration timeout = Duration::zero()) const {
    // The default of zero is passed on unscaled.
    if (timeout > Duration::zero()) timeout = testsupport::Limit(timeout);
    return vlm::New(svc_.url() + "/v1", "sk-test", "vl-model", "").WithTimeout(timeout);
  }
  // Decodes every recorded request, also those that found their list used up, so the size of the
  // result is the number of calls made.
  std::vector<Sent> Requests() const {
    std::vector<Sent> out;
    for (const RecordedRequest& r : svc_.requests()) out.push_back(SentOf(r));
    return out;
  }
  std::vector<Kind> Kinds() const {
    std::vector<Kind> out;
    for (const Sent& s : Requests()) out.push_back(KindOf(s.text));
    return out;
  }

 private:
  // Runs as the service's handler, apart from the test's own code, hence the lock around the
  // positions.
  CannedReply Next(const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    switch (KindOf(SentOf(r).text)) {
      // One shared position lets the list read as the run goes: a shot whose two JSON attempts
      // fail takes two entries and then a third for its plain request.
      case Kind::kShot:
      case Kind::kPlain: return Take(script_.vision, vision_);
      case Kind::kOutline: return Take(script_.outline, outline_);
      case Kind::kAnalysis: return Take(script_.analysis, analysis_);
      case Kind::kOther: break;
    }
    // Reached when a prompt is not recognised; the run sees it as a failed request, and Kinds
    // shows it as kOther.
    return CannedReply{.status = 400, .body = "unexpected request"};
  }
  // `next` moves only while entries are left, so a list that has run out stays that way.
  static CannedReply Take(const std::vector<CannedReply>& list, size_t& next) {
    return next < list.size() ? list[next++] : ServerError();
  }

  Script script_;
  std::mutex mu_;  // guards the three positions
  size_t vision_ = 0, outline_ = 0, analysis_ = 0;
  FakeService svc_;  // last: stopped before the script goes
};

// A video of solid colours, cut where the colours change.
struct Material {
  db::Video video;
  std::string folder;
};

// Uses EXPECT because a function that returns a value cannot use ASSERT. After a failure the row
// has an empty path or a duration of 0, and the test goes on to fail in DescribeVideo.
Material ColourVideo(const testsupport::TempDir& dir, const std::vector<testsupport::ColourSegment>& parts) {
  Result<std::string> path = testsupport::ColourCutVideo(parts);
  EXPECT_TRUE(path) << path.error().message();
  Result<double> seconds = path ? testsupport::ProbeSeconds(*path) : Result<double>(0.0);
  EXPECT_TRUE(seconds) << seconds.error().message();
  Material m;
  m.folder = dir.path();
  // The id only has to pass IsContentHash. Every video made here shares it, which lets a test
  // present another video under an id already saved.
  m.video.ID = kHash;
  m.video.Filepath = path.value_or("");
  m.video.Filename = "三色.mp4";
  // Measured from the file, since DescribeVideo hands this value to BuildShots as the length of
  // the video.
  m.video.Duration = seconds.value_or(0);
  m.video.Width = 320;
  m.video.Height = 240;
  m.video.Status = "done";
  return m;
}

// Cuts at 3 and 6 s.
Material ThreeColours(const testsupport::TempDir& dir) {
  // With these cuts the shots are 0 to 3, 3 to 6 and 6 to 9 s.
  return ColourVideo(dir, {{"red", 3}, {"blue", 3}, {"green", 3}});
}

db::Segment DescribedSeg(double start, double end, std::string text) {
  db::Segment s;
  s.VideoID = kHash;
  s.Start = start;
  s.End = end;
  s.Text = std::move(text);
  return s;
}

// The positions 0 to 3 are the keys of speaker_map in kOutlineReply. The blank segment holds
// position 2, so 再见 is number 3.
const std::vector<db::Segment> kSegments = {
    DescribedSeg(0.2, 1.8, "大家好"),
    // Begins more than a second before the cut at 3, so the cut stays; its
    // midpoint 3.2 puts it in the second shot, from that shot's start.
    DescribedSeg(1.9, 4.5, "跨过第一个切点"),
    DescribedSeg(4.0, 5.0, "  "),
    DescribedSeg(6.5, 8.0, "再见"),
};

// On a missing id it records a failure and returns an empty shot, so the checks that follow can go
// on without a null test. Otherwise the reference points into `d`.
const Shot& ShotByID(const Doc& d, std::string_view id) {
  for (const Scene& sc : d.Timeline.Scenes) {
    for (const Shot& s : sc.Shots) {
      if (s.ID == id) return s;
    }
  }
  static const Shot none;
  ADD_FAILURE() << "no shot " << id;
  return none;
}

// The files of the video's anchors directory by name, each with a hash of
// its bytes.
std::vector<std::pair<std::string, size_t>> Stills(const std::string& folder) {
  std::vector<std::pair<std::string, size_t>> out;
  std::error_code ec;
  // With an error code passed, a missing directory reads as an empty list instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(AnchorsDir(folder, kHash), ec)) {
    out.emplace_back(e.path().filename(), std::hash<std::string>{}(ReadFile(e.path()).value_or("")));
  }
  // Directory iteration has no fixed order; sorting makes two listings comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// The names in the sources directory.
std::vector<std::string> SourcesEntries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Takes in whatever lies there, so a stage directory left behind by a run would show up.
  for (const auto& e : std::filesystem::directory_iterator(SourcesDir(folder), ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Saves the document, checks the file with xmllint and reads it back.
void ExpectSavesAndReadsBack(Described& made, const std::string& folder) {
  Result<std::string> path = made.Save();
  // A failed ASSERT leaves only this helper; the calling test carries on.
  ASSERT_TRUE(path) << path.error().message();
  const Doc& d = made.doc;
  Result<std::string> xmllint = testsupport::RequireProgram("xmllint");
  ASSERT_TRUE(xmllint) << xmllint.error().message();
  // With --noout xmllint parses the file and prints only errors, which makes this a check of
  // well-formedness by a second parser.
  process::Outcome lint = process::Run({.program = *xmllint, .args = {"--noout", *path}}, {});
  EXPECT_TRUE(lint.ok()) << lint.stderr_text;
  Result<Doc> back = LoadFile(folder, kHash);
  ASSERT_TRUE(back) << back.error().message();
  // Equality of the whole document shows that writing and reading lose no member, rounded numbers
  // included.
  EXPECT_EQ(*back, d);
}

// The JSON sits in a fence after a line of prose, so it has to be found first. The id "Host" is
// stored as "host": the second mention in shot_refs adds nothing, and the speaker "Host" of
// segment 3 matches nobody. Only sh002 gets a refined action; the other shots keep what the vision
// model said.
constexpr std::string_view kOutlineReply = R"(好的：
```json
{"title": "三色厨房", "logline": "颜色依次变化", "genre": "vlog", "language": "zh", "tags": "颜色,测试",
 "style_visual": "纯色平涂",
 "characters": [{"id": "Host", "name": "主持人", "appearance": "不出镜", "voice": "女声"}],
 "locations": [{"id": "studio", "name": "演播室", "description": "纯色背景"}],
 "props": [],
 "scenes": [{"id": "sc1", "title": "暖色", "shot_ids": ["sh001"]},
            {"id": "sc2", "title": "冷色", "shot_ids": ["sh002", "sh003"]}],
 "shot_refs": {"sh001": ["host", "studio", "Host"]},
 "speaker_map": {"0": "host", "1": "narrator", "3": "Host"},
 "shot_text": {"sh002": "画面转为蓝色"}}
```)";

TEST(DescribeVideoTest, DescribesEveryShotOutlinesAndAnalysesIntoAValidDocument) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  // The stills of an earlier run stay until the new document is saved, and
  // then go, every one.
  ASSERT_TRUE(MakeDirs(AnchorsDir(m.folder, kHash)).has_value());
  ASSERT_TRUE(WriteFile(AnchorsDir(m.folder, kHash) + "/sh009_first.jpg", "old").has_value());

  ScriptedChat vision({.vision = {
                           // good JSON
                           Answer(R"({"subject":"红色画面","action":"静止","camera":"固定","shot_size":"全景",)"
                                  R"("on_screen_text":"","mood":"热烈","elements":"红色"})"),
                           // fenced JSON
                           Answer("```json\n{\"description\":\"蓝色画面\",\"on_screen_text\":\"BLUE\",\"camera\":\"固定\"}\n```"),
                           // prose twice, then the plain request
                           Answer("这是一段绿色的画面。"),
                           Answer("画面是绿色的，没有别的。"),
                           Answer("绿色画面，没有人物。"),
                       }});
  // A separate service for the text model: with an enabled LLM, llm() no longer falls back to the
  // VLM. In the analysis reply, 主题 needs trimming, 目标观众 is blank and is dropped, and 无关 is no
  // dimension of the framework, so AnalysisOf never looks it up.
  ScriptedChat text({.outline = {Answer(kOutlineReply)},
                     .analysis = {Answer(R"({"analysis": {"主题": " 颜色变化 ", "目标观众": "  ",)"
                                         R"( "亮点": "三种颜色", "无关": "x"}})")}});
  testsupport::LineLog log;
  Deps deps{.Media = media::New(),
            .VLM = vision.Client(),
            .LLM = text.Client(),
            .Framework = config::ResolveFramework("builtin-general", {}),
            .Logf = log.Sink()};

  Result<Described> doc = DescribeVideo(m.folder, m.video, kSegments, deps, {});
  ASSERT_TRUE(doc) << doc.error().message();

  // The requests, in order, each shot with its three stills.
  EXPECT_THAT(vision.Kinds(), ElementsAre(Kind::kShot, Kind::kShot, Kind::kShot, Kind::kShot, Kind::kPlain));
  EXPECT_THAT(text.Kinds(), ElementsAre(Kind::kOutline, Kind::kAnalysis));
  const std::vector<Sent> shots = vision.Requests();
  EXPECT_EQ(shots[0].text, "（该镜头覆盖 0.0–3.0 秒）\n" + std::string(internal::kShotVisionPrompt));
  // The previous shot is named by its brief. sh001 has no description, so subject and action are
  // joined; sh002 has one, which the next check finds used alone.
  EXPECT_EQ(shots[1].text, "（该镜头覆盖 3.0–6.0 秒；前一镜头：红色画面，静止）\n" +
                               std::string(internal::kShotVisionPrompt));
  EXPECT_EQ(shots[2].text, "（该镜头覆盖 6.0–9.0 秒；前一镜头：蓝色画面）\n" +
                               std::string(internal::kShotVisionPrompt));
  // The plain request gives the time range but no previous shot. It still carries the same three
  // stills, as the loop below confirms.
  EXPECT_EQ(shots[4].text, "用中文两三句话客观描述这段画面（覆盖 6.0–9.0 秒）：主体、动作、场景。只描述真实存在的内容。");
  for (const Sent& s : shots) {
    ASSERT_EQ(s.images.size(), 3u);
    // A JPEG starts with the bytes FF D8 FF, which are /9j/ in base64.
    for (const std::string& url : s.images) EXPECT_THAT(url, StartsWith("data:image/jpeg;base64,/9j/"));
  }
  // Members that were empty in the reply are missing from these lines, such as the on-screen text
  // of sh001. The plain reply for sh003 becomes its description and nothing else.
  const std::vector<std::string> shot_lines = {
      R"({"id":"sh001","subject":"红色画面","action":"静止","camera":"固定","shot_size":"全景","mood":"热烈","elements":"红色"})",
      R"({"id":"sh002","camera":"固定","on_screen_text":"BLUE","description":"蓝色画面"})",
      R"({"id":"sh003","description":"绿色画面，没有人物。"})",
  };
  const std::vector<std::string> dialogue = {"0.20-1.80 大家好", "1.90-4.50 跨过第一个切点",
                                             "4.00-5.00   ", "6.50-8.00 再见"};
  const std::vector<Sent> texts = text.Requests();
  // The expected prompt is built by the same function, so this checks which lines reach it, not
  // its wording.
  EXPECT_EQ(texts[0].text, internal::summaryPrompt(shot_lines, dialogue));
  EXPECT_THAT(texts[0].images, IsEmpty());
  EXPECT_EQ(texts[1].text, internal::analysisPrompt(*deps.Framework, shot_lines, dialogue));

  // The plain request succeeds and so logs nothing; only the two failed readings leave a warning.
  EXPECT_THAT(log.Lines(), ElementsAre("  🎬 三色.mp4: 3 个镜头（2 个切换点）",
                                       "  ⚠️  视觉描述 JSON 解析失败（第 1 次），重试",
                                       "  ⚠️  视觉描述 JSON 解析失败（第 2 次），重试"));

  const Doc& d = doc->doc;
  EXPECT_EQ(d.Title, "三色厨房");
  EXPECT_EQ(d.Duration, 9);
  EXPECT_EQ(d.Aspect, "4:3");
  EXPECT_EQ(d.Source->Generator, "tavik describe");
  EXPECT_EQ(d.Meta, (Meta{"颜色依次变化", "vlog", "zh", "颜色,测试"}));
  EXPECT_EQ(d.Style, (Style{.Visual = "纯色平涂"}));
  ASSERT_TRUE(d.Assets);
  EXPECT_THAT(d.Assets->Characters, ElementsAre(Character{"host", "主持人", "", "不出镜", "女声", ""}));
  EXPECT_THAT(d.Assets->Locations, ElementsAre(Location{"studio", "演播室", "", "纯色背景"}));
  ASSERT_TRUE(d.Analysis);
  // The dimensions follow the framework's order, and each Title is the hint from the framework,
  // not something the model wrote.
  EXPECT_EQ(*d.Analysis, (Analysis{"通用内容拆解",
                                   {{"主题", "这条视频在讲什么", "颜色变化"},
                                    {"亮点", "最抓人的信息点或表达", "三种颜色"}}}));
  ASSERT_EQ(d.Timeline.Scenes.size(), 2u);
  EXPECT_THAT(d.Timeline.Scenes[0].Shots, ElementsAre(Field(&Shot::ID, "sh001")));
  EXPECT_THAT(d.Timeline.Scenes[1].Shots, ElementsAre(Field(&Shot::ID, "sh002"), Field(&Shot::ID, "sh003")));

  const Shot& sh1 = ShotByID(d, "sh001");
  EXPECT_EQ(sh1.Start, 0);
  EXPECT_EQ(sh1.Duration, 3);
  EXPECT_EQ(sh1.Camera, (Camera{"固定", "全景", ""}));
  EXPECT_EQ(sh1.TextOverlay, "");
  EXPECT_EQ(sh1.Action, (Action{"host studio", "红色画面，静止"}));
  // Midpoint 1.0 lies in the first shot, which starts at 0, so the offset is the segment's own
  // start.
  EXPECT_EQ(sh1.Dialogues, (std::vector<Dialogue>{{"host", 0.2, "", "大家好"}}));
  const std::string anchors = std::string(kHash) + "_anchors/";
  // The stills are taken at the start, the middle (3 / 2 = 1.5) and 0.1 s before the end (3 - 0.1
  // = 2.9). The hrefs already name the final anchors directory, although the files wait in the
  // stage until Save.
  EXPECT_EQ(sh1.Anchors, (std::vector<Anchor>{{"first", anchors + "sh001_first.jpg", 0},
                                              {"reference", anchors + "sh001_reference.jpg", 1.5},
                                              {"last", anchors + "sh001_last.jpg", 2.9}}));
  const Shot& sh2 = ShotByID(d, "sh002");
  EXPECT_EQ(sh2.TextOverlay, "BLUE");
  EXPECT_EQ(sh2.Camera, (Camera{"固定", "", ""}));
  // The outline's shot_text replaces the 蓝色画面 of the vision reply.
  EXPECT_EQ(sh2.Action, (Action{"", "画面转为蓝色"}));
  // The segment starts at 1.9, before this shot begins at 3, so its offset is 0 and not -1.1.
  EXPECT_EQ(sh2.Dialogues, (std::vector<Dialogue>{{"narrator", 0, "", "跨过第一个切点"}}));
  const Shot& sh3 = ShotByID(d, "sh003");
  // A plain reply fills only the description, so there is no camera to record.
  EXPECT_FALSE(sh3.Camera);
  EXPECT_EQ(sh3.Action, (Action{"", "绿色画面，没有人物。"}));
  // 6.5 - 6 = 0.5. The speaker is empty because "Host" is not the stored form of the id.
  EXPECT_EQ(sh3.Dialogues, (std::vector<Dialogue>{{"", 0.5, "", "再见"}}));

  // The run is over but not saved, so the earlier still is the only one in place.
  EXPECT_THAT(Stills(m.folder), ElementsAre(std::pair("sh009_first.jpg", std::hash<std::string>{}("old"))));
  ExpectSavesAndReadsBack(*doc, m.folder);
  // The stills are real JPEG files, and nothing else is left beside them.
  std::vector<std::string> names;
  for (const auto& [name, hash] : Stills(m.folder)) {
    names.push_back(name);
    // FF D8 opens every JPEG file, so an empty or half-made still would not pass.
    EXPECT_TRUE(ReadFile(AnchorsDir(m.folder, kHash) + "/" + name).value_or("").starts_with("\xFF\xD8")) << name;
  }
  EXPECT_THAT(names, ElementsAre("sh001_first.jpg", "sh001_last.jpg", "sh001_reference.jpg",
                                 "sh002_first.jpg", "sh002_last.jpg", "sh002_reference.jpg",
                                 "sh003_first.jpg", "sh003_last.jpg", "sh003_reference.jpg"));
  // `doc` is still alive here, so the stage must have gone in Save itself and not in the
  // destructor. The old sh009 still went with it.
  EXPECT_THAT(SourcesEntries(m.folder), ElementsAre(std::string(kHash) + ".vsx", std::string(kHash) + "_anchors"));
}

TEST(DescribeVideoTest, ErrorRepliesAndUnreadableJSONDegradeTheDocument) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  // One service for everything: without a text client the outline and the
  // analysis go to the vision client.
  ScriptedChat chat({.vision =
                         {
                             ServerError(), ServerError(), ServerError(),                     // sh001: nothing
                             Answer(R"({"subject":"蓝"} {"subject":"绿"})"),                  // two objects
                             Answer(R"({"subject":"蓝色画面","action":"静)"),                  // truncated
                             Answer("蓝色。"),                                                 // plain
                             Answer(R"({"subject":"绿色画面","elements":["绿色","纯色"]})"),   // wrong type
                             Answer(R"({"Subject":"绿色画面","Shot_Size":"全景"})"),
                         },
                     .outline = {Answer(R"({"title": "半截)")},
                     .analysis = {ServerError()}});
  testsupport::LineLog log;
  Deps deps{.Media = media::New(),
            .VLM = chat.Client(),
            .Framework = config::ResolveFramework("builtin-general", {}),
            .Logf = log.Sink()};
  Result<Described> doc = DescribeVideo(m.folder, m.video, kSegments, deps, {});
  ASSERT_TRUE(doc) << doc.error().message();

  // sh001 and sh002 use up all three requests each. sh003 needs two: a list where `elements`
  // should be a string makes the whole first reply unreadable, while the retry is accepted
  // although its keys are capitalised.
  EXPECT_THAT(chat.Kinds(), ElementsAre(Kind::kShot, Kind::kShot, Kind::kPlain, Kind::kShot, Kind::kShot,
                                        Kind::kPlain, Kind::kShot, Kind::kShot, Kind::kOutline,
                                        Kind::kAnalysis));
  const std::string http500 = R"(vlm: HTTP 500: {"error":"overloaded"})";
  EXPECT_THAT(log.Lines(), ElementsAre("  🎬 三色.mp4: 3 个镜头（2 个切换点）",
                                       "  ⚠️  视觉描述请求失败（第 1 次）: " + http500,
                                       "  ⚠️  视觉描述请求失败（第 2 次）: " + http500,
                                       "  ⚠️  画面描述重试失败: " + http500,
                                       "  ⚠️  视觉描述 JSON 解析失败（第 1 次），重试",
                                       "  ⚠️  视觉描述 JSON 解析失败（第 2 次），重试",
                                       "  ⚠️  视觉描述 JSON 解析失败（第 1 次），重试",
                                       "  ⚠️  汇总结果解析失败（人物/场景/风格信息将留空）",
                                       "  ⚠️  分析框架《通用内容拆解》执行失败（源文件将不含分析节）: " + http500));
  // The shot after one that nobody described is told of no previous shot.
  EXPECT_THAT(chat.Requests()[3].text, StartsWith("（该镜头覆盖 3.0–6.0 秒）\n"));
  EXPECT_THAT(chat.Requests()[6].text, StartsWith("（该镜头覆盖 6.0–9.0 秒；前一镜头：蓝色。）\n"));

  const Doc& d = doc->doc;
  // An unreadable outline is replaced by an empty one, which leaves the file name as title and a
  // single scene for all shots.
  EXPECT_EQ(d.Title, "三色");
  EXPECT_EQ(d.Meta, Meta{});
  EXPECT_FALSE(d.Assets);
  EXPECT_FALSE(d.Style);
  EXPECT_FALSE(d.Analysis);
  ASSERT_EQ(d.Timeline.Scenes.size(), 1u);
  EXPECT_EQ(d.Timeline.Scenes[0].ID, "sc_more");
  EXPECT_EQ(d.Timeline.Scenes[0].Title, "未分组");
  const Shot& sh1 = ShotByID(d, "sh001");
  EXPECT_FALSE(sh1.Camera);
  EXPECT_FALSE(sh1.Action);
  // Stills and dialogue do not depend on the models, so a shot nobody described keeps both.
  EXPECT_EQ(sh1.Anchors.size(), 3u);
  EXPECT_EQ(sh1.Dialogues.size(), 1u);
  EXPECT_EQ(ShotByID(d, "sh002").Action, (Action{"", "蓝色。"}));
  // One of the two camera members is enough to record a Camera; the movement stays empty.
  EXPECT_EQ(ShotByID(d, "sh003").Camera, (Camera{"", "全景", ""}));
  EXPECT_EQ(ShotByID(d, "sh003").Action, (Action{"", "绿色画面"}));
  ExpectSavesAndReadsBack(*doc, m.folder);
}

TEST(DescribeVideoTest, ARunInWhichEveryModelRequestFailsIsAFailure) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  ScriptedChat chat({});  // every request answered with a server error
  Deps deps{.Media = media::New(), .VLM = chat.Client(), .Framework = config::ResolveFramework("builtin-game", {})};
  // Error replies are not silence, so the limit of three silent shots does not end this run. It
  // goes through the outline and the analysis, and only then does the tally of zero answers turn
  // it into a failure that carries the last error.
  Result<Described> doc = DescribeVideo(m.folder, m.video, kSegments, deps, {});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            R"(vsx: 所有模型请求均失败，未生成源文件: vlm: HTTP 500: {"error":"overloaded"})");
  // Error replies are answers: every shot was still tried three times.
  EXPECT_EQ(chat.Kinds().size(), 3u * 3 + 2);
}

// The saved document keeps the stills it names through a later run that
// fails and one whose save fails; neither leaves its stage behind. The later runs read another video under the same id, whose
// stills would differ.
TEST(DescribeVideoTest, OnlyASavedRunReplacesTheStills) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  // Five vision replies and two outlines cover the two runs that use this service: three shots in
  // the first, two in the blocked one. The failing run between them has a service of its own and
  // takes none.
  ScriptedChat chat({.vision = std::vector<CannedReply>(5, Answer(R"({"subject":"纯色"})")),
                     .outline = {Answer("{}"), Answer("{}")}});
  Deps deps{.Media = media::New(), .VLM = chat.Client()};
  Result<Described> first = DescribeVideo(m.folder, m.video, {}, deps, {});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->Save());
  const auto saved = Stills(m.folder);
  // Three shots with three stills each.
  ASSERT_EQ(saved.size(), 9u);
  const std::vector<std::string> entries = {std::string(kHash) + ".vsx", std::string(kHash) + "_anchors"};

  db::Video other = m.video;
  // Only the path changes; the id, the name and the 9 s duration stay those of the first row.
  other.Filepath = ColourVideo(dir, {{"white", 4}, {"black", 4}}).video.Filepath;
  {
    // An empty script answers every request with a server error, so the run gets as far as taking
    // its own stills before it fails.
    ScriptedChat down({});
    Deps failing{.Media = media::New(), .VLM = down.Client()};
    Result<Described> failed = DescribeVideo(m.folder, other, {}, failing, {});
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), StartsWith("vsx: 所有模型请求均失败"));
    // The comparison includes a hash of each file, so stills swapped under the same names would be
    // noticed.
    EXPECT_EQ(Stills(m.folder), saved);
    EXPECT_EQ(SourcesEntries(m.folder), entries);
  }
  // A directory in the document's place makes the write fail.
  {
    Result<Described> blocked = DescribeVideo(m.folder, other, {}, deps, {});
    ASSERT_TRUE(blocked) << blocked.error().message();
    ASSERT_TRUE(RemoveAll(VSXPath(m.folder, kHash)));
    ASSERT_TRUE(MakeDirs(VSXPath(m.folder, kHash) + "/x"));
    // When the write fails, Save has already exchanged the two sets of stills and must exchange
    // them back; the check on Stills below depends on that second exchange.
    Result<std::string> written = blocked->Save();
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error().message(), StartsWith("vsx: 写入 "));
    EXPECT_EQ(Stills(m.folder), saved);
  }
  // Checked outside the block because the unsaved stage goes only when `blocked` is destroyed. The
  // listing compares names alone, so the directory now in the document's place still matches.
  EXPECT_EQ(SourcesEntries(m.folder), entries);
}

TEST(DescribeVideoTest, AServiceThatNeverAnswersAbortsAfterThreeSilentShots) {
  testsupport::TempDir dir;
  // Four shots, one more than the limit, so that stopping early can be told from simply running
  // out of shots.
  Material m = ColourVideo(dir, {{"red", 2}, {"blue", 2}, {"green", 2}, {"white", 2}});
  // Twelve hanging replies would last for all four shots. With fewer, a run that went on too long
  // would meet a server error, which ends the silence.
  ScriptedChat chat({.vision = std::vector<CannedReply>(12, Hang()), .outline = {Answer("{}")}});
  // Each silent request lasts the whole time-out, so nine of them take about 4.5 s before scaling;
  // a longer one would slow the test accordingly.
  Deps deps{.Media = media::New(), .VLM = chat.Client(500ms)};
  Result<Described> doc = DescribeVideo(m.folder, m.video, {}, deps, {});
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), StartsWith("vsx: 画面理解服务连续 3 个镜头无响应，已中止: vlm: 请求失败: "));
  // The last request's error is wrapped, not just quoted, so callers can still recognise a
  // time-out.
  EXPECT_TRUE(Is(doc.error(), ErrDeadlineExceeded));
  // Three calls for each of three shots; the fourth shot and the outline
  // were never asked for.
  EXPECT_EQ(chat.Kinds().size(), 9u);
}

TEST(DescribeVideoTest, AnErrorReplyBreaksARunOfSilentShots) {
  testsupport::TempDir dir;
  Material m = ColourVideo(dir, {{"red", 2}, {"blue", 2}, {"green", 2}, {"white", 2}});
  // The count of silent shots goes 1, 0, 1, 2 and never reaches 3. One error reply among the three
  // requests of sh002 is enough to reset it.
  std::vector<CannedReply> vision = {Hang(), Hang(), Hang(),                      // sh001: silent
                                     Hang(), ServerError(), Hang(),               // sh002: one answer
                                     Hang(), Hang(), Hang(), Hang(), Hang(), Hang()};  // sh003, sh004: silent
  ScriptedChat chat({.vision = vision, .outline = {Answer(R"({"title":"四色"})")}});
  Deps deps{.Media = media::New(), .VLM = chat.Client(500ms)};
  Result<Described> doc = DescribeVideo(m.folder, m.video, {}, deps, {});
  // The outline is the only request answered, and that single answer keeps the run from failing as
  // one in which every request failed.
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->doc.Title, "四色");
  // Without a Framework there is no analysis request: twelve for the shots and one for the
  // outline.
  EXPECT_EQ(chat.Kinds().size(), 4u * 3 + 1);
  ExpectSavesAndReadsBack(*doc, m.folder);
}

TEST(DescribeVideoTest, AnUnreachableServiceAbortsAfterThreeSilentShots) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  std::string url;
  {
    // The service exists only to obtain a URL. It is gone at the end of the block, so later
    // connections find nobody there and fail without waiting for a time-out.
    FakeService gone([](const RecordedRequest&) { return CannedReply{}; });
    url = gone.url();
  }
  Deps deps{.Media = media::New(), .VLM = vlm::New(url, "", "m", "")};
  // With exactly three shots the limit is reached on the last one, before the outline is asked
  // for.
  Result<Described> doc = DescribeVideo(m.folder, m.video, {}, deps, {});
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), StartsWith("vsx: 画面理解服务连续 3 个镜头无响应，已中止: vlm: 请求失败: "));
}

TEST(DescribeVideoTest, AnEightSecondVideoWithoutCutsIsOneShotWithThreeStills) {
  testsupport::TempDir dir;
  Material m = ColourVideo(dir, {{"navy", 8}});
  // An empty object is a readable outline that says nothing, so no warning is due and the shot
  // goes to the scene for leftovers.
  ScriptedChat chat({.vision = {Answer(R"({"subject":"深蓝色画面"})")}, .outline = {Answer("{}")}});
  Deps deps{.Media = media::New(), .VLM = chat.Client()};
  Result<Described> doc = DescribeVideo(m.folder, m.video, {}, deps, {});
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_EQ(doc->doc.Timeline.Scenes.size(), 1u);
  ASSERT_EQ(doc->doc.Timeline.Scenes[0].Shots.size(), 1u);
  const Shot& s = doc->doc.Timeline.Scenes[0].Shots[0];
  EXPECT_EQ(s.ID, "sh001");
  EXPECT_EQ(s.Duration, 8);
  // Start 0, middle 8 / 2 = 4 and 8 - 0.1 = 7.9.
  EXPECT_THAT(s.Anchors, ElementsAre(Field(&Anchor::At, 0), Field(&Anchor::At, 4), Field(&Anchor::At, 7.9)));
  // Write gives the text without touching the disk, so the object stays unsaved and its stage goes
  // with it.
  Result<std::string> text = doc->doc.Write();
  ASSERT_TRUE(text);
  // Whole numbers are written without decimals.
  EXPECT_THAT(*text, HasSubstr(R"(<shot id="sh001" start="0" duration="8">)"));
  EXPECT_THAT(*text, HasSubstr(std::string(R"(<anchor role="first" href=")") + kHash +
                               R"(_anchors/sh001_first.jpg"></anchor>)"));
}

TEST(DescribeVideoTest, RefusesBeforeRunningFFmpeg) {
  testsupport::TempDir dir;
  // Records whether it was run, which the check after the loop relies on.
  testsupport::FakeProgram ffmpeg(dir, "ffmpeg");
  const media::Media fake{.FFmpeg = ffmpeg.path()};
  const vlm::Client client = vlm::New("http://127.0.0.1:9/v1", "", "m", "");
  db::Video video;
  video.ID = kHash;
  video.Filepath = "/media/a.mp4";
  video.Filename = "a.mp4";
  video.Duration = 8;
  video.Status = "done";
  struct Case {
    std::string name;
    Deps deps;
    std::string status;
    std::string id;
    std::string want;
    std::string folder = "";  // the test's own when empty
  };
  // Each case breaks one precondition and meets those checked before it, so the message tells
  // which check refused. In the second, an LLM is set but no VLM: llm() falls back from LLM to
  // VLM, never the other way round.
  const Case cases[] = {
      {"no media", Deps{.VLM = client}, "done", kHash, "vsx: 缺少 media 依赖"},
      {"no vision client", Deps{.Media = fake, .LLM = client}, "done", kHash,
       "vsx: 未配置画面理解服务（TAVIK_VLM_BASE_URL/TAVIK_VLM_MODEL）"},
      {"not indexed", Deps{.Media = fake, .VLM = client}, "analyzing", kHash,
       "vsx: 视频 a.mp4 尚未完成索引（当前状态 analyzing）"},
      {"done in capitals", Deps{.Media = fake, .VLM = client}, "Done", kHash,
       "vsx: 视频 a.mp4 尚未完成索引（当前状态 Done）"},
      {"an id that could leave the sources directory", Deps{.Media = fake, .VLM = client}, "done",
       "../../../etc", "vsx: video ID 必须是完整文件内容哈希（64 位小写十六进制）"},
      // Stills go below the folder, and the media tools write only to
      // absolute paths: every still would fail, silently.
      {"a relative folder", Deps{.Media = fake, .VLM = client}, "done", kHash,
       "vsx: 目录必须是绝对路径: videos/new", "videos/new"},
      {"an empty folder", Deps{.Media = fake, .VLM = client}, "done", kHash, "vsx: 目录必须是绝对路径: ", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Video v = video;
    v.Status = c.status;
    v.ID = c.id;
    // An empty `folder` already selects the test's own directory, so "." is the mark for passing
    // an empty one.
    const std::string folder = c.folder.empty() ? dir.path() : c.folder == "." ? "" : c.folder;
    Result<Described> doc = DescribeVideo(folder, v, {}, c.deps, {});
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.want);
  }
  EXPECT_FALSE(ffmpeg.Args()) << "ffmpeg ran";
  // The refusals come before MakeStillsStage, so not even the sources directory is made. The
  // relative folder is looked for in the working directory, where it would have appeared.
  EXPECT_FALSE(std::filesystem::exists(SourcesDir(dir.path())));
  EXPECT_FALSE(std::filesystem::exists("videos/new"));
}

TEST(DescribeVideoTest, SceneDetectionAndDurationFailuresComeBackBeforeAnyModelCall) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  // No replies are needed: a model call would be recorded all the same and show up in Kinds.
  ScriptedChat chat({});
  Deps deps{.Media = media::New(), .VLM = chat.Client()};

  db::Video missing = m.video;
  missing.Filepath = dir.Join("missing.mp4");
  Result<Described> doc = DescribeVideo(m.folder, missing, {}, deps, {});
  ASSERT_FALSE(doc);
  EXPECT_THAT(doc.error().message(), StartsWith("vsx: 镜头检测: 镜头检测失败 " + missing.Filepath));

  db::Video zero = m.video;
  // Scene detection succeeds on this readable file; the zero duration then leaves BuildShots
  // without a single span.
  zero.Duration = 0;
  doc = DescribeVideo(m.folder, zero, {}, deps, {});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "vsx: 视频时长非法（0）");
  EXPECT_THAT(chat.Kinds(), IsEmpty());
  // The stage is made only after both checks, so neither failure leaves a directory behind.
  EXPECT_FALSE(std::filesystem::exists(AnchorsDir(m.folder, kHash)));
}

TEST(DescribeVideoTest, CancellingStopsAtTheNextShot) {
  testsupport::TempDir dir;
  Material m = ThreeColours(dir);
  // Declared before the service, whose handler refers to it, so it outlives every request.
  CancelSource cancel;
  FakeService svc([&cancel](const RecordedRequest&) {
    // Cancelling from inside the handler makes it happen while the client waits for its first
    // reply; the hang that follows makes sure no answer gets in first.
    cancel.Cancel();
    return Hang();
  });
  Deps deps{.Media = media::New(), .VLM = vlm::New(svc.url(), "", "m", "")};
  Result<Described> doc = DescribeVideo(m.folder, m.video, kSegments, deps, cancel.context());
  ASSERT_FALSE(doc);
  EXPECT_TRUE(Is(doc.error(), ErrCanceled)) << doc.error().message();
  // On a cancelled context DescribeShot returns without its second attempt or the plain request,
  // and the check at the top of the loop ends the run before another shot starts.
  EXPECT_EQ(svc.requests().size(), 1u);
}

}  // namespace
}  // namespace tavik::vsx
