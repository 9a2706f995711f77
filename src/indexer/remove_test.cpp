/*
 * Checks that a video leaves the index with its last path and stays while another path still names
 * it, and that removals refuse to act on folders that look unmounted. Each test gets a temporary
 * folder with a fake speech engine and a fake embedder, copies in generated videos, indexes them,
 * and removes them by path, by directory or by pruning. Results are read back through a newly
 * opened catalogue and vector store, so they show what was stored and not what an indexer
 * remembers.
 */
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "config/paths.h"
#include "db/db.h"
#include "indexer/indexer.h"
#include "indexer/test_support.h"
#include "obs/metrics.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "vstore/engine.h"
#include "vsx/doc.h"

namespace tavik::indexer {
namespace {

using testing::CopyInto;
using testing::FakeASR;
using testing::FakeEmbedder;
using testing::LogLines;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// sqlite-vec 0.1.9 leaks the strings it formats with sqlite3_mprintf when
// rows with metadata columns are written or searched; what it allocates
// while a test uses it is not reported (our own leaks elsewhere still are).
class SqliteVecLeaksExcused {
 public:
#if defined(__SANITIZE_ADDRESS__)
  // Leak checking is switched per thread and each disable needs its enable; a scoped object gives
  // that even when an ASSERT returns from the test early.
  SqliteVecLeaksExcused() { __lsan_disable(); }
  ~SqliteVecLeaksExcused() { __lsan_enable(); }
#endif
};

// Equal arguments must give equal bytes: tests copy one fixture to two names and expect a single
// video id.
Result<std::string> Video(bool audio = true) {
  return testsupport::TestVideo({.seconds = 3, .fps = 10, .audio = audio});
}

// Owns the folder and the fakes; indexers and catalogue handles are opened per use, and nothing
// here creates a catalogue until a test asks for one.
class RemoveTest : public ::testing::Test {
 protected:
  // Stored paths have their directory resolved, so expected paths built from folder_ match only if
  // folder_ is resolved too.
  void SetUp() override { folder_ = config::ResolvePath(tmp_.path()); }

  // Returns null after recording a failure; callers use the result without checking it.
  std::unique_ptr<Indexer> Make() {
    auto ix = New(folder_, testing::QuietConfig(), {.Logf = log_.fn()},
                  {.ASR = std::make_shared<FakeASR>(), .Embedder = text_});
    if (!ix) ADD_FAILURE() << ix.error().message();
    return ix ? std::move(*ix) : nullptr;
  }
  // The name may hold a subdirectory, as in "real/a.mp4". On failure the returned path is empty.
  std::string Add(const Result<std::string>& fixture, const std::string& name) {
    auto p = CopyInto(fixture, folder_, name);
    if (!p) ADD_FAILURE() << p.error().message();
    return p.value_or("");
  }
  // Accepts skipped as well as done, because a second path with already indexed content is
  // skipped.
  void IndexAll(const std::vector<std::string>& paths) {
    auto ix = Make();
    for (const std::string& p : paths) {
      EXPECT_NE(ix->IndexFile(p, Context::Background()).report.Status, kStatusFailed) << log_.Joined();
    }
    EXPECT_TRUE(ix->Close());
  }
  // Each call opens a new handle and creates the catalogue when there is none, so a test that
  // expects no ".tavik" must not call this or the helpers built on it.
  std::unique_ptr<db::DB> Catalogue() { return std::move(*db::DB::Open(db::IndexDBPath(folder_))); }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    auto d = Catalogue();
    auto paths = d->ListVideoPaths();
    for (const db::Video& v : paths.value_or(std::vector<db::Video>{})) out.push_back(v.Filepath);
    return out;
  }
  // Looks vectors up under the embedder's name, which is why the indexers are given this same
  // text_. The store is closed while the catalogue it was opened with is still alive.
  std::vector<db::EmbedRow> Vectors(const std::string& id) {
    auto d = Catalogue();
    auto vecs = std::move(*vstore::OpenFor(*d, folder_));
    auto rows = vecs->EmbeddingsForVideo(text_->Name(), id);
    EXPECT_TRUE(vecs->Close());
    return rows.value_or(std::vector<db::EmbedRow>{});
  }
  // Call before the first indexing: the engine choice is kept in the catalogue, and later opens of
  // the vector store go by it.
  void UseSqliteVec() {
    auto d = Catalogue();
    ASSERT_TRUE(vstore::SetStoredEngine(*d, vstore::kEngineSqliteVec));
  }

