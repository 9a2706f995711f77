/*
 * Exercises the update manager end to end: a loopback HTTPS server hands out a manifest and an
 * asset, and a small shell script plays the installed program. A typical case shapes the server's
 * replies, builds a Manager from a Config and calls Check, then ApplyWait or Apply, then Restart;
 * the order matters, since an apply needs the asset a check found and a restart needs a finished
 * apply. Results are read from the returned errors, Status, the files beside the executable and
 * the output of running it. The server's handler, the logger and the test body share the replies,
 * the request counter and the log under one mutex.
 */
#include "update/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/host.h"
#include "base/strings.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "tests/support/time_limits.h"
#include "update/executable.h"

namespace tavik::update {
namespace {

using namespace std::chrono_literals;
using http::testing::MirrorServer;
using http::testing::Reply;
using testing::HasSubstr;
namespace fs = std::filesystem;

// A runnable script of 19 bytes, so a test can prove the swap by executing the file and reading
// "new".
const std::string kNewBuild = "#!/bin/sh\necho new\n";

// The values are pasted in without JSON escaping, so callers must pass text free of quotes and
// backslashes. The platform is the host's own, which lets the manager find the asset on whatever
// machine runs the test.
std::string AssetJSON(std::string_view url, std::string_view sha, int64_t size,
                      std::string_view kind = "binary", std::string_view variant = "default") {
  return Sprintf(R"({"kind": "%s", "goos": "%s", "goarch": "%s", "variant": "%s", )"
                 R"("filename": "tavik", "url": "%s", "sha256": "%s", "size": %d})",
                 kind, HostOS(), HostArch(), variant, url, sha, size);
}

// The comma goes in front of each asset but the first, so an empty vector gives a valid empty
// "assets" array.
std::string ManifestJSON(std::string_view version, const std::vector<std::string>& assets) {
  std::string list;
  for (const std::string& a : assets) list += (list.empty() ? "" : ", ") + a;
  return Sprintf(R"({"schema": 1, "app": "tavik", "version": "%s", )"
                 R"("released_at": "2024-05-01T12:00:00Z", "assets": [%s]})",
                 version, list);
}

// A release server on loopback HTTPS and a stand-in executable beside which
// the download is staged.
class ManagerTest : public testing::Test {
 public:
  // The steps depend on each other: the server needs the certificate, and Url needs the running
  // server, so the manifest that quotes the asset's address comes last.
  ManagerTest() {
    cert_ = http::testing::MakeTestCert(dir_);
    exe_ = dir_ + "/tavik";
    EXPECT_TRUE(WriteFile(exe_, "#!/bin/sh\necho old\n", 0755).has_value());
    // Points the updater at the script, so a swap replaces that and not the running test program.
    SetExecutablePathForTesting(exe_);
    // The handler returns its Reply by value, so the copy is made while the lock is held and a
    // test may change the tables as soon as the handler returns.
    server_ = std::make_unique<MirrorServer>(cert_, [this](const std::string& path) {
      std::lock_guard lock(mu_);
      // The match includes the "?" because the manager adds a query of its own to the manifest
      // address. The rest of the query varies and is ignored.
      if (path.starts_with("/manifest.json?")) {
        ++manifest_requests_;
        return manifest_reply_;
      }
      // The query is cut off before the lookup, so entries are keyed by the bare path. Without a
      // "?" find gives npos and substr keeps the whole path.
      if (auto it = replies_.find(path.substr(0, path.find('?'))); it != replies_.end()) {
        return it->second;
      }
      return Reply().Status(404);
    });
    Serve("/asset", Reply().Body(kNewBuild));
    SetManifest(ManifestJSON("2.0.0", {AssetJSON(Url("/asset"), Sha256Hex(kNewBuild),
                                                 static_cast<int64_t>(kNewBuild.size()))}));
  }
  ~ManagerTest() override {
    server_.reset();
    SetExecutablePathForTesting("");
  }

