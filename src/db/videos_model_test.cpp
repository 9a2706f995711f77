// Videos and their paths against a plain model of the path rules: random
// sequences of recordings, links and removals over a few ids and paths must
// leave exactly the rows the rules give, and move the listing's fingerprint
// exactly when a video's row changed.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.h"
#include "db/test_support.h"

namespace tavik::db {
namespace {

using testing::At;
using testing::ID;
using testing::Must;
using testing::QueryInt;
using testing::TempDir;

// splitmix64: the same sequence everywhere.
struct Rng {
  uint64_t state;
  uint64_t Next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
};

struct PathRow {
  std::string video, filename;
  int64_t size = 0, mtime = 0;
  bool operator==(const PathRow&) const = default;
};
struct VideoRow {
  std::string filepath, filename;
  int64_t size = 0, mtime = 0;
  double duration = 0;
  std::string status, err;
  bool operator==(const VideoRow&) const = default;
};

// The rules, written down the plain way.
struct Model {
  std::map<std::string, VideoRow> videos;
  std::map<std::string, PathRow> paths;

  // Chooses the path that represents the video. The current one stays as long as it is still
  // linked, otherwise the smallest linked path takes over. With /v/a.mp4 and /v/b.mp4 linked and
  // /v/b.mp4 current, the loop first notes a as a candidate, then meets b and stops there; had b
  // been removed, a would stand.
  void Refresh(const std::string& id) {
    VideoRow& v = videos.at(id);
    const PathRow* pick = nullptr;
    std::string picked;
    for (const auto& [path, row] : paths) {  // ascending
      if (row.video != id) continue;
      if (path == v.filepath) {
        pick = &row, picked = path;
        break;
      }
      if (pick == nullptr) pick = &row, picked = path;
    }
    if (pick == nullptr) return;
    // Copied even when the pick is the current path, so that relinking it with a new size or time
    // reaches the video row.
    v.filepath = picked, v.filename = pick->filename, v.size = pick->size, v.mtime = pick->mtime;
  }
  // The video must exist already, since Refresh looks it up with at(). The assignment overwrites a
  // previous owner without a trace, so callers run Detach first.
  void Link(const Video& r) {
    paths[r.Filepath] = {r.ID, r.Filename, r.SizeBytes, r.Mtime};
    Refresh(r.ID);
  }
  // The path must be linked. The owner is copied before the erase, which destroys the row it is
  // read from. If another path of the owner remains, its row is refreshed; if none does, the video
  // goes too.
  void DeletePath(const std::string& path) {
    const std::string owner = paths.at(path).video;
    paths.erase(path);
    for (const auto& [p, row] : paths) {
      if (row.video == owner) return Refresh(owner);
    }
    videos.erase(owner);
  }
  // Frees the path when another video holds it, which may delete that video. A path that r.ID
  // holds itself is left alone, or relinking a video's only path would delete the video.
  void Detach(const Video& r) {
    auto it = paths.find(r.Filepath);
    if (it != paths.end() && it->second.video != r.ID) DeletePath(r.Filepath);
  }
  // A known video takes over the duration and status, while its path columns change only through
  // Refresh. The err column stays empty here, so the model fits records that carry no error text.
  void Upsert(const Video& r) {
    Detach(r);
    auto [it, fresh] = videos.try_emplace(r.ID);
    if (fresh) it->second = {r.Filepath, r.Filename, r.SizeBytes, r.Mtime, 0, "pending", ""};
    it->second.duration = r.Duration;
    it->second.status = r.Status;
    Link(r);
  }
};

class VideosModelTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Must(DB::Open(IndexDBPath(dir_.path()))); }

  // Both listings are keyed into maps before the comparison, so the order in which the database
  // returns rows plays no part.
  void ExpectMatches(const Model& m) {
    std::map<std::string, VideoRow> videos;
    for (const Video& v : Must(db_->ListVideos())) {
      videos[v.ID] = {v.Filepath, v.Filename, v.SizeBytes, v.Mtime, v.Duration, v.Status, v.Err};
    }
    std::map<std::string, PathRow> paths;
    for (const Video& v : Must(db_->ListVideoPaths())) paths[v.Filepath] = {v.ID, v.Filename, v.SizeBytes, v.Mtime};
    EXPECT_EQ(videos, m.videos);
    EXPECT_EQ(paths, m.paths);
  }