  testsupport::TempDir tmp_;
  std::string folder_;
  LogLines log_;
  std::shared_ptr<FakeEmbedder> text_ = std::make_shared<FakeEmbedder>();
};

// The early refusals touch neither the catalogue nor the counters.
TEST_F(RemoveTest, IndexFileRefusesWhatIsNoVideoFile) {
  ASSERT_TRUE(WriteFile(folder_ + "/notes.txt", "x"));
  ASSERT_TRUE(WriteFile(folder_ + "/README", "x"));
  // A directory with a video extension shows that the directory check answers, not the extension
  // check.
  ASSERT_TRUE(MakeDirs(folder_ + "/dir.mp4"));
  // The upper-case extension must be accepted, as the last step of the test shows.
  const std::string clip = Add(Video(false), "clip.MP4");
  auto ix = Make();
  // The counter may already hold counts from other tests, so only the difference matters.
  const int64_t failed = obs::indexFilesTotal()->Value({"status", "failed"});
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {folder_ + "/notes.txt", "不支持的扩展名: .txt"},
           {folder_ + "/README", "不支持的扩展名: "},
           {folder_ + "/dir.mp4", "路径是目录: " + folder_ + "/dir.mp4"},
           {folder_ + "/gone.mp4",
            "文件不存在: stat " + folder_ + "/gone.mp4: no such file or directory"}}) {
    SCOPED_TRACE(c.path);
    FileResult r = ix->IndexFile(c.path, Context::Background());
    EXPECT_EQ(r.report.Status, kStatusFailed);
    // A refusal carries its message in error alone; a failure during indexing would put it in both
    // places.
    EXPECT_EQ(r.report.Err, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.message);
  }
  EXPECT_EQ(obs::indexFilesTotal()->Value({"status", "failed"}), failed);
  EXPECT_TRUE(Paths().empty());
  EXPECT_TRUE(log_.lines().empty());
  FileResult ok = ix->IndexFile(clip, Context::Background());
  EXPECT_EQ(ok.report.Status, kStatusDone);
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ix->Close());
}

