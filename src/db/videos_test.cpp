/*
 * Exercises recording, linking, removing and listing videos against a SQLite database in a
 * temporary directory. A video may be reached by several paths, one of which represents it in the
 * listing; when the last path goes, the video and all content hanging off it go as well. The tests
 * write through the handle under test and open a second connection to plant content, install a
 * trigger or count the rows that are left. Every test starts with its own database, but the steps
 * inside a test build on one another, so their order matters.
 */
#include <gtest/gtest.h>

#include "base/simulated_clock.h"
#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using namespace std::chrono_literals;
using testing::At;
using testing::ID;
using testing::Must;
using testing::QueryInt;
using testing::QueryText;
using testing::TempDir;

class VideosTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(file())); }
  std::string file() const { return IndexDBPath(dir_.path()); }

  // Rows of every kind that hang off a video, written from outside the
  // handle: transcript, shot, vectors, a frame and a source-file state.
  void AddContent(const std::string& id) {
    // The connection lasts for this call only. The words "there" and "kite" are what ContentOf
    // searches for in the full-text tables, so the texts here and the queries there must change
    // together.
    auto raw = testing::Raw(file());
    Must(raw.Exec(Sprintf(
        "INSERT INTO segments (video_id, start, \"end\", text) VALUES ('%s', 0, 1, 'hello there');"
        "INSERT INTO shots (video_id, start, \"end\", grid_image, description) VALUES ('%s', 0, 5, 'g.jpg', 'a red kite');"
        "INSERT INTO embeddings (kind, item_id, video_id, model, dim, vec) VALUES ('segment', 1, '%s', 'm', 1, x'00000000');"
        "INSERT INTO frames (video_id, seq, ts) VALUES ('%s', 0, 0);"
        "INSERT INTO sources (video_id, status) VALUES ('%s', 'done');",
        id, id, id, id, id)));
  }
  // How many rows of each kind belong to `id`, the full-text entries included.
  std::string ContentOf(const std::string& id) {
    // The first six counts are limited to the id, but the full-text count covers the whole
    // database. It therefore speaks for one video only while no other has matching text. One
    // AddContent gives fts=2: one segment and one shot.
    auto raw = testing::Raw(file());
    const std::string q = "'" + id + "'";
    return Sprintf(
        "paths=%d segments=%d shots=%d vectors=%d frames=%d sources=%d fts=%d",
        QueryInt(raw, "SELECT count(*) FROM video_paths WHERE video_id = " + q),
        QueryInt(raw, "SELECT count(*) FROM segments WHERE video_id = " + q),
        QueryInt(raw, "SELECT count(*) FROM shots WHERE video_id = " + q),
        QueryInt(raw, "SELECT count(*) FROM embeddings WHERE video_id = " + q),
        QueryInt(raw, "SELECT count(*) FROM frames WHERE video_id = " + q),
        QueryInt(raw, "SELECT count(*) FROM sources WHERE video_id = " + q),
        QueryInt(raw, "SELECT (SELECT count(*) FROM segments_fts WHERE segments_fts MATCH 'there') + "
                      "(SELECT count(*) FROM shots_fts WHERE shots_fts MATCH 'kite')"));
  }

  // Declared before db_, so that the database handle is destroyed first and the directory object
  // after it.
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(VideosTest, LinkedPathsShareOneVideoUntilTheLastGoes) {
  const std::string a = ID(0xa);
  Must(db_->UpsertVideo(At(a, "/v/p1.mp4", 100, 1000)));
  // p0 sorts before p1 but is linked later, so the checks below can tell "first recorded" from
  // "smallest" as the rule for the representative.
  Must(db_->LinkVideoPath(At(a, "/v/p0.mp4", 200, 2000)));
  AddContent(a);

  EXPECT_EQ(Must(db_->GetVideo(a)).Filepath, "/v/p1.mp4");
  auto list = Must(db_->ListVideos());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Filepath, "/v/p1.mp4");
  EXPECT_EQ(list[0].SizeBytes, 100);
  auto paths = Must(db_->ListVideoPaths());
  // The path listing has one entry per path, in path order, each with the size and time of that
  // path rather than those of the video row.
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].ID, a);
  EXPECT_EQ(paths[0].Filepath, "/v/p0.mp4");
  EXPECT_EQ(paths[0].Filename, "p0.mp4");
  EXPECT_EQ(paths[0].SizeBytes, 200);
  EXPECT_EQ(paths[0].Mtime, 2000);
  EXPECT_EQ(paths[1].Filepath, "/v/p1.mp4");
  EXPECT_EQ(paths[1].SizeBytes, 100);
  // A lookup by path answers with the columns of the path asked for: 200 bytes for p0, although
  // the video itself shows p1 with 100.
  auto by_path = Must(db_->GetVideoByPath("/v/p0.mp4"));
  EXPECT_EQ(by_path.ID, a);
  EXPECT_EQ(by_path.Filename, "p0.mp4");
  EXPECT_EQ(by_path.SizeBytes, 200);

  // Removing the representative while p0 remains hands the row over to p0 with its name, size and
  // time. The content belongs to the video, not to the path, so it is untouched.
  auto first = Must(db_->DeleteVideoPath("/v/p1.mp4"));
  EXPECT_EQ(first.VideoID, a);
  EXPECT_FALSE(first.VideoDeleted);
  auto moved = Must(db_->GetVideo(a));
  EXPECT_EQ(moved.Filepath, "/v/p0.mp4");
  EXPECT_EQ(moved.Filename, "p0.mp4");
  EXPECT_EQ(moved.SizeBytes, 200);
  EXPECT_EQ(moved.Mtime, 2000);
  EXPECT_EQ(ContentOf(a), "paths=1 segments=1 shots=1 vectors=1 frames=1 sources=1 fts=2");

  auto last = Must(db_->DeleteVideoPath("/v/p0.mp4"));
  EXPECT_EQ(last.VideoID, a);
  EXPECT_TRUE(last.VideoDeleted);
  auto gone = db_->GetVideo(a);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().SameAs(ErrNotFound));
  // The full-text entries must go as well, or a search would still hit text of a deleted video.
  EXPECT_EQ(ContentOf(a), "paths=0 segments=0 shots=0 vectors=0 frames=0 sources=0 fts=0");

  auto again = db_->DeleteVideoPath("/v/p0.mp4");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrNotFound));
  auto by_gone_path = db_->GetVideoByPath("/v/p0.mp4");
  ASSERT_FALSE(by_gone_path);
  EXPECT_TRUE(by_gone_path.error().SameAs(ErrNotFound));
}

