/*
 * Drives a whole Server through its accessors: folder registration, settings snapshots, the engine
 * cache and the background warm-up. The tests build real folders with VideoFolder and hand each
 * engine request a settings snapshot, so a change made by Update reaches the engines through the
 * next snapshot. One test swaps in journalling engines to see when each is built, another runs a
 * generated model in process. The warm-up tests share a Visits object between the test thread and
 * the warm-up, whose gate fixes the order of events without sleeping.
 */
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/simulated_clock.h"
#include "config/settings.h"
#include "base/file.h"
#include "tests/support/programs.h"
#include "server/server.h"
#include "server/test_engines.h"
#include "server/test_support.h"
#include "server/mcp_endpoint.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::Must;
using testing::VideoFolder;
using testing::VideoID;

TEST(ServerTest, WorksWithoutOptions) {
  VideoFolder folder({1});
  auto s = Server::New(config::Config{}, nullptr);
  EXPECT_EQ(serverVersion, "dev");
  const Attached attached = s->GetFolders().Attach(folder.Path());
  EXPECT_FALSE(attached.error);
  EXPECT_THAT(s->GetFolders().List(), ElementsAre(folder.Path()));
  EXPECT_EQ(Must(s->GetFolders().ResolveVideo(folder.Path(), VideoID(1))).video.ID, VideoID(1));
  const Detached detached = s->GetFolders().Detach(folder.Path(), false);
  EXPECT_TRUE(detached.found);
  EXPECT_FALSE(detached.error);
  // A detached folder can be attached again, and this leaves one registered for the warm-up that
  // Close then has to stop.
  ASSERT_FALSE(s->GetFolders().Attach(folder.Path()).error);
  s->GetSearches().StartWarmup();
  s->Close();
}