// Two paths, one content: the first removal leaves the video; the second
// takes it with its vectors, source file, anchors and grids.
TEST_F(RemoveTest, VideoGoesWithItsLastPath) {
  const std::string a = Add(Video(), "a.mp4");
  const std::string b = Add(Video(), "b.mp4");
  IndexAll({a, b});
  const std::string id = Catalogue()->GetVideoByPath(a)->ID;
  ASSERT_FALSE(Vectors(id).empty());
  // Source file and anchors are planted by hand so that the removal has something to take. It
  // deletes them only because the id is 64 lower-case hex digits.
  ASSERT_TRUE(MakeDirs(vsx::SourcesDir(folder_)));
  ASSERT_TRUE(WriteFile(vsx::VSXPath(folder_, id), "<vsx/>"));
  ASSERT_TRUE(MakeDirs(vsx::AnchorsDir(folder_, id)));
  ASSERT_TRUE(WriteFile(vsx::AnchorsDir(folder_, id) + "/a.jpg", "x"));
  const std::string grids = db::FramesDir(folder_) + "/" + id;
  ASSERT_TRUE(EntryExists(grids));

  // The listing counts two paths for this id, so only the row of a.mp4 goes.
  auto first = RemoveByPathWithID(folder_, a);
  ASSERT_FALSE(first.error) << first.error->message();
  EXPECT_TRUE(first.removed);
  EXPECT_EQ(first.video_id, id);
  EXPECT_TRUE(Catalogue()->GetVideo(id));
  EXPECT_TRUE(EntryExists(grids));
  EXPECT_FALSE(Vectors(id).empty());

  // Now the count is one: the vectors are dropped first, then the rows, then the files named after
  // the id.
  auto second = RemoveByPathWithID(folder_, b);
  ASSERT_FALSE(second.error) << second.error->message();
  EXPECT_TRUE(second.removed);
  EXPECT_FALSE(Catalogue()->GetVideo(id));
  EXPECT_FALSE(EntryExists(grids));
  EXPECT_FALSE(EntryExists(vsx::VSXPath(folder_, id)));
  EXPECT_FALSE(EntryExists(vsx::AnchorsDir(folder_, id)));
  EXPECT_TRUE(Vectors(id).empty());

  // An unknown path is no error; its id stays empty because the lookup found no row.
  auto none = RemoveByPathWithID(folder_, b);
  ASSERT_FALSE(none.error) << none.error->message();
  EXPECT_FALSE(none.removed);
  EXPECT_EQ(none.video_id, "");
}

// A frames root that is a link is never followed into, so the grid
// directory stays; the rows are gone all the same, and the answer says so,
// with the video the path belonged to.
TEST_F(RemoveTest, AFramesRootThatIsALinkFailsAfterTheRowsWent) {
  const std::string a = Add(Video(), "a.mp4");
  IndexAll({a});
  const std::string id = Catalogue()->GetVideoByPath(a)->ID;
  const std::string frames = db::FramesDir(folder_);
  const std::string elsewhere = folder_ + "/elsewhere";
  // The grids stay reachable through the link, so only the check for a link can keep them from
  // being deleted.
  ASSERT_EQ(::rename(frames.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), frames.c_str()), 0);

  RemovedPath r = RemoveByPathWithID(folder_, a);
  // Both removed and error are set: the grid clean-up runs last, after the rows are deleted.
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.video_id, id);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "帧目录不是普通目录: " + frames);
  EXPECT_FALSE(Catalogue()->GetVideo(id));
  EXPECT_THAT(Paths(), ElementsAre());
  EXPECT_TRUE(EntryExists(elsewhere + "/" + id));
}

// With the sqlite-vec engine the vectors live in vectors.db, out of reach
// of the catalogue's own deletions: removal, pruning and a changed content
// must take them out through the store.
TEST_F(RemoveTest, SqliteVecVectorsGoWithTheirVideo) {
  // Without the sanitizer the class is empty and the variable would draw an unused warning.
  [[maybe_unused]] SqliteVecLeaksExcused excused;
  UseSqliteVec();
  const std::string a = Add(Video(), "a.mp4");
  // Different sample rates change the bytes of the audio, so the three files get three ids and
  // each is the last path of its video.
  const std::string b = Add(testsupport::TestVideo({.seconds = 3, .fps = 10, .sample_rate = 44100}), "b.mp4");
  const std::string c = Add(testsupport::TestVideo({.seconds = 3, .fps = 10, .sample_rate = 22050}), "c.mp4");
  IndexAll({a, b, c});
  ASSERT_TRUE(EntryExists(db::VectorsDBPath(folder_)));
  std::map<std::string, std::string> id;
  for (const auto& [name, p] : std::map<std::string, std::string>{{"a", a}, {"b", b}, {"c", c}}) {
    id[name] = Catalogue()->GetVideoByPath(p)->ID;
    ASSERT_FALSE(Vectors(id[name]).empty()) << name;
  }

  ASSERT_FALSE(RemoveByPathWithID(folder_, a).error);
  EXPECT_TRUE(Vectors(id["a"]).empty());

  // c.mp4 stays on disk, which keeps the scan from coming back empty. a.mp4 is on disk as well but
  // has no row, and pruning walks rows, so b is the only item reported.
  ASSERT_EQ(::unlink(b.c_str()), 0);
  {
    auto ix = Make();
    PruneResult pruned = ix->PruneDetails(Context::Background());
    EXPECT_FALSE(pruned.error);
    EXPECT_THAT(pruned.items, ElementsAre(PrunedItem{b, id["b"]}));
    EXPECT_TRUE(ix->Close());
  }
  EXPECT_TRUE(Vectors(id["b"]).empty());

  // Same path, new content: the path moves to a new id, and the old id, left without a path, must
  // lose its vectors.
  Add(testsupport::TestVideo({.seconds = 3, .fps = 10, .sample_rate = 16000}), "c.mp4");  // new bytes
  IndexAll({c});
  EXPECT_TRUE(Vectors(id["c"]).empty());
  EXPECT_FALSE(Vectors(Catalogue()->GetVideoByPath(c)->ID).empty());
}