  std::string Url(const std::string& path) const { return server_->Url(path); }
  void SetManifest(std::string body) { SetManifestReply(Reply().Body(std::move(body))); }
  void SetManifestReply(Reply r) {
    std::lock_guard lock(mu_);
    manifest_reply_ = std::move(r);
  }
  void Serve(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }

  // The logger captures the fixture, so a Manager built from this must not outlive it. It takes
  // the mutex because automatic checks log from another thread; code that holds the mutex must
  // therefore not call anything that logs.
  Config BaseConfig(std::string version = "1.0.0") {
    return Config{.ManifestURL = Url("/manifest.json"),
                  .CurrentVersion = std::move(version),
                  .Variant = "default",
                  .Logger = [this](std::string_view line) {
                    std::lock_guard lock(mu_);
                    log_.emplace_back(line);
                  },
                  .CAFile = cert_.cert_file};
  }

  // Runs whatever file now stands at the executable's path, so the text tells which build is
  // installed. A failure to run comes back as text too, and a failed comparison then shows the
  // reason.
  std::string RunExe() {
    process::Outcome out = process::Run({.program = exe_}, Context::Background());
    return out.ok() ? out.stdout_text : "failed: " + out.error->message();
  }

  // Counts requests for the usual manifest address only; asset downloads and redirect targets are
  // not included.
  int ManifestRequests() {
    std::lock_guard lock(mu_);
    return manifest_requests_;
  }

