/*
 * Runs whole account syncs against a scripted provider and a loopback file server, then checks the
 * files on disk, the rows in the folder's database, the log lines and the returned error. RunRig
 * holds these parts together: a test fills the script and the served files first and then calls
 * Run, during which the provider answers from the script. A test that needs another clock or
 * account folder builds a new Manager and has to set the scripted factory on it again. The last
 * test uses the real Meta provider instead, and the path and content type helpers are called
 * directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <dirent.h>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adsync/manager.h"
#include "adsync/manager_test_support.h"
#include "base/file.h"
#include "base/format.h"
#include "base/simulated_clock.h"
#include "base/strings.h"
#include "platform/process/process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/line_log.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using namespace std::chrono_literals;
using testing::Account;
using testing::Accounts;
using testsupport::LineLog;
using testing::ProviderScript;
using testing::Rows;
using testing::ScriptedFactory;
using testsupport::FakePlatform;
using testsupport::TempDir;
using ::testing::HasSubstr;

using Table = std::vector<std::vector<std::string>>;

// Names in a directory, dot files included, sorted because readdir promises no order. A directory
// that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes the digest from the sha256sum program, independent of the code under test. Its output
// starts with 64 hex digits, followed by the file name, which is cut off.
std::string FileSha256(const std::string& path) {
  process::Outcome out = process::Run({.program = "sha256sum", .args = {path}}, {});
  EXPECT_TRUE(out.ok());
  return out.stdout_text.substr(0, 64);
}

// The fields are set by position, so the arguments have to keep the order of AssetRef: id, type,
// name, link, extra.
AssetRef RefAsset(std::string id, std::string type, std::string name, std::string url = "",
               std::optional<json::Object> extra = std::nullopt) {
  return AssetRef{std::move(id), std::move(type), std::move(name), std::move(url), std::move(extra)};
}

// The time of day is UTC, not local: At(2026, 5, 31, 23h) is already 07:00 on 1 June in Shanghai.
SysTime At(int y, unsigned mo, unsigned d, std::chrono::seconds utc_time_of_day) {
  return std::chrono::sys_days{std::chrono::year{y} / mo / d} + utc_time_of_day;
}

// One account "acct" of `platform` into a scratch folder, a scripted
// provider, downloads from a loopback server.
struct RunRig {
  // Order matters here: folder is initialised from dir, and m comes last so that it is destroyed
  // before the clock, to which it holds a plain pointer.
  TempDir dir;
  std::string folder = dir.path();
  FakePlatform files;
  std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
  // The time stands at 10:00 UTC on 1 June 2026; the metric dates in the expected log lines rest
  // on it.
  std::shared_ptr<SimulatedClock> clock =
      std::make_shared<SimulatedClock>(At(2026, 6, 1, 10h), nullptr);
  LineLog log;
  std::unique_ptr<Manager> m;

  explicit RunRig(std::string platform = "meta", Globals g = {}, std::string account_id = "acct") {
    script->platform = platform;
    // A test that does not care about Google videos gets "reference", so that yt-dlp is not
    // started by accident.
    if (g.GoogleVideo.empty()) g.GoogleVideo = "reference";
    m = NewManager(g, Accounts({Account(account_id, platform, folder)}), nullptr, nullptr, {.clock = clock.get()});
    m->SetProviderFactory(ScriptedFactory(script));
  }
  // A video or image the server holds at "/<id>".
  void Serve(const std::string& id, const std::string& body, const std::string& ext) {
    files.Push("/" + id, {.body = body, .content_type = "application/octet-stream"});
    script->sources[id] = Source{files.url() + "/" + id, "", ext};
  }
  Result<void> Run(const std::string& id = "acct", const Context& ctx = {}) {
    // Uses the folder member as it is at the time of the call, which lets a test point the rig
    // elsewhere after construction.
    return m->RunAccount(ctx, folder, id, log.Sink());
  }
  // Ordered by seq, so row 0 is the first run and row 1 the second; cells are compared as text,
  // with "1" for a run that succeeded.
  Table Runs() { return Rows(folder, "SELECT ok, stats, error FROM sync_runs ORDER BY seq"); }
  Table Assets() {
    // Tests pick cells by position: 1 is the status, 2 the file path, 5 the source link and 6 the
    // error. Rows are sorted by external id, not by due order.
    return Rows(folder, "SELECT ext_id, status, file_path, content_sha256, bytes, source_url, error FROM assets "
                        "ORDER BY ext_id");
  }
};

// The stats text as the run stores it, with its keys in alphabetical order. The arguments come in
// another order: Stats(0, 3, 0, 0, 2, 1, 0) means three assets, two failed and one reference.
std::string Stats(int ads, int assets, int downloaded, int skipped, int failed, int references, int insights) {
  return Sprintf(R"({"ads":%d,"assets":%d,"downloaded":%d,"failed":%d,"insights":%d,"references":%d,"skipped":%d})",
                 ads, assets, downloaded, failed, insights, references, skipped);
}

// Two runs over the same discovery: the first writes both files, the second must find nothing due
// and still read metrics.
TEST(SyncRunTest, DownloadsDueAssetsAndSkipsThemNextTime) {
  RunRig rig;
  rig.script->discovery = Discovery{
      .ads = {Ad{"ad1", "Ad", "ACTIVE", "", "", "", {"v1", "i1"}}},
      .assets = {RefAsset("v1", "video", "Hero cut"), RefAsset("i1", "image", "Banner")}};
  rig.Serve("v1", "video bytes", "mp4");
  rig.Serve("i1", "png bytes", "png");
  AdInsight row;
  row.AdID = "ad1";
  row.Date = "2026-06-01";
  rig.script->insights = std::vector<AdInsight>{row};

  ASSERT_TRUE(rig.Run().has_value());
  // One ad, two assets, both downloaded, one metric row, and an empty error for a run that
  // succeeded.
  EXPECT_EQ(rig.Runs(), (Table{{"1", Stats(1, 2, 2, 0, 0, 0, 1), ""}}));
  const std::string video = "meta/acct/Hero cut__v1.mp4", image = "meta/acct/images/Banner__i1.png";
  EXPECT_EQ(ReadFile(rig.folder + "/" + video).value(), "video bytes");
  EXPECT_EQ(ReadFile(rig.folder + "/" + image).value(), "png bytes");
  // i1 sorts before v1. The byte counts are the lengths of the served bodies, 9 for "png bytes"
  // and 11 for "video bytes".
  EXPECT_EQ(rig.Assets(), (Table{{"i1", "downloaded", image, FileSha256(rig.folder + "/" + image), "9", "", ""},
                                 {"v1", "downloaded", video, FileSha256(rig.folder + "/" + video), "11", "", ""}}));
  EXPECT_TRUE(rig.log.Has("开始同步 acct（meta，目标 " + rig.folder + "）"));
  EXPECT_TRUE(rig.log.Has("发现广告 1 条、素材 2 个"));
  EXPECT_TRUE(rig.log.Has("待下载素材 2 个"));
  EXPECT_TRUE(rig.log.Has("  [Hero cut] 下载…"));
  EXPECT_TRUE(rig.log.Has("  [Hero cut] 已下载 11B"));
  // The window opens 89 days before 1 June, since today counts as one of the ninety.
  EXPECT_TRUE(rig.log.Has("投放数据 1 条（2026-03-04 ~ 2026-06-01）"));
  EXPECT_EQ(rig.log.Lines().back(), "同步结束：广告 1 / 素材 2 / 新下载 2 / 引用 0 / 失败 0 / 指标 1");
  // The external id is the helper account's first ad account id after trimAccountID.
  EXPECT_EQ(Rows(rig.folder, "SELECT external_id, last_error FROM accounts"), (Table{{"123", ""}}));

  LineLog second;
  ASSERT_TRUE(rig.m->RunAccount({}, rig.folder, "acct", second.Sink()).has_value());
  // Both assets move from downloaded to skipped, while the metric count is 1 again.
  EXPECT_EQ(rig.Runs()[1], (std::vector<std::string>{"1", Stats(1, 2, 0, 2, 0, 0, 1), ""}));
  for (const std::string& l : second.Lines()) EXPECT_FALSE(l.starts_with("待下载素材")) << l;
  // The first run leaves the cursor at yesterday, so the second asks for today once more instead
  // of making no request.
  EXPECT_EQ(rig.script->insight_calls.size(), 2u);
}

// Runs each combination of mode, YouTube id and link through a fresh rig. It shows that a download
// needs both the "ytdlp" mode and an id, and that the rest end as references without failing the
// run.
TEST(SyncRunTest, GoogleVideosAreReferencesOrGoThroughYtdlp) {
  TempDir bin;
  // The fake program writes "yt" to its fourth argument, so the test also pins where the output
  // path stands on the command line.
  testsupport::FakeProgram ytdlp(bin, "yt-dlp", {.stdout_text = "[download] 100%\n", .script = R"(printf 'yt' > "$4")"});
  const json::Object with_id{{"youtube_video_id", "dQw4w9WgXcQ"}};
  struct Case {
    std::string mode;
    AssetRef asset;
    std::vector<std::string> want;  // status, file_path, source_url
    std::string line;               // a log line the run must have written
  };
  // "anything" is an unknown mode and must act like "reference". In the second case the asset has
  // a link but no id, so the link is kept and the log says what was missing.
  const Case cases[] = {
      {"reference", RefAsset("g1", "video", "Clip", "", with_id),
       {"reference", "", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}, ""},
      {"ytdlp", RefAsset("g1", "video", "Clip", "https://youtu.be/x"),
       {"reference", "", "https://youtu.be/x"}, "  [Clip] 缺少 youtube_video_id，记引用"},
      {"anything", RefAsset("g1", "video", "Clip", "", with_id),
       {"reference", "", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}, ""},
      {"ytdlp", RefAsset("g1", "video", "Clip", "", with_id),
       {"downloaded", "google/acct/Clip__g1.mp4", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"},
       "  [Clip] 经 yt-dlp 下载（https://www.youtube.com/watch?v=dQw4w9WgXcQ）…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.asset.URL);
    Globals g;
    g.GoogleVideo = c.mode;
    g.YtdlpPath = ytdlp.path();
    RunRig rig("google", g);
    rig.script->discovery = Discovery{.ads = {}, .assets = {c.asset}};
    ASSERT_TRUE(rig.Run().has_value());
    Table assets = rig.Assets();
    ASSERT_EQ(assets.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{assets[0][1], assets[0][2], assets[0][5]}), c.want);
    const bool downloaded = c.want[0] == "downloaded";
    // The single asset counts either as downloaded or as a reference, never as both.
    EXPECT_EQ(rig.Runs()[0][1], Stats(0, 1, downloaded ? 1 : 0, 0, 0, downloaded ? 0 : 1, 0));
    if (!c.line.empty()) {
      EXPECT_TRUE(rig.log.Has(c.line));
    }
    if (downloaded) {
      EXPECT_EQ(ReadFile(rig.folder + "/" + c.want[1]).value(), "yt");
      EXPECT_THAT(ytdlp.Args().value(), ::testing::Contains("https://www.youtube.com/watch?v=dQw4w9WgXcQ"));
    }
    // Neither way may ask the provider for a direct source.
    EXPECT_TRUE(rig.script->resolved.empty());
  }
}

// Checks that a missing direct link does not fail an asset, and that the reported first failure
// follows the due order even when the assets fail in the opposite order.
TEST(SyncRunTest, NoDirectLinkIsAReferenceAndTwoFailuresReportTheFirstDue) {
  RunRig rig;
  rig.script->discovery = Discovery{.ads = {},
                                    .assets = {RefAsset("a", "video", "A"), RefAsset("b", "video", "B"),
                                               RefAsset("yt", "video", "YT", "https://youtu.be/z")}};
  rig.script->sources["a"] = Fail(std::string("boom a"));
  rig.script->sources["b"] = Fail(std::string("boom b"));
  // Wrapped on purpose: the run has to recognise the error through the added text.
  rig.script->sources["yt"] = Fail(Errorf("wrapped: %w", ErrNoDirectLink));
  // The due order, as the run will read it.
  std::shared_ptr<Store> store = rig.m->store(rig.folder).value();
  // The run makes this same upsert again. Doing it beforehand shows the order PendingAssets gives,
  // so the test need not assume one between a and b.
  ASSERT_TRUE(store->UpsertDiscovery("acct", "meta", {}, rig.script->discovery->assets).has_value());
  std::vector<std::string> due;
  const std::vector<AssetRow> pending = store->PendingAssets("acct").value();
  for (const AssetRow& r : pending) {
    if (r.ExtID != "yt") due.push_back(r.ExtID);
  }
  ASSERT_EQ(due.size(), 2u);
  // The first due failure happens last.
  std::atomic<bool> second_failed{false};
  // Called on the worker threads. The first due asset waits here until the other one has come this
  // far, which needs two downloads in progress at once.
  rig.script->on_resolve = [&](const std::string& id) {
    if (id == due[1]) second_failed = true;
    if (id != due[0]) return;
    // The limit of 20 seconds keeps the test from hanging if the second asset is never started.
    for (auto end = std::chrono::steady_clock::now() + 20s; !second_failed && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(1ms);
    }
  };
  Result<void> r = rig.Run();
  ASSERT_FALSE(r.has_value());
  // due[0] failed later in time, yet it is the one the message has to name.
  EXPECT_EQ(r.error().message(), "2 个素材下载失败（首个: boom " + due[0] + "）");
  // Three assets were due: two failed and the one without a direct link is the reference. The
  // run's stored error is the same text that Run returned.
  EXPECT_EQ(rig.Runs(), (Table{{"0", Stats(0, 3, 0, 0, 2, 1, 0), r.error().message()}}));
  EXPECT_TRUE(rig.log.Has("⚠️  2 个素材下载失败"));
  // Metrics were still read.
  EXPECT_EQ(rig.script->insight_calls.size(), 1u);
  Table assets = rig.Assets();
  // Rows are sorted by external id: a, b, yt. So row 0 is a with its own error, and row 2 is the
  // reference with its original link.
  EXPECT_EQ(assets[0][1], "failed");
  EXPECT_EQ(assets[0][6], "boom a");
  EXPECT_EQ((std::vector<std::string>{assets[2][1], assets[2][5]}),
            (std::vector<std::string>{"reference", "https://youtu.be/z"}));
  EXPECT_EQ(Rows(rig.folder, "SELECT last_error FROM accounts"), (Table{{r.error().message()}}));
}

// Separates failures that leave a run row from those that do not; the boundary is StartRun in
// RunAccount.
TEST(SyncRunTest, FailuresBeforeAndAfterTheRunStarts) {
  {
    SCOPED_TRACE("discovery fails: a recorded run with zeros");
    RunRig rig;
    rig.script->discovery = Fail(std::string("denied"));
    Result<void> r = rig.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "拉取广告与素材清单: denied");
    // Discovery fails before any count is set, so the row holds zeros along with the wrapped
    // error.
    EXPECT_EQ(rig.Runs(), (Table{{"0", Stats(0, 0, 0, 0, 0, 0, 0), "拉取广告与素材清单: denied"}}));
    EXPECT_EQ(rig.log.Lines().back(), "同步结束：广告 0 / 素材 0 / 新下载 0 / 引用 0 / 失败 0 / 指标 0");
  }
  {
    SCOPED_TRACE("account deleted after queueing: no run");
    RunRig rig;
    // Removes the account before the run looks it up, as happens when it is deleted while its task
    // is waiting.
    rig.m->Reload(Accounts({}));
    Result<void> r = rig.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "账号 acct 不存在（可能已被删除）");
    // The lookup comes before the store is opened, so not even the database file is created.
    EXPECT_FALSE(EntryExists(rig.folder + "/.tavik/ads.db"));
    EXPECT_TRUE(rig.log.Lines().empty());
  }
  {
    SCOPED_TRACE("provider construction fails: no run");
    RunRig rig;
    // The factory is called after the store is opened but before StartRun, so here the sync_runs
    // table exists and is empty.
    rig.m->SetProviderFactory([](std::string_view, const daemoncfg::AdSyncAccount&)
                                  -> Result<std::unique_ptr<Provider>> { return Fail(std::string("no token")); });
    Result<void> r = rig.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no token");
    EXPECT_TRUE(rig.Runs().empty());
  }
}

// Cancels from inside the first resolve, while more assets are due than there are workers.
TEST(SyncRunTest, CancellationStartsNothingMoreAndCountsTheRestAsReferences) {
  RunRig rig;
  std::vector<AssetRef> assets;
  for (int i = 0; i < 6; ++i) {
    assets.push_back(RefAsset("v" + std::to_string(i), "video", "V"));
    rig.Serve("v" + std::to_string(i), "x", "mp4");
  }
  rig.script->discovery = Discovery{.ads = {}, .assets = assets};
  CancelSource cancel;
  // Both workers may call this; the first call already cancels the context that the run, its
  // downloads and the metrics request share.
  rig.script->on_resolve = [&](const std::string&) { cancel.Cancel(); };
  Result<void> r = rig.Run("acct", cancel.context());
  ASSERT_FALSE(r.has_value());
  // Downloads failed as well, but the metrics error is the one returned, since runSync checks it
  // first.
  EXPECT_EQ(r.error().message(), "拉取投放数据: context canceled");
  const size_t started = rig.script->resolved.size();
  EXPECT_GE(started, 1u);
  // A second worker may have started before the cancel took effect; a third would need a free
  // place and a context that is still live.
  EXPECT_LE(started, 2u);
  Table runs = rig.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "0");
  // Started downloads fail on the cancelled context; the rest are references.
  EXPECT_EQ(runs[0][1], Stats(0, 6, 0, 0, static_cast<int>(started), 6 - static_cast<int>(started), 0));
}

// Three ways a path could leave the target folder: characters in the names, an account id with
// "..", and a symbolic link already on disk.
TEST(SyncRunTest, FileNamesStayInsideTheTargetFolder) {
  {
    SCOPED_TRACE("a/b:c and an external id with a slash, a quote and a line break");
    RunRig rig;
    const std::string ext = "x/y\"z\r\n";
    rig.script->discovery = Discovery{.ads = {}, .assets = {RefAsset(ext, "video", "a/b:c")}};
    // Served at a plain "/f", because this external id cannot be part of a URL path.
    rig.files.Push("/f", {.body = "data"});
    rig.script->sources[ext] = Source{rig.files.url() + "/f", "", "mp\"4\n"};
    ASSERT_TRUE(rig.Run().has_value());
    // A single entry shows that the slashes made no directories. Slash, colon and quote each
    // become an underscore, and the line breaks at the ends leave nothing behind.
    EXPECT_EQ(Entries(rig.folder + "/meta/acct"), (std::vector<std::string>{"a_b_c__x_y_z.mp_4"}));
    EXPECT_EQ(rig.Assets()[0][2], "meta/acct/a_b_c__x_y_z.mp_4");
  }
  {
    SCOPED_TRACE("an account id leading out");
    TempDir outer;
    // The target lies inside another scratch folder, so a file written one level too high would
    // show up there: "meta/../../x" from target leads to outer/x.
    const std::string folder = outer.Join("target");
    ASSERT_TRUE(MakeDirs(folder).has_value());
    RunRig rig("meta", {}, "../../x");
    rig.folder = folder;
    Globals g;
    g.GoogleVideo = "reference";
    // The rig's own manager has the account pointing at the rig's folder, so a new one is built
    // for the nested target, and it needs the scripted factory again.
    rig.m = NewManager(g, Accounts({Account("../../x", "meta", folder)}), nullptr,
                       nullptr, {.clock = rig.clock.get()});
    rig.m->SetProviderFactory(ScriptedFactory(rig.script));
    rig.script->discovery = Discovery{.ads = {}, .assets = {RefAsset("v1", "video", "V")}};
    rig.Serve("v1", "data", "mp4");
    Result<void> r = rig.Run("../../x");
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("越出目标目录"));
    EXPECT_EQ(Entries(outer.path()), (std::vector<std::string>{"target"}));
    // Only the database folder exists: the path is refused before the platform or account
    // directories are made.
    EXPECT_EQ(Entries(folder), (std::vector<std::string>{".tavik"}));
    EXPECT_EQ(rig.Assets()[0][1], "failed");
  }
  {
    SCOPED_TRACE("a link pointing out of the folder");
    TempDir elsewhere;
    RunRig rig;
    // The relative path "meta/acct/V__v1.mp4" has no ".." in it, so the escape shows only when the
    // link itself is followed.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (rig.folder + "/meta").c_str()), 0);
    rig.script->discovery = Discovery{.ads = {}, .assets = {RefAsset("v1", "video", "V")}};
    rig.Serve("v1", "data", "mp4");
    Result<void> r = rig.Run();
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), HasSubstr("越出目标目录"));
    EXPECT_TRUE(Entries(elsewhere.path()).empty());
  }
}

TEST(AssetPathTest, LayoutAndContentTypes) {
  daemoncfg::AdSyncAccount acct;
  acct.ID = "shop";
  AssetRow row;
  row.Platform = "tencent";
  row.Type = "image";
  // Spaces at both ends and the leading dots are dropped, so the file does not become a hidden
  // one.
  row.Name = "  ..Summer  ";
  row.ExtID = "12345";
  EXPECT_EQ(assetRelPath("jpg", acct, row), "tencent/shop/images/Summer__12345.jpg");
  row.Type = "video";
  // An empty name is replaced by "asset", which keeps the part before the two underscores from
  // being blank.
  row.Name = "";
  row.ExtID = "ab12cd";
  EXPECT_EQ(assetRelPath("mp4", acct, row), "tencent/shop/asset__ab12cd.mp4");
  // Covers upper-case extensions, the fallback for .avi, an unknown extension, and a dot that is
  // in the directory name instead of the file name.
  const std::pair<std::string, std::string> types[] = {
      {"a/b/c.MP4", "video/mp4"},      {"x.avi", "video/x-msvideo"},   {"x.PNG", "image/png"},
      {"x.unknown", "application/octet-stream"}, {"dir.d/noext", "application/octet-stream"},
      {"noext", "application/octet-stream"}};
  for (const auto& [p, want] : types) EXPECT_EQ(AssetContentType(p), want) << p;
}

// One clock setting with the request it must lead to. now and first are UTC instants, while the
// two cursors are calendar days in the given zone.
struct WindowCase {
  std::string name;
  std::string zone;
  SysTime now;
  int64_t lookback;
  std::string cursor;               // empty: none
  std::optional<SysTime> first;     // none: no request
  std::string cursor_after;
};

// Checks start, end and cursor of the metrics window in zones where the local day differs from the
// UTC day, and across a change of the clocks.
TEST(SyncInsightsTest, WindowsAreLocalCalendarDays) {
  // 2026-03-29 02:00 CET is when Berlin moves to CEST.
  const SysTime berlin_after = At(2026, 3, 29, 22h + 30min);  // 2026-03-30 00:30 CEST
  // Still 31 May in UTC but 1 June locally, so the cursor must end at 31 May; a day taken from UTC
  // would give 30 May.
  const SysTime shanghai = At(2026, 5, 31, 23h);              // 2026-06-01 07:00 CST
  // Two of the starts worked out: a cursor of 28 March opens at midnight on 29 March, still CET,
  // which is 23:00 UTC on the 28th. Ninety days back from 07:00 on 1 June in Shanghai is 07:00 on
  // 4 March, or 23:00 UTC on the 3rd.
  const std::vector<WindowCase> cases = {
      {"two days back across the change", "Europe/Berlin", berlin_after, 2, "", At(2026, 3, 28, 23h + 30min),
       "2026-03-29"},
      {"cursor of yesterday opens at today's local midnight", "Europe/Berlin", berlin_after, 90, "2026-03-29",
       At(2026, 3, 29, 22h), "2026-03-29"},
      {"cursor before the change", "Europe/Berlin", berlin_after, 90, "2026-03-28", At(2026, 3, 28, 23h),
       "2026-03-29"},
      {"cursor of today: no request", "Europe/Berlin", berlin_after, 90, "2026-03-30", std::nullopt, "2026-03-30"},
      {"look-back 1 is today only", "Asia/Shanghai", shanghai, 1, "", shanghai, "2026-05-31"},
      {"look-back 1 and a cursor of yesterday", "Asia/Shanghai", shanghai, 1, "2026-05-31", shanghai, "2026-05-31"},
      {"ninety days back", "Asia/Shanghai", shanghai, 90, "", At(2026, 3, 3, 23h), "2026-05-31"},
      {"an unreadable cursor is none", "Asia/Shanghai", shanghai, 2, "2026-02-30", At(2026, 5, 30, 23h),
       "2026-05-31"},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Globals g;
    g.Lookback = c.lookback;
    RunRig rig("meta", g);
    rig.m.reset();  // before the clock it reads
    rig.clock = std::make_shared<SimulatedClock>(c.now, date::locate_zone(c.zone));
    rig.m = NewManager(g, Accounts({Account("acct", "meta", rig.folder)}), nullptr, nullptr, {.clock = rig.clock.get()});
    rig.m->SetProviderFactory(ScriptedFactory(rig.script));
    // Opened through the new manager, so the cursor goes to the folder the run will use and can be
    // read back afterwards.
    std::shared_ptr<Store> store = rig.m->store(rig.folder).value();
    if (!c.cursor.empty()) {
      ASSERT_TRUE(store->SetCursor("acct", c.cursor).has_value());
    }
    ASSERT_TRUE(rig.Run().has_value());
    if (!c.first) {
      // No request is a success too: Run returned a value above, and the cursor check below
      // expects it unchanged.
      EXPECT_TRUE(rig.script->insight_calls.empty());
    } else {
      ASSERT_EQ(rig.script->insight_calls.size(), 1u);
      EXPECT_EQ(rig.script->insight_calls[0].first, *c.first);
      // The window ends at the current instant, not at the end of the day.
      EXPECT_EQ(rig.script->insight_calls[0].second, c.now);
    }
    EXPECT_EQ(store->Cursor("acct"), c.cursor_after);
  }
}

// The real Meta provider against its loopback fake, files from the same server.
TEST(SyncRunTest, MetaRunStoresTheFilesDigests) {
  FakePlatform api;
  // The endpoints must point at the loopback server before the run starts, and stay so until the
  // test ends.
  ScopedEndpointsForTesting endpoints(EndpointsAt(api.url()));
  TempDir dir;
  api.Push("/v26.0/me/adaccounts",
           {.body = R"({"data":[{"id":"act_5","name":"Shop","currency":"USD","account_status":1}]})"});
  // The server's address is known only at run time, so the picture link carries a marker that is
  // replaced here. The video has just an id, and its file address comes from the separate answer
  // for v77 below.
  api.Push("/v26.0/act_5/ads", {.body = strings::ReplaceAll(R"({"data":[{"id":"9001","name":"Spring","status":"ACTIVE",
      "adcreatives":[{"id":"c1","object_story_spec":{"video_data":{"video_id":"v77","title":"Hero"}}},
                     {"id":"c2","object_story_spec":{"photo_data":{"link_data":{"picture":"{{BASE}}/pic.png"}}}}]}]})",
                                                            "{{BASE}}", api.url())});
  api.Push("/v26.0/v77", {.body = R"({"id":"v77","source":")" + api.url() + R"(/v77.mp4","original_file_name":"hero.mp4"})"});
  std::string video(300000, '\0');
  // The pattern takes all values from 0 to 250 and repeats after 251 bytes, so it holds zero bytes
  // and bytes that are not text; a body cut short would change the digest.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 131 % 251);
  api.Push("/v77.mp4", {.body = video, .content_type = "video/mp4"});
  api.Push("/pic.png", {.body = "\x89PNG fake picture", .content_type = "image/png"});
  api.Push("/v26.0/act_5/insights", {.body = R"({"data":[{"ad_id":"9001","date_start":"2026-06-01","impressions":"5"}]})"});

  daemoncfg::AdSyncAccount a = Account("shop", "meta", dir.path());
  a.Token = "tok";
  a.AdAccountIDs = {"act_5"};
  Globals g;
  g.GoogleVideo = "reference";
  // No factory is set here, so the manager uses its own, which builds the real provider.
  auto m = NewManager(g, Accounts({a}), nullptr, nullptr);
  LineLog log;
  Result<void> r = m->RunAccount({}, dir.path(), "shop", log.Sink());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Sorted by path, the video comes first: "Hero__v77.mp4" starts with an upper-case letter, which
  // sorts before "images/".
  Table files = Rows(dir.path(), "SELECT file_path, content_sha256 FROM assets ORDER BY file_path");
  ASSERT_EQ(files.size(), 2u);
  for (const auto& row : files) {
    // The digest stored during the download has to match one computed afresh from the file on
    // disk.
    EXPECT_EQ(FileSha256(dir.path() + "/" + row[0]), row[1]) << row[0];
  }
  EXPECT_EQ(files[0][0], "meta/shop/Hero__v77.mp4");
  EXPECT_EQ(Rows(dir.path(), "SELECT count(*) FROM insights_daily"), (Table{{"1"}}));
}

}  // namespace
}  // namespace tavik::adsync