// One video recorded at `first`, more paths linked in order, some removed:
// which path represents it.
struct RepresentativeCase {
  std::string name;
  std::string first;
  std::vector<std::string> linked, removed;
  std::string want;
};

TEST_F(VideosTest, RepresentativeChangesOnlyWhenItIsUnlinked) {
  // The order is that of the raw bytes: 'Z' is 0x5A and 'a' 0x61; 'é' starts with 0xC3 in UTF-8,
  // above 'z' at 0x7A; a blank is 0x20, the dot 0x2E and the slash 0x2F. A collation that ignores
  // case or follows a language would fail some of these cases.
  const RepresentativeCase cases[] = {
      {"linking a smaller path keeps it", "/v/b.mp4", {"/v/a.mp4"}, {}, "/v/b.mp4"},
      {"removing another path keeps it", "/v/b.mp4", {"/v/a.mp4", "/v/c.mp4"}, {"/v/a.mp4"}, "/v/b.mp4"},
      {"the smallest remaining takes over", "/v/b.mp4", {"/v/c.mp4", "/v/a.mp4"}, {"/v/b.mp4"}, "/v/a.mp4"},
      {"then the next smallest", "/v/b.mp4", {"/v/c.mp4", "/v/a.mp4"}, {"/v/b.mp4", "/v/a.mp4"}, "/v/c.mp4"},
      {"upper case sorts first", "/v/m.mp4", {"/v/a.mp4", "/v/Z.mp4"}, {"/v/m.mp4"}, "/v/Z.mp4"},
      {"bytes, not letters: UTF-8 after ASCII", "/v/m.mp4", {"/v/é.mp4", "/v/z.mp4"}, {"/v/m.mp4"}, "/v/z.mp4"},
      {"a blank sorts before the dot", "/v/m.mp4", {"/v/a.mp4", "/v/a b.mp4"}, {"/v/m.mp4"}, "/v/a b.mp4"},
      {"the dot sorts before a slash", "/v/m.mp4", {"/v/a/b.mp4", "/v/a.mp4"}, {"/v/m.mp4"}, "/v/a.mp4"},
      {"relinking keeps it", "/v/b.mp4", {"/v/a.mp4", "/v/b.mp4"}, {}, "/v/b.mp4"},
  };
  uint64_t n = 0;
  for (const RepresentativeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = ID(++n);
    Must(db_->UpsertVideo(At(id, c.first)));
    for (const std::string& p : c.linked) Must(db_->LinkVideoPath(At(id, p)));
    for (const std::string& p : c.removed) Must(db_->DeleteVideoPath(p));
    auto video = Must(db_->GetVideo(id));
    EXPECT_EQ(video.Filepath, c.want);
    EXPECT_EQ(video.Filename, path::Base(c.want));
    // The cases reuse the same paths. Without this, the next case would take its paths over from
    // the video of this one, and leftovers would mix into its result.
    Must(db_->DeleteVideo(id));
  }
}