// Only rows are written, no files, since removal by directory compares stored paths and never
// looks for the videos on disk.
TEST_F(RemoveTest, RemoveByDirTakesTheDirectoryAndWhatIsBelowIt) {
  {
    auto d = Catalogue();
    int n = 0;
    for (const std::string& p : {folder_ + "/a/b", folder_ + "/a/b/x.mp4", folder_ + "/a/b/c/z.mp4",
                                 folder_ + "/a/bc/y.mp4", folder_ + "/a/b.mp4"}) {
      db::Video v;
      // Gives ids in content hash form, 1 becoming 63 zeros and a 1; being distinct, each row is
      // the last path of its video.
      v.ID = Sprintf("%064x", ++n);
      v.Filepath = p;
      v.Filename = "x";
      ASSERT_TRUE(d->UpsertVideo(v));
    }
  }
  // The trailing slash is cleaned off, so the root is "/a/b" and the prefix "/a/b/". "/a/b"
  // matches as the root itself, "/a/b/c/z.mp4" by prefix; "/a/bc/y.mp4" and "/a/b.mp4" share only
  // the letters before the slash and stay.
  PruneResult r = RemoveByDir(folder_, folder_ + "/a/b/");
  EXPECT_FALSE(r.error);
  std::vector<std::string> removed;
  for (const PrunedItem& i : r.items) removed.push_back(i.Path);
  // Items come in the order of the path listing, not of insertion: z.mp4 was added after x.mp4 but
  // sorts first through "c/".
  EXPECT_THAT(removed, ElementsAre(folder_ + "/a/b", folder_ + "/a/b/c/z.mp4", folder_ + "/a/b/x.mp4"));
  EXPECT_THAT(Paths(), UnorderedElementsAre(folder_ + "/a/b.mp4", folder_ + "/a/bc/y.mp4"));
}

// The silent b.mp4 has other content than a.mp4 and stays on disk, so the scan finds a file and
// pruning goes ahead.
TEST_F(RemoveTest, PruneDropsVanishedFilesOnly) {
  const std::string a = Add(Video(), "a.mp4");
  const std::string b = Add(Video(false), "b.mp4");
  IndexAll({a, b});
  ASSERT_EQ(::unlink(a.c_str()), 0);
  auto ix = Make();
  PruneResult r = ix->PruneDetails(Context::Background());
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Path, a);
  EXPECT_EQ(log_.Count("  🗑  已清理消失文件的索引: a.mp4"), 1) << log_.Joined();
  EXPECT_THAT(Paths(), ElementsAre(b));
  EXPECT_TRUE(ix->Close());
}

