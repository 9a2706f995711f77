#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/server.h"
#include "server/test_support.h"
#include "server/version.h"

namespace tavik::server {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Must;
using testing::VideoFolder;
using testing::VideoID;

TEST(ServerTest, WorksWithoutOptions) {
  VideoFolder folder({1});
  auto s = Server::New(config::Config{}, nullptr);
  EXPECT_EQ(serverVersion, "dev");
  const Attached attached = s->AttachFolder(folder.path());
  EXPECT_FALSE(attached.error);
  EXPECT_THAT(s->Folders(), ElementsAre(folder.path()));
  EXPECT_EQ(Must(s->resolveVideo(folder.path(), VideoID(1))).video.ID, VideoID(1));
  const Detached detached = s->DetachFolder(folder.path(), false);
  EXPECT_TRUE(detached.found);
  EXPECT_FALSE(detached.error);
  ASSERT_FALSE(s->AttachFolder(folder.path()).error);
  s->StartFrequentWarmup();
  s->Close();
}

TEST(ServerTest, AfterCloseNoFolderIsRegistered) {
  VideoFolder a({1}), b({2});
  auto s = Server::New(config::Config{}, nullptr);
  ASSERT_FALSE(s->AttachFolder(a.path()).error);
  ASSERT_FALSE(s->AttachFolder(b.path()).error);
  auto held = Must(s->resolveOne(a.path()));
  s->Close();
  EXPECT_THAT(s->Folders(), IsEmpty());
  EXPECT_EQ(s->foldersFor({b.path()}).error().message(), "folder 未注册: " + b.path() + "（先用 index_folder 注册）");
  EXPECT_TRUE(Is(held.db->ListVideos().error(), db::ErrClosed));
  EXPECT_FALSE(s->DetachFolder(a.path(), true).found);
  EXPECT_TRUE(std::filesystem::exists(db::IndexDBPath(a.path())));
}

TEST(ServerTest, SnapshotsKeepTheirValuesAcrossUpdates) {
  config::Config cfg;
  cfg.MCPAuth.Enabled = true;
  cfg.MCPAuth.Keys = {{"k1", "first", "secret-1", "2026-01-01T00:00:00Z"}};
  auto s = Server::New(cfg, nullptr);
  const config::Config before = s->ConfigSnapshot();
  s->UpdateConfig([](config::Config& c) {
    c.MCPAuth.Keys = {{"k2", "second", "secret-2", "2026-02-01T00:00:00Z"}};
    c.EmbedModel = "other";
  });
  ASSERT_EQ(before.MCPAuth.Keys.size(), 1u);
  EXPECT_EQ(before.MCPAuth.Keys[0].Key, "secret-1");
  EXPECT_EQ(before.EmbedModel, "");
  const config::Config after = s->ConfigSnapshot();
  ASSERT_EQ(after.MCPAuth.Keys.size(), 1u);
  EXPECT_EQ(after.MCPAuth.Keys[0].Key, "secret-2");
  EXPECT_EQ(after.EmbedModel, "other");
  EXPECT_TRUE(after.MCPAuth.Enabled);
}

// The warm-up's visits as "<folder> <video id>", with a gate that holds the
// warm-up inside its first visit until it is opened.
class Visits {
 public:
  std::function<void(const std::string&, const db::Video&)> Hook() {
    return [this](const std::string& folder, const db::Video& video) {
      std::unique_lock lock(mu_);
      seen_.push_back(folder + " " + video.ID);
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
    };
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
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
  VideoFolder a({3, 1}), b({2});
  Visits visits;
  {
    auto s = Server::New(config::Config{}, nullptr);
    s->SetWarmupHookForTesting(visits.Hook());
    ASSERT_FALSE(s->AttachFolder(a.path()).error);
    ASSERT_FALSE(s->AttachFolder(b.path()).error);
    s->StartFrequentWarmup();
    visits.WaitFor(1);
    // A second warm-up while the first runs, and another after it is done,
    // start nothing.
    s->StartFrequentWarmup();
    visits.Open();
    visits.WaitFor(3);
    s->StartFrequentWarmup();
  }  // joins whatever warm-up runs
  EXPECT_THAT(visits.Seen(), ElementsAre(a.path() + " " + VideoID(1), a.path() + " " + VideoID(3),
                                         b.path() + " " + VideoID(2)));
}

TEST(WarmupConcurrencyTest, CloseCancelsItWithoutWaiting) {
  VideoFolder a({1, 2}), b({3});
  Visits visits;
  auto s = Server::New(config::Config{}, nullptr);
  s->SetWarmupHookForTesting(visits.Hook());
  ASSERT_FALSE(s->AttachFolder(a.path()).error);
  ASSERT_FALSE(s->AttachFolder(b.path()).error);
  s->StartFrequentWarmup();
  visits.WaitFor(1);
  s->Close();  // returns while the warm-up is held inside its first visit
  visits.Open();
  s.reset();
  EXPECT_THAT(visits.Seen(), ElementsAre(a.path() + " " + VideoID(1)));
}

}  // namespace
}  // namespace tavik::server
