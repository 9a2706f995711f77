/*
 * Tests the way from a search match to the JSON a client gets: building a hit from a matched
 * vector, checking requested field names, shaping hits into records, and reading a video's VSX
 * text. Apart from the field name check, each test fills a temporary SearchFolder and works on its
 * catalogue. Tests that need source states also attach the folder to a server and hand the
 * resolved sources to ShapeHits. The two table-driven tests build a new folder for each row, so
 * rows share no state. Messages and JSON are compared whole, so a changed word or member order
 * fails here.
 */
#include "server/search/search_hits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/json/record.h"
#include "server/search_test_support.h"
#include "tests/support/time_limits.h"

namespace tavik::server {
namespace {

using testing::Must;
using testing::SearchFolder;

std::string Marshal(const ShapedHits& h) { return Must(json::Marshal(h)); }

// Score and GridImage keep their defaults, so a test that leaves them unset gets a record without
// those two members.
db::Hit CatalogueHit(std::string folder, std::string video, std::string type, int64_t id) {
  db::Hit h;
  h.Folder = std::move(folder);
  h.VideoID = std::move(video);
  h.Filename = "1.mp4";
  h.Filepath = h.Folder + "/1.mp4";
  h.Type = std::move(type);
  h.ID = id;
  h.Start = 12;
  h.End = 15.5;
  h.Text = "白板上的预算";
  return h;
}

// The record members in their order, the three optional ones left out when
// empty (score 0 included), projections writing every requested member.
TEST(SearchHitsTest, RecordsAndProjectionsAsGoldenJSON) {
  SearchFolder f;
  const std::string v1 = f.AddVideo(1);
  const std::string v2 = f.AddVideo(2);
  // The stored path is relative to the folder's .tavik directory, which is why the file is written
  // under it below.
  f.AddSource(v1, "done", "sources/" + v1 + ".vsx");
  Must(MakeDirs(f.Path() + "/.tavik/sources"));
  Must(WriteFile(f.Path() + "/.tavik/sources/" + v1 + ".vsx", "<vsx version=\"1\"/>\n"));
  // This source has a path but no file behind it and is still running, so its vsx projection must
  // be "" and not an error.
  f.AddSource(v2, "running", "sources/" + v2 + ".vsx");
  f.Done();
  testing::EngineCalls calls;
  auto s = testing::SearchServer({}, calls);
  ASSERT_FALSE(s->GetFolders().Attach(f.Path()).error);
  auto sources = Must(s->GetFolders().For({f.Path()}));

  db::Hit full = CatalogueHit(f.Path(), v1, "grid", 7);
  full.Score = 0.5;
  full.GridImage = "frames/" + v1 + "/7.jpg";
  db::Hit bare = CatalogueHit(f.Path(), v2, "segment", 3);
  bare.Text = "";
  const std::vector<db::Hit> hits = {full, bare};

  const std::string F = f.Path();
  // An empty field list gives the default record, which never holds vsx; that text has to be asked
  // for by name.
  EXPECT_EQ(Marshal(Must(ShapeHits(hits, sources, {}))),
            R"([{"folder":")" + F + R"(","video_id":")" + v1 + R"(","filename":"1.mp4","filepath":")" + F +
                R"(/1.mp4","type":"grid","id":7,"start_sec":12,"end_sec":15.5,"text":"白板上的预算","score":0.5,)"
                R"("grid_image":"frames/)" + v1 + R"(/7.jpg","source":"done"},)"
                R"({"folder":")" + F + R"(","video_id":")" + v2 + R"(","filename":"1.mp4","filepath":")" + F +
                R"(/1.mp4","type":"segment","id":3,"start_sec":12,"end_sec":15.5,"text":"","source":"running"}])");

  // vsx is asked for twice. It is written once, at its first place, and the other members follow
  // the order of the request, not that of the record.
  const std::vector<std::string> fields = {"vsx", "score", "video_id", "grid_image", "vsx", "text", "source"};
  EXPECT_EQ(Marshal(Must(ShapeHits(hits, sources, fields))),
            R"([{"vsx":"<vsx version=\"1\"/>\n","score":0.5,"video_id":")" + v1 + R"(","grid_image":"frames/)" + v1 +
                R"(/7.jpg","text":"白板上的预算","source":"done"},)"
                R"({"vsx":"","score":0,"video_id":")" + v2 + R"(","grid_image":"","text":"","source":"running"}])");
  s->Close();
}