  TempDir dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(VideosModelTest, RandomRecordingsLinksAndRemovalsFollowThePathRules) {
  // A fixed seed, so that a failing step can be reached again.
  Rng rng{46};
  Model m;
  // Five paths shared by four ids make it common for a path to change hands and for a video to
  // lose its last one.
  const std::vector<std::string> files = {"/v/a.mp4", "/v/b.mp4", "/v/c.mp4", "/w/a.mp4", "/w/d.mp4"};
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const std::string id = ID(1 + rng.Next() % 4);
    const std::string& file = files[rng.Next() % files.size()];
    // Two possible sizes and times each, so that many writes repeat what is stored and must leave
    // the fingerprint alone.
    Video r = At(id, file, 100 + static_cast<int64_t>(rng.Next() % 2), 1700000000 + static_cast<int64_t>(rng.Next() % 2));
    // A name that does not follow from the path shows that the filename is carried as a column of
    // its own.
    if (rng.Next() % 3 == 0) r.Filename = "renamed.mp4";
    r.Duration = static_cast<double>(rng.Next() % 2);
    r.Status = rng.Next() % 2 ? "pending" : "done";
    const std::string before = Must(db_->VideosFingerprint());
    const auto videos_before = m.videos;
    switch (rng.Next() % 4) {
      case 0:
        Must(db_->UpsertVideo(r));
        m.Upsert(r);
        break;
      case 1:
      case 2: {
        auto linked = db_->LinkVideoPath(r);
        // The model has not been touched yet, so it still tells whether the id was known before
        // the call. For an unknown id it stays as it is, and ExpectMatches then checks that the
        // refused link wrote nothing.
        if (!m.videos.contains(id)) {
          ASSERT_FALSE(linked);
          EXPECT_TRUE(Is(linked.error(), ErrNotFound));
        } else {
          Must(std::move(linked));
          m.Detach(r);
          m.Link(r);
        }
        break;
      }
      default: {
        auto removed = db_->DeleteVideoPath(file);
        if (!m.paths.contains(file)) {
          ASSERT_FALSE(removed);
          EXPECT_TRUE(Is(removed.error(), ErrNotFound));
        } else {
          const std::string owner = m.paths.at(file).video;
          m.DeletePath(file);
          const DeletedVideoPath got = Must(std::move(removed));
          EXPECT_EQ(got.VideoID, owner);
          EXPECT_EQ(got.VideoDeleted, !m.videos.contains(owner));
        }
        break;
      }
    }
    ExpectMatches(m);
    // Later steps build on this state, so going on would only repeat the first mismatch.
    if (::testing::Test::HasFailure()) return;
    // Only the video rows are compared: linking a path that does not represent its video changes
    // m.paths but must not move the fingerprint.
    EXPECT_EQ(Must(db_->VideosFingerprint()) != before, m.videos != videos_before)
        << "the fingerprint moves exactly when a video's row changed";
  }
}

TEST_F(VideosModelTest, ListingCounterRisesOncePerWriteUnit) {
  Must(db_->UpsertVideo(At(ID(1), "/v/a.mp4")));
  auto raw = testing::Raw(IndexDBPath(dir_.path()));
  const auto counter = [&] {
    return QueryInt(raw, "SELECT CAST(v AS INTEGER) FROM kv WHERE k = 'video_list_version'");
  };
  const int64_t start = counter();
  // New probe values and a new size of the representative: two changes of
  // the row, one unit.
  Video again = At(ID(1), "/v/a.mp4", 555);
  again.Duration = 9;
  Must(db_->UpsertVideo(again));
  EXPECT_EQ(counter(), start + 1);
  Must(db_->UpsertVideo(again));
  Must(db_->LinkVideoPath(again));
  EXPECT_EQ(counter(), start + 1) << "nothing changed, nothing counted";
  // Moving the path to another video deletes the first and records the second.
  Must(db_->UpsertVideo(At(ID(2), "/v/a.mp4")));
  EXPECT_EQ(counter(), start + 2);
  EXPECT_EQ(QueryInt(raw, "SELECT count(*) FROM videos"), 1);
}

TEST_F(VideosModelTest, ARepresentativeNotLinkedAsItsRowSaysIsTakenAgain) {
  Must(db_->UpsertVideo(At(ID(1), "/v/b.mp4")));
  Must(db_->LinkVideoPath(At(ID(1), "/v/c.mp4", 300)));
  // From outside: the row names a path that is no longer linked.
  auto raw = testing::Raw(IndexDBPath(dir_.path()));
  // The table holds one video, so no WHERE is needed. The next link finds /v/gone.mp4 among none
  // of b, c and d and falls back to b, not to the path just linked.
  Must(raw.Exec("UPDATE videos SET filepath = '/v/gone.mp4', filename = 'gone.mp4'"));
  Must(db_->LinkVideoPath(At(ID(1), "/v/d.mp4", 400)));
  const Video v = Must(db_->GetVideo(ID(1)));
  EXPECT_EQ(v.Filepath, "/v/b.mp4") << "the smallest linked path";
  EXPECT_EQ(v.SizeBytes, 100);

  // Linked, but with other columns than the row's: the path's own win.
  Must(raw.Exec("UPDATE videos SET size_bytes = 1"));
  // The row still names /v/b.mp4, which is linked, so b stays; linking the unrelated e is enough
  // to bring b's own size back in place of 1.
  Must(db_->LinkVideoPath(At(ID(1), "/v/e.mp4")));
  EXPECT_EQ(Must(db_->GetVideo(ID(1))).SizeBytes, 100);
}

}  // namespace
}  // namespace tavik::db