TEST_F(VideosTest, NewSizeOrTimeOfTheRepresentativeShowsInTheVideo) {
  const std::string id = ID(1);
  Must(db_->UpsertVideo(At(id, "/v/b.mp4", 100, 1000)));
  Must(db_->LinkVideoPath(At(id, "/v/a.mp4", 300, 3000)));
  // Relinking a path that does not represent the video updates that path alone, so the video still
  // shows 100 and 1000. The same call for /v/b.mp4 further down does reach the video row.
  Must(db_->LinkVideoPath(At(id, "/v/a.mp4", 301, 3001)));
  auto video = Must(db_->GetVideo(id));
  EXPECT_EQ(video.SizeBytes, 100);
  EXPECT_EQ(video.Mtime, 1000);
  Must(db_->LinkVideoPath(At(id, "/v/b.mp4", 101, 1001)));
  video = Must(db_->GetVideo(id));
  EXPECT_EQ(video.Filepath, "/v/b.mp4");
  EXPECT_EQ(video.SizeBytes, 101);
  EXPECT_EQ(video.Mtime, 1001);
}

TEST_F(VideosTest, RewrittenFileMovesItsPathToTheNewContent) {
  const std::string a = ID(0xa), b = ID(0xb), c = ID(0xc);
  // A at p1 only: rewriting p1 with B takes A and everything of A away.
  Must(db_->UpsertVideo(At(a, "/v/p1.mp4")));
  AddContent(a);
  Must(db_->UpsertVideo(At(b, "/v/p1.mp4")));
  // B took A's only path, so A was removed within the same call that recorded B.
  EXPECT_TRUE(Is(db_->GetVideo(a).error(), ErrNotFound));
  EXPECT_EQ(ContentOf(a), "paths=0 segments=0 shots=0 vectors=0 frames=0 sources=0 fts=0");
  EXPECT_EQ(Must(db_->GetVideoByPath("/v/p1.mp4")).ID, b);

  // B at p1 and p2: rewriting p1 with C leaves B at p2.
  Must(db_->LinkVideoPath(At(b, "/v/p2.mp4")));
  Must(db_->UpsertVideo(At(c, "/v/p1.mp4")));
  EXPECT_EQ(Must(db_->GetVideo(b)).Filepath, "/v/p2.mp4");
  EXPECT_EQ(Must(db_->GetVideoByPath("/v/p1.mp4")).ID, c);

  // Linking a path of C to B moves it too; C goes with its only path.
  Must(db_->LinkVideoPath(At(b, "/v/p1.mp4")));
  EXPECT_TRUE(Is(db_->GetVideo(c).error(), ErrNotFound));
  // B now holds both p1 and p2; the path count shows that p1 was moved and not listed twice.
  EXPECT_EQ(Must(db_->ListVideoPaths()).size(), 2u);
}