  // Returns a copy, so the caller can walk it while the checking thread appends more lines.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  testsupport::TempDir scratch_;  // removed after the server is gone
  // Initialised from the directory above it, so the two must stay in this order.
  std::string dir_ = scratch_.path(), exe_;
  http::testing::TestCert cert_;
  std::mutex mu_;  // guards the replies and the log
  Reply manifest_reply_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> log_;
  int manifest_requests_ = 0;
  // Declared last and so destroyed first among the members: its handler uses the mutex, the
  // replies and the counter, which must still exist while it can run.
  std::unique_ptr<MirrorServer> server_;
};

// Surrounding white space is trimmed first, then there are three outcomes: an address is kept, a
// blank setting becomes the build's default, and a word that switches updates off becomes the
// empty string. "OFF" shows that letter case does not matter there.
TEST_F(ManagerTest, ResolvesTheAddressSetting) {
  EXPECT_EQ(Manager::ResolveURL(" https://x/m.json \n"), "https://x/m.json");
  EXPECT_EQ(Manager::ResolveURL(""), kDefaultManifestURL);
  EXPECT_EQ(Manager::ResolveURL("  "), kDefaultManifestURL);
  EXPECT_EQ(Manager::ResolveURL(" OFF "), "");
  EXPECT_EQ(Manager::ResolveURL("none"), "");
}

// The build's own address is a build setting, empty unless configured; with
// none, an empty setting leaves the updater without a channel.
TEST_F(ManagerTest, TheDefaultAddressIsTheBuildsAndEmptyMeansNoChannel) {
  EXPECT_EQ(kDefaultManifestURL, TAVIK_CONFIGURED_UPDATE_MANIFEST_URL);
  // With a default address a blank setting would enable the channel, and the expectations below
  // would not apply.
  if (!kDefaultManifestURL.empty()) GTEST_SKIP() << "this build names an update manifest";
  for (std::string_view setting : {"", " \t"}) {
    Config cfg = BaseConfig();
    cfg.ManifestURL = std::string(setting);
    Manager m(cfg);
    EXPECT_FALSE(m.Enabled());
    EXPECT_FALSE(m.Status().Enabled);
    EXPECT_EQ(m.DisabledReason(), kNoChannel);
    // Check on a manager without a channel fails with the same text that DisabledReason gives, so
    // a caller can show either.
    CheckOutcome c = m.Check({});
    ASSERT_TRUE(c.error.has_value());
    EXPECT_EQ(c.error->message(), kNoChannel);
  }
  // Switching updates off gives a different reason from never having configured them, and a usable
  // address gives none.
  Config off = BaseConfig();
  off.ManifestURL = "off";
  EXPECT_EQ(Manager(off).DisabledReason(), "更新通道已停用（TAVIK_UPDATE_URL=off）");
  Config set = BaseConfig();
  set.ManifestURL = "https://updates.example/m.json";
  EXPECT_EQ(Manager(set).DisabledReason(), "");
}

TEST_F(ManagerTest, ADisabledManagerStaysIdle) {
  Config cfg = BaseConfig();
  cfg.ManifestURL = "off";
  Manager m(cfg);
  EXPECT_FALSE(m.Enabled());
  CheckOutcome c = m.Check({});
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(c.error->message(), "更新通道已停用（TAVIK_UPDATE_URL=off）");
  EXPECT_EQ(c.status.State, "idle");
  Result<std::string> json = json::Marshal(m.Status());
  ASSERT_TRUE(json.has_value());
  // The exact comparison fixes the order of the keys and shows that unset fields such as the
  // manifest address, latest version and check time are left out instead of written empty.
  EXPECT_EQ(*json, R"({"enabled":false,"current_version":"1.0.0","update_available":false,)"
                   R"("comparable":true,"state":"idle","platform_supported":false})");
  EXPECT_EQ(m.Apply().error().message(), "更新通道已停用");
  // A count of zero proves that the check was refused before any request went out.
  EXPECT_EQ(ManifestRequests(), 0);
}

TEST_F(ManagerTest, ANewerReleaseIsDownloadedVerifiedAndSwappedIn) {
  Manager m(BaseConfig());
  // Nothing has been checked yet, so there is no asset to install.
  EXPECT_EQ(m.Apply().error().message(), "没有可安装的更新（请先检查更新）");

  CheckOutcome c = m.Check({});
  ASSERT_FALSE(c.error.has_value()) << c.error->message();
  EXPECT_EQ(c.status.State, "available");
  EXPECT_TRUE(c.status.UpdateAvailable);
  EXPECT_TRUE(c.status.PlatformSupported);
  EXPECT_EQ(c.status.LatestVersion, "2.0.0");
  ASSERT_TRUE(c.status.Asset.has_value());
  EXPECT_EQ(c.status.Asset->Version, "2.0.0");
  EXPECT_EQ(c.status.Asset->Size, static_cast<int64_t>(kNewBuild.size()));
  EXPECT_EQ(c.status.Note, "");

  // ApplyWait returns only when the download and swap have ended, so the state can be read without
  // polling.
  ASSERT_TRUE(m.ApplyWait({}).has_value()) << m.Status().Error;
  update::Status s = m.Status();
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Downloaded, static_cast<int64_t>(kNewBuild.size()));
  EXPECT_EQ(s.Total, static_cast<int64_t>(kNewBuild.size()));
  EXPECT_EQ(RunExe(), "new\n");
  // After a successful swap the staging file is gone and the previous build remains beside the new
  // one as ".old".
  EXPECT_FALSE(fs::exists(exe_ + ".download"));
  EXPECT_TRUE(fs::exists(exe_ + ".old"));