TEST(ServerTest, AfterCloseNoFolderIsRegistered) {
  VideoFolder a({1}), b({2});
  auto s = Server::New(config::Config{}, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  // Resolved before Close, so the test still holds a database handle afterwards; its calls must
  // then report ErrClosed rather than touch a closed index.
  auto held = Must(s->GetFolders().ResolveOne(a.Path()));
  s->Close();
  EXPECT_THAT(s->GetFolders().List(), IsEmpty());
  EXPECT_EQ(s->GetFolders().For({b.Path()}).error().message(), "folder 未注册: " + b.Path() + "（先用 index_folder 注册）");
  EXPECT_TRUE(Is(held.db->ListVideos().error(), db::ErrClosed));
  // Close has emptied the registry, so even a detach with `true` finds no folder and the index
  // file stays on disk.
  EXPECT_FALSE(s->GetFolders().Detach(a.Path(), true).found);
  EXPECT_TRUE(std::filesystem::exists(db::IndexDBPath(a.Path())));
}

TEST(ServerTest, SnapshotsKeepTheirValuesAcrossUpdates) {
  config::Config cfg;
  cfg.MCPAuth.Enabled = true;
  cfg.MCPAuth.Keys = {{"k1", "first", "secret-1", "2026-01-01T00:00:00Z"}};
  auto s = Server::New(cfg, nullptr);
  const config::Config before = s->Settings().Snapshot();
  // The callback edits the current settings in place: fields it leaves alone, here
  // MCPAuth.Enabled, carry over, while the copy in `before` keeps the old key and model.
  s->Settings().Update([](config::Config& c) {
    c.MCPAuth.Keys = {{"k2", "second", "secret-2", "2026-02-01T00:00:00Z"}};
    c.EmbedModel = "other";
  });
  ASSERT_EQ(before.MCPAuth.Keys.size(), 1u);
  EXPECT_EQ(before.MCPAuth.Keys[0].Key, "secret-1");
  EXPECT_EQ(before.EmbedModel, "");
  const config::Config after = s->Settings().Snapshot();
  ASSERT_EQ(after.MCPAuth.Keys.size(), 1u);
  EXPECT_EQ(after.MCPAuth.Keys[0].Key, "secret-2");
  EXPECT_EQ(after.EmbedModel, "other");
  EXPECT_TRUE(after.MCPAuth.Enabled);
}

TEST(ServerEnginesTest, TextAndClipLoadAtStartMultimodalOnFirstUse) {
  testing::Journal j;
  SimulatedClock clock;
  config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.EmbedModel = "a";
  cfg.ClipBackend = "local";
  auto s = Server::NewForTesting(cfg, nullptr, {}, EngineCache::ForTesting(testing::Counting(j), clock));
  // Both builds are journalled before any engine is asked for, so they come from constructing the
  // server.
  EXPECT_THAT(j.Events(), ElementsAre("build text", "build clip"));
  const config::Config snap = s->Settings().Snapshot();
  auto text = Must(s->Engines().Embedder(snap));
  auto clip = Must(s->Engines().Clipper(snap));
  auto mm = Must(s->Engines().Multimodal(snap));
  EXPECT_EQ(text->Name(), "text:a");
  EXPECT_NE(clip, nullptr);
  // A null engine is a successful answer here, not an error: Must accepts it and the journal still
  // shows that a build was tried.
  EXPECT_EQ(mm, nullptr);
  EXPECT_THAT(j.Events(), ElementsAre("build text", "build clip", "build mm"));
  s->Close();
}

// The directory holding the generated BERT-family model "bert-<variant>",
// made once per test program.
const std::string& BertDir(const std::string& variant) {
  static testsupport::TempDir dir;
  // References to map nodes survive later inserts, so the string returned for one variant stays
  // valid while others are added.
  static std::map<std::string, std::string> made;
  auto it = made.find(variant);
  if (it == made.end()) {
    const std::string out = dir.Join(variant);
    Must(MakeDirs(out));
    Must(testsupport::RunPython(std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py", {out, variant}));
    it = made.emplace(variant, out).first;
  }
  return it->second;
}

// Touches the embedding fields and nothing else, so it serves both to fill a fresh config and as
// the body of an Update. Variant "tiny" selects model "bert-tiny" in the directory generated for
// "tiny".
void UseBert(config::Config& c, const std::string& variant) {
  c.EmbedBackend = "local";
  c.EmbedOnnxLib = std::string(TAVIK_BIN_DIR) + "/libonnxruntime.so.1";
  c.EmbedCacheDir = BertDir(variant);
  c.EmbedModel = "bert-" + variant;
}

// The engines of the settings' own components, with a real in-process model.
TEST(ServerEnginesTest, RealLocalEngineIsSharedAndReplacedOnChange) {
  config::Config cfg;
  UseBert(cfg, "tiny");
  // An unknown clip backend must not keep the server from starting or the text engine from
  // working; the error surfaces when Clipper is called.
  cfg.ClipBackend = "bogus";
  auto s = Server::New(cfg, nullptr);
  auto first = Must(s->Engines().Embedder(s->Settings().Snapshot()));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Name(), "bert-tiny");
  EXPECT_EQ(Must(first->EmbedQuery("hello world", Context())).size(), 8u);
  // The same pointer, not just an equal name, shows that unchanged settings reuse the loaded
  // engine.
  EXPECT_EQ(Must(s->Engines().Embedder(s->Settings().Snapshot())).get(), first.get());
  EXPECT_EQ(s->Engines().Clipper(s->Settings().Snapshot()).error().message(),
            "clip: 未知后端 \"bogus\"（可选 off/local）");

  s->Settings().Update([](config::Config& c) { UseBert(c, "tiny-boolmask"); });
  auto second = Must(s->Engines().Embedder(s->Settings().Snapshot()));
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(second->Name(), "bert-tiny-boolmask");
  // The replaced engine still serves whoever fetched it.
  EXPECT_TRUE(first->EmbedQuery("hello", Context()).has_value());
  EXPECT_TRUE(second->EmbedQuery("hello", Context()).has_value());

  // EmbedCacheDir still points at the "tiny-boolmask" directory, which holds no model of this
  // name, so the fetch fails instead of handing back the previous engine.
  s->Settings().Update([](config::Config& c) { c.EmbedModel = "missing-model"; });
  auto broken = s->Engines().Embedder(s->Settings().Snapshot());
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("embedding: 模型文件缺失"));
  s->Close();
}

// The warm-up's visits as "<folder> <video id>", with a gate that holds the
// warm-up inside its first visit until it is opened.
class Visits {
 public:
  // The returned function captures `this`, so the Visits object must outlive the server's warm-up.
  // A visit is recorded before the wait, which lets WaitFor see it while the warm-up is still
  // held.
  std::function<void(const std::string&, const db::Video&)> Hook() {
    return [this](const std::string& folder, const db::Video& video) {
      std::unique_lock lock(mu_);
      seen_.push_back(folder + " " + video.ID);
      changed_.notify_all();
      // Waiting releases mu_, so the test thread can call WaitFor, Open and Seen meanwhile. Once
      // the gate is open, later visits pass straight through.
      changed_.wait(lock, [&] { return open_; });
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Has no timeout: asking for more visits than the warm-up makes blocks the test forever.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  bool open_ = false;
};

TEST(WarmupConcurrencyTest, VisitsEveryVideoOnceInFolderAndIDOrder) {
  // The IDs are given as 3, 1 so that the expected order 1, 3 proves sorting by ID rather than by
  // creation.
  VideoFolder a({3, 1}), b({2});
  Visits visits;
  {
    auto s = Server::New(config::Config{}, nullptr);
    s->GetSearches().SetWarmupHookForTesting(visits.Hook());
    ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
    ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
    s->GetSearches().StartWarmup();
    // Makes sure the first warm-up is inside a visit, so the next StartWarmup really overlaps it.
    visits.WaitFor(1);
    // A second warm-up while the first runs, and another after it is done,
    // start nothing.
    s->GetSearches().StartWarmup();
    visits.Open();
    // Two videos in the first folder and one in the second make three visits.
    visits.WaitFor(3);
    s->GetSearches().StartWarmup();
  }  // joins whatever warm-up runs
  EXPECT_THAT(visits.Seen(), ElementsAre(a.Path() + " " + VideoID(1), a.Path() + " " + VideoID(3),
                                         b.Path() + " " + VideoID(2)));
}

TEST(WarmupConcurrencyTest, CloseCancelsItWithoutWaiting) {
  VideoFolder a({1, 2}), b({3});
  Visits visits;
  auto s = Server::New(config::Config{}, nullptr);
  s->GetSearches().SetWarmupHookForTesting(visits.Hook());
  ASSERT_FALSE(s->GetFolders().Attach(a.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(b.Path()).error);
  s->GetSearches().StartWarmup();
  // Without this wait Close could cancel the warm-up before its first visit, and the list at the
  // end would be empty.
  visits.WaitFor(1);
  s->Close();  // returns while the warm-up is held inside its first visit
  // Must follow Close: with the gate still shut, a Close that waited for the warm-up would hang
  // here.
  visits.Open();
  // Destroying the server joins the warm-up, so the list read next is final; videos 2 and 3 must
  // be missing from it.
  s.reset();
  EXPECT_THAT(visits.Seen(), ElementsAre(a.Path() + " " + VideoID(1)));
}

}  // namespace
}  // namespace tavik::server