TEST_F(VideosTest, UpsertOfARecordedVideoReplacesProbeValuesOnly) {
  const std::string id = ID(1);
  Video first = At(id, "/v/a.mp4", 100, 1000);
  first.Duration = 10;
  first.Width = 640;
  first.Height = 480;
  first.Meta = R"({"codec":"h264"})";
  Must(db_->UpsertVideo(first));
  const std::string indexed_at = Must(db_->GetVideo(id)).IndexedAt;
  EXPECT_EQ(indexed_at.size(), 19u) << indexed_at;  // "YYYY-MM-DD HH:MM:SS"

  // The same content at another path, one that sorts before /v/a.mp4. The new probe values replace
  // the old ones, while path, size and time of the row stay those of /v/a.mp4.
  Video second = At(id, "/v/0-copy.mp4", 999, 9999);
  second.Duration = 11.5;
  second.Width = 1920;
  second.Height = 1080;
  second.Status = "failed";
  second.Err = "探测失败";
  second.Meta = R"({"codec":"hevc"})";
  EXPECT_EQ(Must(db_->UpsertVideo(second)), id);
  auto got = Must(db_->GetVideo(id));
  EXPECT_EQ(got.Filepath, "/v/a.mp4");
  EXPECT_EQ(got.SizeBytes, 100);
  EXPECT_EQ(got.Mtime, 1000);
  EXPECT_EQ(got.Duration, 11.5);
  EXPECT_EQ(got.Width, 1920);
  EXPECT_EQ(got.Height, 1080);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Err, "探测失败");
  EXPECT_EQ(got.Meta, R"({"codec":"hevc"})");
  // The time of indexing belongs to the first recording and survives later ones.
  EXPECT_EQ(got.IndexedAt, indexed_at);
  // The size of the second file is not lost: it is kept with its own path.
  EXPECT_EQ(Must(db_->GetVideoByPath("/v/0-copy.mp4")).SizeBytes, 999);
}

TEST_F(VideosTest, MalformedRecordsFailBeforeAnythingIsWritten) {
  const std::string bad_id = "video ID 必须是完整文件内容哈希（64 位小写十六进制）";
  struct Case {
    std::string name;
    Video video;
    std::string want;
  };
  // Each record breaks one rule only. The cases ending in "F" and "g" have the right length, 63 +
  // 1 = 64, so it must be the character that is refused.
  const Case cases[] = {
      {"63 characters", At(std::string(63, 'a'), "/v/a.mp4"), bad_id},
      {"65 characters", At(std::string(65, 'a'), "/v/a.mp4"), bad_id},
      {"upper case", At(std::string(63, 'a') + "F", "/v/a.mp4"), bad_id},
      {"not hexadecimal", At(std::string(63, 'a') + "g", "/v/a.mp4"), bad_id},
      {"empty id", At("", "/v/a.mp4"), bad_id},
      {"relative path", At(ID(1), "v/a.mp4"), "filepath 必须为绝对路径: v/a.mp4"},
      {"empty path", At(ID(1), ""), "filepath 必须为绝对路径: "},
  };
  // ID(1) is recorded so that linking a bad path to it cannot fail merely because the video is
  // unknown; the path check has to be what answers.
  Must(db_->UpsertVideo(At(ID(1), "/v/known.mp4")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = db_->UpsertVideo(c.video);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.want);
    auto link = db_->LinkVideoPath(c.video);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), c.want);
  }
  // Only /v/known.mp4 is left, so none of the refused calls linked a path.
  EXPECT_EQ(Must(db_->ListVideoPaths()).size(), 1u);
}