  EXPECT_EQ(m.Apply().error().message(), "新版本已就绪，重启即可生效");
  // A later check refreshes what it knows but keeps "ready": the new build
  // is on disk and only a restart is left to do.
  c = m.Check({});
  ASSERT_FALSE(c.error.has_value());
  EXPECT_EQ(c.status.State, "ready");
  // BaseConfig sets neither Relaunch nor Quit, so Restart has nothing to call and must report an
  // error.
  EXPECT_EQ(m.Restart().error().message(), "当前运行形态不支持自动重启，请手动重启");
}

// Replaces the three hooks with recorders, so the order of calls can be compared as one list and
// no process is started or ended.
TEST_F(ManagerTest, RestartRelaunchesThenQuits) {
  std::vector<std::string> calls;
  bool relaunch_ok = false;
  Config cfg = BaseConfig();
  cfg.Swap = [&](const std::string& staged, std::string_view version) -> Result<void> {
    calls.push_back("swap " + std::string(version) + " " + staged);
    return {};
  };
  cfg.Relaunch = [&]() -> Result<void> {
    calls.push_back("relaunch");
    // The first relaunch fails. The state must then stay "ready", so that the same installed
    // update can be restarted on a second try.
    if (!relaunch_ok) return Fail("fork/exec /x: no such file or directory");
    return {};
  };
  cfg.Quit = [&](std::string_view reason) { calls.push_back("quit " + std::string(reason)); };
  Manager m(cfg);
  EXPECT_EQ(m.Restart().error().message(), "没有待重启的已装更新（当前状态 idle）");
  ASSERT_FALSE(m.Check({}).error.has_value());
  ASSERT_TRUE(m.ApplyWait({}).has_value());

  Result<void> r = m.Restart();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "fork/exec /x: no such file or directory");
  EXPECT_EQ(m.Status().State, "ready");
  EXPECT_EQ(m.Status().Error, "拉起新进程失败: fork/exec /x: no such file or directory");

  relaunch_ok = true;
  ASSERT_TRUE(m.Restart().has_value());
  EXPECT_EQ(m.Status().State, "restarting");
  EXPECT_EQ(m.Restart().error().message(), "没有待重启的已装更新（当前状态 restarting）");
  // One swap, two relaunches (the failed one and the good one) and one quit. The quit comes only
  // after a relaunch succeeded, or the program would end with no successor; the refused restarts
  // before and after leave no trace.
  EXPECT_THAT(calls, testing::ElementsAre("swap 2.0.0 " + exe_ + ".download", "relaunch", "relaunch",
                                          "quit 自更新重启"));
}

TEST_F(ManagerTest, TheSameVersionIsNoUpdate) {
  // "v1.0" loses its "v" in parsing and compares equal to "1.0.0", so a missing component counts
  // as zero. The installer's empty variant still qualifies, since only "full" is set apart.
  SetManifest(ManifestJSON("v1.0", {AssetJSON(Url("/asset"), Sha256Hex(kNewBuild), 0),
                                    AssetJSON(Url("/setup"), "ab", 42, "installer", "")}));
  Manager m(BaseConfig("1.0.0"));
  CheckOutcome c = m.Check({});
  ASSERT_FALSE(c.error.has_value()) << c.error->message();
  EXPECT_EQ(c.status.State, "idle");
  EXPECT_FALSE(c.status.Asset.has_value());
  EXPECT_EQ(c.status.Note, "已是最新版本（1.0）");
  EXPECT_TRUE(c.status.PlatformSupported);
  // The installer is offered even though there is no update to install.
  ASSERT_TRUE(c.status.Installer.has_value());
  EXPECT_EQ(c.status.Installer->URL, Url("/setup"));

  Result<std::string> json = json::Marshal(c.status);
  ASSERT_TRUE(json.has_value());
  // A pattern is needed because the port and the check time differ from run to run. The
  // "checked_at" piece uses its own raw-string delimiter, as its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  std::regex want(
      R"(\{"enabled":true,"manifest_url":"https://127\.0\.0\.1:\d+/manifest\.json",)"
      R"("current_version":"1\.0\.0","latest_version":"1\.0","update_available":false,)"
      R"("comparable":true,"state":"idle","note":"已是最新版本（1\.0）",)"
      R"re("checked_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)",)re"
      R"("installer":\{"version":"1\.0","filename":"tavik","url":"[^"]+/setup","sha256":"ab","size":42\},)"
      R"("platform_supported":true\})");
  EXPECT_TRUE(std::regex_match(*json, want)) << *json;
  EXPECT_EQ(m.Apply().error().message(), "没有可安装的更新（请先检查更新）");
}