// The call has no hits and no sources, so the names are checked even when there is nothing to
// shape. "Score" is unknown too, as names are case-sensitive, but the message quotes the first bad
// name, "title".
TEST(SearchHitsTest, UnknownFieldQuotesItAndListsTheThirteenNames) {
  const std::vector<std::string> fields = {"video_id", "title", "Score"};
  Result<ShapedHits> r = ShapeHits({}, {}, fields);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "未知字段 \"title\"；可选：folder, video_id, filename, filepath, type, id, start_sec, end_sec, "
            "text, score, grid_image, source, vsx");
  // The caller's own list and order.
  const std::vector<std::string_view> allowed = {"b", "a"};
  // "a" passes and the second name fails; its quote character must come out escaped in the
  // message.
  const std::vector<std::string> odd = {"a", "c\"d"};
  EXPECT_EQ(ValidateFields(odd, allowed).error().message(), R"(未知字段 "c\"d"；可选：b, a)");
  EXPECT_TRUE(ValidateFields({}, allowed).has_value());
}

// Source states are looked up by folder and video: the same video in two
// folders has the state of its own folder only.
TEST(SearchHitsTest, SourceStatesAreKeyedByFolderAndVideo) {
  SearchFolder a, b;
  // Video 1 is added to both folders and the one id is used for both, so the folder is all that
  // tells the two hits apart.
  const std::string v = a.AddVideo(1);
  b.AddVideo(1);
  a.AddSource(v, "failed", "");
  a.Done();
  b.Done();
  testing::EngineCalls calls;
  auto s = testing::SearchServer({}, calls);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  auto sources = Must(s->GetFolders().For({a.Path(), b.Path()}));
  // The hit of folder b comes first, so record 0 must have no state and record 1 must have
  // "failed". A lookup by video alone would give both the same state.
  auto shaped = Must(ShapeHits({CatalogueHit(b.Path(), v, "shot", 1), CatalogueHit(a.Path(), v, "shot", 1)},
                               sources, {}));
  ASSERT_EQ(shaped.records.size(), 2u);
  EXPECT_EQ(shaped.records[0].Source, "");
  EXPECT_EQ(shaped.records[1].Source, "failed");
  s->Close();
}

// One row of the table: a vector kind and a catalogue item, with either the text or the error that
// BuildSemanticHit must give for them.
struct BuildCase {
  std::string name;
  std::string kind;
  // Which row the match names: "shot", "described", "segment", "zero",
  // "filler", "single", "punct", "missing".
  std::string item;
  std::string want_text;  // "" with want_error set
  std::string want_error;
};

class SemanticHitTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(SemanticHitTest, FillsTextByKind) {
  const BuildCase& c = GetParam();
  SearchFolder f;
  const std::string v = f.AddVideo(1);
  // The first shot has no description, so its hits need a placeholder; its times, 12 and 15.5,
  // appear in the audio one. The second shot is described, and that text is used instead.
  auto shots = f.AddShots(v, {{0, "", 12, 15.5, "frames/x/1.jpg", ""}, {0, "", 20, 24, "frames/x/2.jpg", "掌声"}});
  // One segment worth finding, then three that must be refused: filler sounds, a single character,
  // and punctuation alone.
  auto segs = f.AddSegments(v, {{0, "", 1, 2, "开会讨论预算"}, {0, "", 3, 4, "嗯嗯啊"}, {0, "", 5, 6, "好"},
                                {0, "", 7, 8, "。。！"}});
  // Rows name items by key because the ids exist only once the rows are added. 999 is an id that
  // was not handed out, and at() throws on a misspelled key.
  const std::map<std::string, int64_t> items = {{"shot", shots[0]},  {"described", shots[1]},
                                                {"segment", segs[0]}, {"filler", segs[1]},
                                                {"single", segs[2]}, {"punct", segs[3]},
                                                {"missing", 999}};
  const int64_t id = items.at(c.item);
  // "%d" in a case's text stands for the item id.
  auto expand = [id](const std::string& text) { return strings::ReplaceAll(text, "%d", std::to_string(id)); };
  const VideoTable videos = VideoMap(f.Catalogue());
  Result<db::Hit> h = BuildSemanticHit(f.Catalogue(), f.Path(), c.kind, id, v, videos, 0.7);
  if (!c.want_error.empty()) {
    // The streamed text is evaluated only when the assertion fails, that is when a hit exists, so
    // reading h here is sound.
    ASSERT_FALSE(h.has_value()) << h->Text;
    EXPECT_EQ(h.error().message(), expand(c.want_error));
    return;
  }
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->Text, expand(c.want_text));
  EXPECT_EQ(h->Type, c.kind);
  EXPECT_EQ(h->ID, id);
  EXPECT_EQ(h->Folder, f.Path());
  EXPECT_EQ(h->Filepath, f.Path() + "/1.mp4");
  EXPECT_EQ(h->Score, 0.7);
  // Grid, shot and audio hits all come from a shot and carry its picture; a segment has none.
  EXPECT_EQ(h->GridImage.empty(), c.kind == "segment");
}

// The same undescribed shot gives a different placeholder for each of its three kinds. The name of
// a row becomes part of the test name, so it must be unique and made of ASCII letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SemanticHitTest,
    ::testing::Values(BuildCase{"GridWithoutDescription", "grid", "shot", "[画面分镜 #%d]", ""},
                      BuildCase{"GridDescribed", "grid", "described", "掌声", ""},
                      BuildCase{"ShotWithoutDescription", "shot", "shot", "[shot #%d]", ""},
                      BuildCase{"AudioWithoutDescription", "audio", "shot", "[音频/音效 12.0s-15.5s]", ""},
                      BuildCase{"AudioDescribed", "audio", "described", "[音频/音效] 掌声", ""},
                      BuildCase{"Segment", "segment", "segment", "开会讨论预算", ""},
                      BuildCase{"FillerSegment", "segment", "filler", "", "片段无检索意义"},
                      BuildCase{"SingleCharacterSegment", "segment", "single", "", "片段无检索意义"},
                      BuildCase{"PunctuationSegment", "segment", "punct", "", "片段无检索意义"},
                      BuildCase{"ShotGone", "grid", "missing", "", "db: 未找到"},
                      BuildCase{"SegmentGone", "segment", "missing", "", "db: 未找到"},
                      BuildCase{"FrameKind", "frame", "shot", "", "未知向量类型 \"frame\""}),
    [](const auto& info) { return info.param.name; });

// The shot has no description. BuildSemanticHit would put a placeholder in Text, but a visual hit
// leaves it empty.
TEST(SearchHitsTest, VisualHitsAreGridsWithoutPlaceholder) {
  SearchFolder f;
  const std::string v = f.AddVideo(1);
  auto shots = f.AddShots(v, {{0, "", 12, 15.5, "frames/x/1.jpg", ""}});
  const VideoTable videos = VideoMap(f.Catalogue());
  auto h = Must(BuildVisualHit(f.Catalogue(), f.Path(), "grid", shots[0], v, videos, 0.25));
  EXPECT_EQ(h.Text, "");
  EXPECT_EQ(h.GridImage, "frames/x/1.jpg");
  EXPECT_EQ(h.Start, 12);
  EXPECT_EQ(h.End, 15.5);
  // "shot" is a valid kind for BuildSemanticHit but not here, where it fails although the shot
  // exists.
  EXPECT_EQ(BuildVisualHit(f.Catalogue(), f.Path(), "shot", shots[0], v, videos, 0.25).error().message(),
            "未知视觉向量类型 \"shot\"");
  // A video removed after its vectors were written.
  const VideoTable without_it;
  // The catalogue still holds the video and the shot; the video table passed in decides, and an
  // empty one makes both builders fail.
  EXPECT_EQ(BuildVisualHit(f.Catalogue(), f.Path(), "grid", shots[0], v, without_it, 0.25).error().message(),
            "video 不存在");
  EXPECT_EQ(BuildSemanticHit(f.Catalogue(), f.Path(), "grid", shots[0], v, without_it, 0.25).error().message(),
            "video 不存在");
}