TEST_F(VideosTest, LinkingToAnUnknownVideoLinksNothing) {
  Must(db_->UpsertVideo(At(ID(1), "/v/a.mp4")));
  // The path belongs to ID(1), whose only path it is. If the link detached it before finding ID(2)
  // missing and kept that change, ID(1) would be gone.
  auto r = db_->LinkVideoPath(At(ID(2), "/v/a.mp4"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(ErrNotFound));
  EXPECT_EQ(Must(db_->GetVideoByPath("/v/a.mp4")).ID, ID(1));
}

TEST_F(VideosTest, StatusErrorTextIsKeptUnlessBlank) {
  // Text made of white space alone is stored as empty, including U+3000, the ideographic space,
  // which a check for ASCII blanks would miss. Other text is stored unchanged: " x " keeps its
  // outer blanks.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"   ", ""}, {" x ", " x "}, {"\t\n", ""}, {"\u3000", ""}, {"", ""}, {"转写失败", "转写失败"}};
  const std::string id = ID(1);
  Must(db_->UpsertVideo(At(id, "/v/a.mp4")));
  for (auto [given, stored] : cases) {
    SCOPED_TRACE(given);
    Must(db_->SetVideoStatus(id, "failed", given));
    auto video = Must(db_->GetVideo(id));
    EXPECT_EQ(video.Status, "failed");
    EXPECT_EQ(video.Err, stored);
  }
  // Setting the status of an unknown video succeeds, but must not create a row for it.
  Must(db_->SetVideoStatus(ID(9), "done", ""));
  EXPECT_TRUE(Is(db_->GetVideo(ID(9)).error(), ErrNotFound));
}

TEST_F(VideosTest, DeletingAMissingVideoStillStepsTheEmbeddingVersion) {
  auto raw = testing::Raw(file());
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "1");
  // Moving the clock ahead by ten seconds lets the first deletion step the version from 1 to 2.
  // The second deletion happens at the same simulated time and leaves it at 2, so the step depends
  // on time passed as well as on the call.
  const SimulatedClock later(std::chrono::system_clock::now() + 10s);
  db_->SetClockForTesting(later);
  Must(db_->DeleteVideo(ID(5)));
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "2");
  Must(db_->DeleteVideo(ID(6)));
  EXPECT_EQ(QueryText(raw, "SELECT v FROM kv WHERE k = 'embedding_version'"), "2");
}

TEST_F(VideosTest, EmptyCatalogueListsNothing) {
  EXPECT_TRUE(Must(db_->VideoIDs()).empty());
  EXPECT_TRUE(Must(db_->ListVideos()).empty());
  EXPECT_TRUE(Must(db_->ListVideoPaths()).empty());
  Must(db_->UpsertVideo(At(ID(2), "/v/b.mp4")));
  Must(db_->UpsertVideo(At(ID(1), "/v/c.mp4")));
  Must(db_->LinkVideoPath(At(ID(2), "/v/a.mp4")));
  auto ids = Must(db_->VideoIDs());
  // Sorted here, so that the test does not rely on the order in which VideoIDs returns them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{ID(1), ID(2)}));
  auto list = Must(db_->ListVideos());
  // Two videos with three paths between them: the listing has one entry per video. ID(1) comes
  // first although it was recorded second and /v/c.mp4 sorts after /v/b.mp4.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, ID(1));
}