TEST_F(ManagerTest, ADevelopmentBuildMayInstallTheRelease) {
  Config cfg = BaseConfig("dev-1a2b3c4");
  cfg.AutoCheckDelay = 0ms;
  cfg.AutoCheckJitter = 0ms;
  Manager m(cfg);
  m.StartAutoCheck();  // a development build never checks by itself
  CheckOutcome c = m.Check({});
  ASSERT_FALSE(c.error.has_value());
  // Such a version cannot be ordered against 2.0.0, so the state stays "idle" and no update is
  // announced; the asset is still filled in, which is what lets the apply below go ahead.
  EXPECT_FALSE(c.status.Comparable);
  EXPECT_EQ(c.status.State, "idle");
  EXPECT_TRUE(c.status.Asset.has_value());
  EXPECT_EQ(c.status.Note, "当前为开发构建（dev-1a2b3c4），可手动安装正式版 2.0.0");
  ASSERT_TRUE(m.ApplyWait({}).has_value()) << m.Status().Error;
  EXPECT_EQ(RunExe(), "new\n");
  // With delay and jitter at zero, an automatic check would have had time in these 200 ms to add a
  // second request.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ManifestRequests(), 1);  // the explicit check only
}

TEST_F(ManagerTest, APlatformWithoutAssetsIsNamed) {
  // The asset fits the host but has the variant "full", while the config asks for "default". Pick
  // compares the variant exactly, so nothing matches; the check itself still succeeds and explains
  // this in the note.
  SetManifest(ManifestJSON("2.0.0", {AssetJSON(Url("/asset"), "ab", 0, "binary", "full")}));
  Manager m(BaseConfig());
  CheckOutcome c = m.Check({});
  ASSERT_FALSE(c.error.has_value());
  EXPECT_EQ(c.status.State, "idle");
  EXPECT_FALSE(c.status.PlatformSupported);
  EXPECT_EQ(c.status.Note, Sprintf("最新版本 2.0.0 已发布，但当前平台（%s/%s default）暂无自动更新资产",
                                   HostOS(), HostArch()));
}

// One way for a check to fail: the setup changes what the server answers, and the check that
// follows must return the wanted message.
struct CheckFailure {
  std::string name;
  std::function<void(ManagerTest&)> setup;
  std::string url_path;  // of the manifest, when not the usual one
  std::string want;      // the message, or its start when it ends in "…"
};