// No video file at all looks like a disk that is not mounted: nothing goes.
TEST_F(RemoveTest, PruneOfAnEmptyListingRemovesNothing) {
  const std::string a = Add(Video(), "a.mp4");
  IndexAll({a});
  ASSERT_EQ(::unlink(a.c_str()), 0);
  auto ix = Make();
  PruneResult r = ix->PruneDetails(Context::Background());
  // Skipping is not an error; the caller learns of it only from the log line.
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(log_.Count("  ⚠️  目录内没有视频文件，跳过清理（防止外置盘/网络盘未挂载时误删索引；确需清理可删除该目录的 "
                       ".tavik 文件夹，即全部索引数据）: " + folder_),
            1)
      << log_.Joined();
  EXPECT_THAT(Paths(), ElementsAre(a));
  EXPECT_TRUE(ix->Close());
}

// A removal for a folder that was renamed away, or whose disk is not
// mounted, finds no catalogue and must not make one.
TEST_F(RemoveTest, RemovalsForAVanishedFolderCreateNothing) {
  // The catalogue's stat fails with "no such file", which counts as nothing to remove, not as a
  // failure.
  const std::string gone = folder_ + "/renamed-away";
  auto one = RemoveByPathWithID(gone, gone + "/a.mp4");
  ASSERT_FALSE(one.error) << one.error->message();
  EXPECT_FALSE(one.removed);
  PruneResult dir = RemoveByDir(gone, gone + "/sub");
  EXPECT_FALSE(dir.error);
  EXPECT_TRUE(dir.items.empty());
  EXPECT_FALSE(EntryExists(gone));

  // The bare mount point exists but holds no catalogue.
  auto bare = RemoveByPathWithID(folder_, folder_ + "/a.mp4");
  ASSERT_FALSE(bare.error) << bare.error->message();
  EXPECT_FALSE(bare.removed);
  EXPECT_FALSE(EntryExists(folder_ + "/.tavik"));
}

// One written form for every path: through a linked directory a file is
// stored, found and removed under its real directory, while a link to a
// video stays recorded as the link, as the folder scan lists it.
TEST_F(RemoveTest, PathsThroughLinkedDirectoriesAreOneRow) {
  const std::string real = Add(Video(), "real/a.mp4");
  ASSERT_EQ(::symlink((folder_ + "/real").c_str(), (folder_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), (folder_ + "/l.mp4").c_str()), 0);
  auto ix = Make();
  FileResult via_link = ix->IndexFile(folder_ + "/link/a.mp4", Context::Background());
  EXPECT_EQ(via_link.report.Path, real);
  EXPECT_EQ(via_link.report.Status, kStatusDone);
  FileResult linked_file = ix->IndexFile(folder_ + "/l.mp4", Context::Background());
  EXPECT_EQ(linked_file.report.Path, folder_ + "/l.mp4");
  // The link leads to content indexed a moment ago, so its path is recorded without indexing
  // again.
  EXPECT_EQ(linked_file.report.Status, kStatusSkipped);
  RunResult run = ix->Run(Context::Background());
  ASSERT_TRUE(run.report);
  // The two are real/a.mp4 and l.mp4; link/a.mp4 must not appear as a third.
  EXPECT_EQ(run.report->Skipped, 2);
  // Pruning compares stored paths with scanned ones as plain strings, so a row written in any
  // other form would be dropped here as vanished.
  EXPECT_TRUE(ix->PruneDetails(Context::Background()).items.empty());
  EXPECT_TRUE(ix->Close());
  EXPECT_THAT(Paths(), ElementsAre(folder_ + "/l.mp4", real));

  // The removal resolves the linked directory as indexing did and finds the row of real/a.mp4; the
  // video itself lives on through l.mp4.
  auto removed = RemoveByPathWithID(folder_, folder_ + "/link/a.mp4");
  ASSERT_FALSE(removed.error) << removed.error->message();
  EXPECT_TRUE(removed.removed);
  EXPECT_THAT(Paths(), ElementsAre(folder_ + "/l.mp4"));
}

}  // namespace
}  // namespace tavik::indexer