// A write that fails half-way (a trigger of the test's own refuses the
// insert) leaves every table as it was, although the old video had already
// been unlinked inside the transaction.
TEST_F(VideosTest, FailedWriteChangesNothing) {
  const std::string a = ID(0xa);
  Must(db_->UpsertVideo(At(a, "/v/p1.mp4")));
  AddContent(a);
  {
    // The inner block closes this connection before the write under test. The trigger refuses one
    // id only, so the failure comes at the insert of the new video, after the path has been taken
    // from the old one.
    auto raw = testing::Raw(file());
    Must(raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON videos WHEN new.id = '" + ID(0xb) +
                  "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  }
  auto r = db_->UpsertVideo(At(ID(0xb), "/v/p1.mp4"));
  ASSERT_FALSE(r);
  // The message names the operation and the path and ends with the text the trigger raised.
  EXPECT_EQ(r.error().message(), "upsert video /v/p1.mp4: refused");
  EXPECT_EQ(Must(db_->GetVideoByPath("/v/p1.mp4")).ID, a);
  // Same counts as after AddContent: the rollback brings back the path and the full-text entries
  // along with the rows.
  EXPECT_EQ(ContentOf(a), "paths=1 segments=1 shots=1 vectors=1 frames=1 sources=1 fts=2");
}

TEST_F(VideosTest, FingerprintOfAnEmptyCatalogue) {
  EXPECT_EQ(Must(db_->VideosFingerprint()), "v2/0/0//0//0/0/0/0/0");
}

// Everything a video listing shows must move the fingerprint, or a cached
// listing is served as current; a write that shows nothing new must not.
TEST_F(VideosTest, FingerprintChangesWithEverythingAListingShows) {
  const std::string a = ID(0xa), b = ID(0xb);
  Must(db_->UpsertVideo(At(a, "/v/a.mp4")));
  Must(db_->LinkVideoPath(At(a, "/v/z.mp4")));
  Must(db_->UpsertVideo(At(b, "/v/b.mp4")));
  auto raw = testing::Raw(file());

  // Here "shows" says whether the fingerprint must differ from the one after the previous step,
  // not from the one at the start.
  struct Step {
    std::string name;
    std::function<void()> change;
    bool shows;
  };
  // The steps run in this order on one database. "Same status again" needs the status set before
  // it, and removing /v/a.mp4 makes /v/y.mp4 the representative, ahead of /v/z.mp4, only because
  // the step before linked it.
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"status to failed", [&] { Must(db_->SetVideoStatus(a, "failed", "")); }, true},
      {"same status again", [&] { Must(db_->SetVideoStatus(a, "failed", "")); }, false},
      {"error text", [&] { Must(db_->SetVideoStatus(a, "failed", "解码失败")); }, true},
      {"another error text", [&] { Must(db_->SetVideoStatus(a, "failed", "超时")); }, true},
      {"a path the listing does not show", [&] { Must(db_->LinkVideoPath(At(a, "/v/y.mp4"))); }, false},
      {"rename of the shown path", [&] { Must(db_->DeleteVideoPath("/v/a.mp4")); }, true},
      {"new probe values", [&] {
         // Path, status and error text repeat what is stored by now, so the duration is what this
         // step is about.
         Video v = At(a, "/v/y.mp4");
         v.Status = "failed";
         v.Err = "超时";
         v.Duration = 42;
         Must(db_->UpsertVideo(v));
       }, true},
      {"a transcript", [&] {
         Must(raw.Exec("INSERT INTO segments (video_id, start, \"end\", text) VALUES ('" + a + "', 0, 1, 'x')"));
       }, true},
      {"transcript replaced by one as long", [&] {
         // The number of segments, their times and the length of the text are all the same as
         // before, so a fingerprint built from counts or lengths would miss the replacement.
         Must(raw.Exec("DELETE FROM segments; INSERT INTO segments (video_id, start, \"end\", text) VALUES ('" + a + "', 0, 1, 'y')"));
       }, true},
      {"shots", [&] {
         Must(raw.Exec("INSERT INTO shots (video_id, start, \"end\", grid_image) VALUES ('" + b + "', 0, 5, 'g')"));
       }, true},
      {"source running", [&] {
         Source source;
         source.VideoID = b;
         source.Status = "running";
         Must(db_->UpsertSource(source));
       }, true},
      {"source done within the second", [&] {
         // This follows the previous step at once, so a timestamp in whole seconds may well be
         // equal for both; the change has to be seen by other means.
         Source source;
         source.VideoID = b;
         source.Status = "done";
         source.Path = "sources/b.vsx";
         Must(db_->UpsertSource(source));
       }, true},
      {"a video rewritten with the same values", [&] {
         // Exactly the record of the "new probe values" step. A rewrite that changes nothing must
         // keep a cached listing valid.
         Video v = At(a, "/v/y.mp4");
         v.Status = "failed";
         v.Err = "超时";
         v.Duration = 42;
         Must(db_->UpsertVideo(v));
       }, false},
      {"video deleted", [&] { Must(db_->DeleteVideo(b)); }, true},
  };
  std::string before = Must(db_->VideosFingerprint());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::string after = Must(db_->VideosFingerprint());
    EXPECT_EQ(after != before, step.shows) << before << " -> " << after;
    // Each step is measured against its predecessor, so one that shows nothing cannot hide behind
    // an earlier change.
    before = after;
  }
}

}  // namespace
}  // namespace tavik::db