// The ellipsis takes several bytes in UTF-8, so its length is measured instead of counted as one
// character. A want of "update: 解析 manifest: …" accepts any message that begins with the part
// before the mark.
void ExpectMessage(const std::string& got, const std::string& want) {
  if (want.ends_with("…")) {
    std::string prefix = want.substr(0, want.size() - std::string("…").size());
    EXPECT_TRUE(got.starts_with(prefix)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

TEST_F(ManagerTest, FailedChecksChangeNothing) {
  Manager m(BaseConfig());
  // A good check comes first, so there is a found release for the failing ones to damage. All
  // cases share this manager, so a status changed by one of them would also show in the next.
  ASSERT_FALSE(m.Check({}).error.has_value());
  const update::Status before = m.Status();
  // The padding of 4 << 20 = 4194304 bytes goes right after the opening brace, so that text is
  // well-formed and only its length makes it fail. The short reply announces 100000 bytes but
  // sends fewer, which fails in reading and not in parsing. The redirect is refused although it
  // leads to loopback, where plain http is accepted as a configured address.
  const std::vector<CheckFailure> cases = {
      {"status", [](ManagerTest& t) { t.SetManifestReply(Reply().Status(500)); }, "",
       "拉取更新清单失败: HTTP 500"},
      {"unknown schema", [](ManagerTest& t) { t.SetManifest(R"({"schema": 2, "version": "3"})"); }, "",
       "update: 不支持的 manifest schema 2（仅支持 1）"},
      {"not json", [](ManagerTest& t) { t.SetManifest("<html>"); }, "", "update: 解析 manifest: …"},
      {"over 4 MiB", [](ManagerTest& t) {
         std::string big = ManifestJSON("3.0", {}) ;
         big.insert(1, "\"pad\": \"" + std::string(4 << 20, 'x') + "\", ");
         t.SetManifest(big);
       }, "", "update: 解析 manifest: …"},
      {"cut short", [](ManagerTest& t) {
         t.SetManifestReply(Reply().Body(ManifestJSON("3.0", {})).Length(100000));
       }, "", "读取更新清单失败: …"},
      {"redirect to http", [](ManagerTest& t) {
         t.SetManifestReply(Reply().Status(302).Header("Location", "http://127.0.0.1:1/m.json"));
       }, "", "拉取更新清单失败: Get \"http://127.0.0.1:1/m.json\": update: 更新清单重定向到非 HTTPS 地址 …"},
  };
  for (const CheckFailure& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    CheckOutcome out = m.Check({});
    ASSERT_TRUE(out.error.has_value());
    ExpectMessage(out.error->message(), c.want);
    // Comparing the whole JSON covers the release details as well as the state, both in the
    // returned copy and in the manager.
    EXPECT_EQ(json::Marshal(out.status).value(), json::Marshal(before).value());
    EXPECT_EQ(json::Marshal(m.Status()).value(), json::Marshal(before).value());
  }
}

TEST_F(ManagerTest, TheManifestComesOverHTTPSOrFromLoopback) {
  Config cfg = BaseConfig();
  cfg.ManifestURL = "http://updates.example.invalid/manifest.json";
  CheckOutcome c = Manager(cfg).Check({});
  ASSERT_TRUE(c.error.has_value());
  EXPECT_THAT(c.error->message(), HasSubstr("更新清单地址无效或未使用 HTTPS"));

  // Plain http to a loopback host is how tests serve it.
  MirrorServer plain([&](const std::string& path) {
    // The address already has a query, so the manager's own parameter must be joined with "&" and
    // the existing "x=1" kept.
    if (path.starts_with("/m.json?x=1&t=")) return Reply().Body(ManifestJSON("2.0.0", {}));
    return Reply().Status(404);
  });
  cfg.ManifestURL = plain.Url("/m.json?x=1");
  c = Manager(cfg).Check({});
  EXPECT_FALSE(c.error.has_value()) << c.error->message();
  EXPECT_EQ(c.status.LatestVersion, "2.0.0");

  // A redirect to another https address is followed.
  SetManifestReply(Reply().Status(301).Header("Location", Url("/moved.json")));
  // The redirect target is served from the table of replies, because the handler answers only the
  // usual address with the manifest reply.
  Serve("/moved.json", Reply().Body(ManifestJSON("4.0", {})));
  c = Manager(BaseConfig()).Check({});
  EXPECT_FALSE(c.error.has_value()) << c.error->message();
  EXPECT_EQ(c.status.LatestVersion, "4.0");
}

struct DownloadFailure {
  std::string name;
  Reply asset;
  std::string sha;  // empty: the right one
  // Zero cannot serve as the mark, because a manifest size of 0 has a meaning of its own: the
  // length is not checked.
  int64_t size;     // -1: the right one
  std::string want;
};

TEST_F(ManagerTest, ABadDownloadLeavesTheProgramAndNoStagingFile) {
  const int64_t n = static_cast<int64_t>(kNewBuild.size());
  // Drops 5 of the 19 bytes, so the short replies carry 14 and the message without an announced
  // length reads 14/19.
  const std::string truncated = kNewBuild.substr(0, kNewBuild.size() - 5);
  // Three different checks are reached here. An announced length that differs from the manifest
  // (19 against 20) is refused outright; without one, the bytes received are counted against the
  // manifest; only a download of the right length gets as far as the digest. The digest is
  // compared as exact text, so the right value in upper case fails as well.
  const std::vector<DownloadFailure> cases = {
      {"wrong digest", Reply().Body(kNewBuild), std::string(64, 'a'), -1,
       "更新包校验失败（sha256 不符），已丢弃"},
      {"upper-case digest", Reply().Body(kNewBuild), strings::AsciiUpper(Sha256Hex(kNewBuild)), -1,
       "更新包校验失败（sha256 不符），已丢弃"},
      {"announced length differs", Reply().Body(kNewBuild), "", n + 1,
       Sprintf("下载更新失败: 响应大小 %d 与清单不符（应为 %d）", n, n + 1)},
      {"ends short without a length", Reply().Body(truncated).NoLength(), "", -1,
       Sprintf("下载不完整（%d/%d 字节）", n - 5, n)},
      {"longer than the manifest says", Reply().Body(kNewBuild + "junk").NoLength(), "", -1,
       "下载不完整（…"},
      {"breaks off", Reply().Body(truncated).Length(n), "", -1, "下载更新失败: …"},
      {"not found", Reply().Status(404), "", -1, "下载更新失败: HTTP 404"},
      {"redirect to http", Reply().Status(302).Header("Location", "http://127.0.0.1:1/a"), "", -1,
       "下载更新失败: Get \"http://127.0.0.1:1/a\": update: 更新资产重定向到非 HTTPS 地址 http://127.0.0.1:1/a"},
  };
  for (const DownloadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Serve("/asset", c.asset);
    SetManifest(ManifestJSON("2.0.0", {AssetJSON(Url("/asset"), c.sha.empty() ? Sha256Hex(kNewBuild) : c.sha,
                                                 c.size < 0 ? n : c.size)}));
    // A fresh manager for each case, so the "failed" state of one does not carry into the next.
    Manager m(BaseConfig());
    ASSERT_FALSE(m.Check({}).error.has_value());
    Result<void> r = m.ApplyWait({});
    ASSERT_FALSE(r.has_value());
    ExpectMessage(r.error().message(), c.want);
    EXPECT_EQ(m.Status().State, "failed");
    EXPECT_EQ(m.Status().Error, r.error().message());
    EXPECT_EQ(RunExe(), "old\n");
    EXPECT_FALSE(fs::exists(exe_ + ".download"));
    // A successful swap leaves an ".old" file, so its absence shows that the installed program was
    // never moved aside.
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
  }
}

TEST_F(ManagerTest, AnAssetOfSizeZeroIsJudgedByItsDigestAlone) {
  Serve("/asset", Reply().Body(kNewBuild).NoLength());
  SetManifest(ManifestJSON("2.0.0", {AssetJSON(Url("/asset"), Sha256Hex(kNewBuild), 0)}));
  Manager m(BaseConfig());
  ASSERT_FALSE(m.Check({}).error.has_value());
  ASSERT_TRUE(m.ApplyWait({}).has_value()) << m.Status().Error;
  EXPECT_EQ(RunExe(), "new\n");
  // Neither the manifest nor the reply gives a length, so the total stays 0 even after a complete
  // download.
  EXPECT_EQ(m.Status().Total, 0);
}

// The cases in which several threads meet in the manager (also run under
// ThreadSanitizer).
class ManagerConcurrencyTest : public ManagerTest {};

TEST_F(ManagerConcurrencyTest, AppliesNeverOverlap) {
  // The server sends 4 of the 19 bytes and then waits, which keeps the download open for as long
  // as the test needs.
  Serve("/asset", Reply().Body(kNewBuild).HoldAfter(4));
  Manager m(BaseConfig());
  ASSERT_FALSE(m.Check({}).error.has_value());
  ASSERT_TRUE(m.Apply().has_value());
  server_->WaitHeld();
  // The server having sent the bytes does not mean the manager has counted them, so this polls for
  // up to 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && m.Status().Downloaded < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.Status().State, "downloading");
  EXPECT_EQ(m.Status().Downloaded, 4);
  EXPECT_EQ(m.Apply().error().message(), "更新任务进行中，请稍候");
  // A check while the download runs refreshes the manifest, not the state.
  CheckOutcome c = m.Check({});
  ASSERT_FALSE(c.error.has_value());
  EXPECT_EQ(c.status.State, "downloading");
  EXPECT_EQ(m.Apply().error().message(), "更新任务进行中，请稍候");
  server_->Release();
  // Apply returns once the work has started, so the end of the download has to be polled for too.
  for (int i = 0; i < 500 && m.Status().State == "downloading"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m.Status().State, "ready");
  EXPECT_EQ(RunExe(), "new\n");
}

TEST_F(ManagerConcurrencyTest, DestroyingTheManagerStopsARunningDownload) {
  Serve("/asset", Reply().Body(kNewBuild).HoldAfter(4));
  auto start = std::chrono::steady_clock::now();
  {
    // The manager is destroyed at the end of this block while the server still withholds the rest.
    // Its destructor must break off the transfer, since waiting for it to finish would never end.
    Manager m(BaseConfig());
    ASSERT_FALSE(m.Check({}).error.has_value());
    ASSERT_TRUE(m.Apply().has_value());
    server_->WaitHeld();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(10s));
  EXPECT_EQ(RunExe(), "old\n");
  EXPECT_FALSE(fs::exists(exe_ + ".download"));
  // Released only after the checks, so the download cannot have completed by itself.
  server_->Release();
}

TEST_F(ManagerConcurrencyTest, TheAutoCheckLogsWhatItFindsAndStopsPromptly) {
  Config cfg = BaseConfig();
  cfg.AutoCheckDelay = 0ms;
  cfg.AutoCheckJitter = 0ms;
  cfg.AutoCheckInterval = 50ms;
  std::stop_source stop;
  Manager m(cfg);
  m.StartAutoCheck(stop.get_token());
  // Two lines show that the check repeats and does not run just once.
  for (int i = 0; i < 500 && Log().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(Log().size(), 2u);
  EXPECT_EQ(Log()[0], "发现新版本 2.0.0（当前 1.0.0）——请在面板「设置 → 更新」确认安装");
  EXPECT_EQ(m.Status().State, "available");  // and nothing installed by itself
  EXPECT_EQ(RunExe(), "old\n");

  // Swapped while the checking thread runs; the mutex makes that safe to do, and the next round
  // sees the new reply.
  SetManifestReply(Reply().Status(503));
  const std::string failed = "自动检查更新失败（下轮重试）: 拉取更新清单失败: HTTP 503";
  auto logged_failure = [&] {
    std::vector<std::string> log = Log();
    return std::find(log.begin(), log.end(), failed) != log.end();
  };
  for (int i = 0; i < 500 && !logged_failure(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged_failure());

  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  // Stopped by the caller's signal, the thread is gone well before its next
  // 12-hour wait would end; the destructor's join then returns at once.
  size_t seen = Log().size();
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(Log().size(), seen + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(5s));
}

TEST_F(ManagerConcurrencyTest, TheAutoCheckEndsWithTheManager) {
  Config cfg = BaseConfig();
  cfg.AutoCheckInterval = std::chrono::hours(12);
  auto start = std::chrono::steady_clock::now();
  {
    Manager m(cfg);
    // The first delay is left at its default, so the thread is still waiting when the manager is
    // destroyed. The destructor must wake it, and the count of zero shows that it left without
    // checking.
    m.StartAutoCheck();  // waiting its first minute
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(5s));
  EXPECT_EQ(ManifestRequests(), 0);
}

}  // namespace
}  // namespace tavik::update