struct VsxCase {
  std::string name;
  std::string status;
  // The stored path, with "<id>" for the video id; the test makes what the
  // case names there.
  std::string stored;
  std::string plant;  // "file", "outside", "link-out", "fifo", "dir", ""
  // True when "<vsx/>" must come back; otherwise the result must be the empty string.
  bool want_text;
};

class VsxTextTest : public ::testing::TestWithParam<VsxCase> {};

// The stored path comes from a file in the watched folder: only a regular
// file inside the data directory is ever read.
TEST_P(VsxTextTest, ReadsOnlyFinishedRegularFilesInsideTheDataDir) {
  const VsxCase& c = GetParam();
  SearchFolder f;
  testsupport::TempDir elsewhere;
  const std::string v = f.AddVideo(1);
  // A readable file outside the data directory. Its content would show up in the result if one of
  // the paths leading to it were followed.
  const std::string secret = elsewhere.Join("id_rsa");
  Must(WriteFile(secret, "PRIVATE KEY"));
  std::string stored = c.stored;
  if (auto at = stored.find("<id>"); at != std::string::npos) stored.replace(at, 4, v);
  // In the "DotDotOut" row the placeholder directly follows "..", so the path relies on the
  // temporary directory starting with a slash. Surplus ".." steps at the root stay at the root.
  stored = strings::ReplaceAll(stored, "<elsewhere>", elsewhere.path());
  const std::string data_dir = f.Path() + "/.tavik";
  const std::string target = path::Join(data_dir, stored);
  Must(MakeDirs(data_dir + "/sources"));
  if (c.plant == "file") Must(WriteFile(target, "<vsx/>"));
  if (c.plant == "link-out") {
    ASSERT_EQ(::symlink(secret.c_str(), target.c_str()), 0);
  }
  if (c.plant == "fifo") {
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would wait
    // without end.
    ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0);
  }
  if (c.plant == "dir") Must(MakeDirs(target));
  f.AddSource(v, c.status, stored);

  const auto start = std::chrono::steady_clock::now();
  // The result is a plain string with no error, so a refused path, a missing file and an
  // unfinished source all look alike: "".
  const std::string text = VSXTextFor(f.Catalogue(), f.Path(), v);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(std::chrono::seconds(5)));
  EXPECT_EQ(text, c.want_text ? "<vsx/>" : "");
}

// "Running" differs from "Finished" in its status alone: the file is there, and the status holds
// the text back.
INSTANTIATE_TEST_SUITE_P(
    Paths, VsxTextTest,
    ::testing::Values(VsxCase{"Finished", "done", "sources/<id>.vsx", "file", true},
                      VsxCase{"Running", "running", "sources/<id>.vsx", "file", false},
                      VsxCase{"NoPath", "done", "", "", false},
                      VsxCase{"Missing", "done", "sources/<id>.vsx", "", false},
                      VsxCase{"DotDotOut", "done", "../../../../../../..<elsewhere>/id_rsa", "", false},
                      VsxCase{"AbsolutePath", "done", "<elsewhere>/id_rsa", "", false},
                      VsxCase{"LinkOut", "done", "sources/<id>.vsx", "link-out", false},
                      VsxCase{"NamedPipe", "done", "sources/<id>.vsx", "fifo", false},
                      VsxCase{"Directory", "done", "sources/<id>.vsx", "dir", false}),
    [](const auto& info) { return info.param.name; });

// Here the video has no source row at all, unlike the "NoPath" case, whose row has an empty path.
TEST(SearchHitsTest, VsxTextOfAVideoWithoutSourceIsEmpty) {
  SearchFolder f;
  const std::string v = f.AddVideo(1);
  EXPECT_EQ(VSXTextFor(f.Catalogue(), f.Path(), v), "");
}

}  // namespace
}  // namespace tavik::server
