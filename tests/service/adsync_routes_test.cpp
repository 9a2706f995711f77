// The /api/adsync/ routes of the real ad-sync plugin in the assembled
// service, over loopback HTTP: statuses, JSON shapes, daemon.toml as the
// saves leave it, and the creative file route with ranges and conditions.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "adsync/manager_test_support.h"
#include "adsync/plugin.h"
#include "adsync/views.h"
#include "base/file.h"
#include "tests/service/service_fixture.h"
#include "tests/service/wire_client.h"
#include "tests/support/fake_platform.h"

namespace tavik::testservice {
namespace {

using adsync::testing::Account;
namespace fs = std::filesystem;

// A file of 1,000 distinct-ish bytes, so a range shows which bytes came.
std::string Creative() {
  // The letters repeat every 26 bytes, so byte 0 is 'a', byte 20 is 'u' and byte 990 is 'c' (990 =
  // 38 * 26 + 2). The ranges asked for below therefore begin with different letters.
  std::string s;
  for (int i = 0; i < 1000; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// The service with the ad-sync plugin active, its exchanges and consent
// hosts on a loopback platform, and one folder holding a downloaded
// creative, a missing one, a link out and a named pipe.
struct RoutesRig {
  // The folders and the fake platform are declared before svc, so they are still there while the
  // service is being destroyed.
  testsupport::TempDir target;
  testsupport::TempDir outside;
  testsupport::FakePlatform api;
  // Its initialiser reads api.url(), so it must stay below api.
  adsync::ScopedEndpointsForTesting endpoints{adsync::EndpointsAt(api.url())};
  std::unique_ptr<Service> svc;
  adsync::adsyncPlugin* plugin = nullptr;

  // Starts the service and fills the store. On a failed start svc stays null, which is why the
  // tests check it first. disabled turns the sync off as a whole, not for one account.
  explicit RoutesRig(bool disabled = false) {
    ServiceOptions o;
    o.plugins = {.Enabled = {"adsync"}, .Disabled = {"beta"}};
    daemoncfg::AdSyncAccount tc = Account("tc", "tencent", target.path(), false);
    // The client ID and the redirect address reappear, percent-escaped where needed, in the
    // consent link that the status test expects.
    tc.TencentClientID = "tcid";
    tc.TencentClientSecret = "tsec";
    tc.TencentRedirectURI = "https://cb.example/t";
    tc.TencentAccessToken = "ta";
    tc.TencentRefreshToken = "tr";
    daemoncfg::AdSyncAccount m1 = Account("m1", "meta", target.path(), false);
    // The value is looked for later: it must survive a save with an empty token and must not show
    // up in the overview.
    m1.Token = "META-SECRET";
    // A folder whose store cannot open: a plain file.
    EXPECT_TRUE(WriteFile(outside.Join("not-a-dir"), "x").has_value());
    o.adsync.Accounts = {m1, tc, Account("bad", "meta", outside.Join("not-a-dir"), false)};
    // Index 2 is the "bad" account, the last in the list above.
    o.adsync.Accounts[2].Token = "t";
    // Copied before the options are moved into Start, and shared with the factory, so the plugin
    // does not depend on o.
    const auto section = std::make_shared<const daemoncfg::AdSyncConfig>(o.adsync);
    // The globals are filled by hand here, which lets the test set Disabled directly.
    o.extra_plugin = [section, disabled](adsync::SectionSaver save) -> std::unique_ptr<plugin::Plugin> {
      adsync::Globals g;
      g.GoogleVideo = "reference";
      g.Disabled = disabled;
      return std::make_unique<adsync::adsyncPlugin>(g, section, std::move(save));
    };
    auto started = Service::Start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    svc = std::move(*started);
    plugin = static_cast<adsync::adsyncPlugin*>(svc->extra_plugin());
    // Replaces the real providers with an empty script, so verifications answer with an empty
    // account list. The exchange of authorization codes does not go through it and still reaches
    // the fake platform. This has to be in place before the first request.
    plugin->manager()->SetProviderFactory(adsync::testing::ScriptedFactory(std::make_shared<adsync::testing::ProviderScript>()));
    Seed();
  }

  // Builds one asset for each outcome of the file route: ok is a regular file, gone has a row but
  // no file, link leads out of the folder, pipe is a named pipe and pending was never downloaded.
  // ASSERT macros return from the function, which works in this void method but not in the
  // constructor.
  void Seed() {
    const std::string dir = target.Join("meta/m1");
    ASSERT_TRUE(MakeDirs(dir, 0755).has_value());
    ASSERT_TRUE(WriteFile(dir + "/ok.mp4", Creative()).has_value());
    ASSERT_TRUE(WriteFile(outside.Join("secret.txt"), "secret").has_value());
    // The link's name lies inside the target folder while its content lies outside, so a check of
    // the path text alone would let it through.
    fs::create_symlink(outside.Join("secret.txt"), dir + "/link.mp4");
    // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
    // A route that simply opened the file would hang.
    ASSERT_EQ(::mkfifo((dir + "/pipe.mp4").c_str(), 0644), 0);
    // The store comes from the plugin's own manager, so the routes see these rows without a
    // restart.
    std::shared_ptr<adsync::Store> s = plugin->manager()->store(target.path()).value();
    std::vector<adsync::AssetRef> assets;
    for (const char* id : {"ok", "gone", "link", "pipe", "pending"}) {
      assets.push_back(adsync::AssetRef{id, "video", "", "", std::nullopt});
    }
    // Discovery creates the rows, and the loop below then updates four of them. Rows are addressed
    // as platform, colon and external ID, so "ok" becomes "meta:ok".
    ASSERT_TRUE(s->UpsertDiscovery("m1", "meta", {}, assets).has_value());
    for (const char* id : {"ok", "gone", "link", "pipe"}) {
      ASSERT_TRUE(
          s->UpdateAssetDownloaded(std::string("meta:") + id, std::string("meta/m1/") + id + ".mp4", "h", 1000)
              .has_value());
    }
  }

  // Sends one request over an exchange of its own. The request is taken by value because an empty
  // host is filled in with the service's address; a host set by the caller is kept.
  WireReply Do(WireRequest q) {
    if (q.host.empty()) q.host = svc->addr();
    return Exchange({.from = "", .to = "127.0.0.1", .port = svc->port()}, Format(q));
  }
  // The path parameter names the target folder in whose store the asset is looked up. It goes into
  // the query unescaped, so the folder's path must hold no characters that are special there.
  std::string File(std::string_view id) { return "/api/adsync/assets/" + std::string(id) + "/file?path=" + target.path(); }
};

struct RouteCase {
  std::string name;
  WireRequest request;
  int want_status;
  std::string want_body;  // the whole body, or with a trailing "*" its beginning
};

// A trailing "*" asks for a prefix: "abc*" accepts any body that starts with "abc", and "*" alone
// accepts every body. An empty string is no wildcard and demands an empty body.
void ExpectBody(const WireReply& r, const std::string& want) {
  if (!want.empty() && want.back() == '*') {
    EXPECT_TRUE(r.body.starts_with(want.substr(0, want.size() - 1))) << r.body;
  } else {
    EXPECT_EQ(r.body, want);
  }
}

TEST(AdSyncRoutesTest, EveryStatusOfTheSummaryTable) {
  RoutesRig rig;
  ASSERT_TRUE(rig.svc);
  const std::string t = rig.target.path();
  const std::vector<RouteCase> cases = {
      {"overview", {.target = "/api/adsync/overview"}, 200, R"({"disabled":false,"interval":"12h0m0s",*)"},
      {"bad JSON body", {.method = "PUT", .target = "/api/adsync/accounts", .body = "{nope"}, 400, "请求体解析失败: *"},
      {"save refused", {.method = "PUT", .target = "/api/adsync/accounts",
                        .body = R"({"id":"x","platform":"facebook","folder":"/f"})"},
       400, "platform 取值 \"facebook\" 不合法（可选 meta / google / oceanengine / qianchuan / tencent）\n"},
      {"delete of an unknown account", {.method = "DELETE", .target = "/api/adsync/accounts/nope"}, 404,
       "账号 nope 不存在\n"},
      {"consent link refused", {.method = "POST", .target = "/api/adsync/authorize_url",
                                .body = R"({"platform":"meta"})"},
       400, "平台 \"meta\" 无需生成授权链接（meta 用手工 token、google 用 OAuth Playground）\n"},
      {"consent link", {.method = "POST", .target = "/api/adsync/authorize_url", .body = R"({"account_id":"tc"})"},
       200, "{\"url\":\"" + rig.api.url() + "/oauth/authorize?client_id=tcid\\u0026redirect_uri=https%3A%2F%2Fcb.example%2Ft\\u0026state=*"},
      {"verify of an unknown account", {.method = "POST", .target = "/api/adsync/accounts/nope/verify"}, 502,
       "账号 nope 不存在\n"},
      {"verify without a body", {.method = "POST", .target = "/api/adsync/accounts/m1/verify"}, 200,
       "{\"accounts\":[]}\n"},
      {"verify with a body that is no JSON", {.method = "POST", .target = "/api/adsync/accounts/m1/verify", .body = "x"},
       400, "请求体解析失败: *"},
      {"sync of an unknown account", {.method = "POST", .target = "/api/adsync/accounts/nope/sync"}, 404,
       "账号 nope 不存在\n"},
      {"status of an unknown account", {.target = "/api/adsync/status?id=nope"}, 404, "账号 nope 不存在\n"},
      {"status of an account never run", {.target = "/api/adsync/status?id=tc"}, 200, "{\"runs\":[]}\n"},
      {"assets of a folder that cannot open", {.target = "/api/adsync/assets"}, 500, "创建侧车目录 *"},
      {"assets of a foreign folder", {.target = "/api/adsync/assets?folder=/nowhere&days=abc&limit=0"}, 200,
       "{\"items\":[]}\n"},
      {"a window beyond the calendar", {.target = "/api/adsync/insights?folder=" + t + "&scope=ad&scope_id=x&days=9223372036854775807"},
       200, "{\"points\":[]}\n"},
      {"unknown insights scope", {.target = "/api/adsync/insights?folder=" + t + "&scope=creative"}, 400,
       "scope 取值 \"creative\" 不合法（可选 asset / ad / campaign）\n"},
      {"insights without points", {.target = "/api/adsync/insights?folder=" + t + "&scope=ad&scope_id=x"}, 200,
       "{\"points\":[]}\n"},
      {"file without path", {.target = "/api/adsync/assets/meta:ok/file"}, 400, "缺少 path 参数（账号目标文件夹）\n"},
      {"file of an unknown asset", {.target = rig.File("meta:nope")}, 404, "素材不存在\n"},
      {"file in a foreign folder", {.target = "/api/adsync/assets/meta:ok/file?path=/nowhere"}, 404, "素材不存在\n"},
      {"file not downloaded", {.target = rig.File("meta:pending")}, 500, "素材尚未下载到本地（状态 pending）\n"},
      {"file linked out of the folder", {.target = rig.File("meta:link")}, 500, "路径非法\n"},
      {"file missing on disk", {.target = rig.File("meta:gone")}, 500, "*"},
      {"a named pipe answers at once", {.target = rig.File("meta:pipe")}, 500, "*"},
      // Last: the run it queues rediscovers the folder's assets.
      {"sync of a paused account is queued", {.method = "POST", .target = "/api/adsync/accounts/m1/sync"}, 200,
       R"({"task":{"ID":"*)"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = rig.Do(c.request);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    ExpectBody(r, c.want_body);
    // Errors are plain text and everything else in this table is JSON, so the status alone decides
    // which content type to expect.
    if (r.status >= 400) {
      EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(r.Get("content-type"), "application/json; charset=utf-8");
    }
  }
  // The queued manual sync is an adsync task of the account.
  bool queued = false;
  // The task is found by its fields whatever state it is in, so the test need not wait for the run
  // to finish.
  for (const server::TaskView& v : rig.svc->server().Tasks().ViewsForTesting()) {
    if (v.kind == "adsync" && v.path == "m1" && v.folder == t && v.target == "m1 name") queued = true;
  }
  EXPECT_TRUE(queued);
}

TEST(AdSyncRoutesTest, WithoutAManagerEveryRouteAnswers501AndDoesNothing) {
  RoutesRig rig;
  ASSERT_TRUE(rig.svc);
  // The plugin and its routes stay in the service; just the manager behind them is gone.
  rig.plugin->DropManagerForTesting();
  // Kept to show that the PUT and the DELETE below, which would otherwise edit the accounts, leave
  // the file untouched.
  const std::string before = ReadFile(rig.svc->config_path()).value();
  // One request for each route, with accounts and assets that exist in the rig, so that a 501
  // cannot be confused with an unknown ID.
  const std::vector<WireRequest> requests = {
      {.target = "/api/adsync/overview"},
      {.method = "PUT", .target = "/api/adsync/accounts", .body = R"({"id":"n","platform":"meta","folder":"/f","token":"t"})"},
      {.method = "DELETE", .target = "/api/adsync/accounts/m1"},
      {.method = "POST", .target = "/api/adsync/authorize_url", .body = R"({"account_id":"tc"})"},
      {.method = "POST", .target = "/api/adsync/accounts/m1/verify"},
      {.method = "POST", .target = "/api/adsync/accounts/m1/sync"},
      {.target = "/api/adsync/status?id=m1"},
      {.target = "/api/adsync/assets"},
      {.target = "/api/adsync/insights?scope=asset&scope_id=meta:ok"},
      {.target = rig.File("meta:ok")},
  };
  for (const WireRequest& q : requests) {
    SCOPED_TRACE(q.method + " " + q.target);
    WireReply r = rig.Do(q);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "广告素材同步未启用\n");
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(ReadFile(rig.svc->config_path()).value(), before) << "no save, no delete";
  // The sync request in the list must not leave a task behind even though it was answered with an
  // error.
  for (const server::TaskView& v : rig.svc->server().Tasks().ViewsForTesting()) EXPECT_NE(v.kind, "adsync");
}

TEST(AdSyncRoutesTest, SyncWhileDisabledAsAWholeIsRefusedAndQueuesNothing) {
  RoutesRig rig(/*disabled=*/true);
  ASSERT_TRUE(rig.svc);
  // The account exists, and the same request is accepted with 200 in a rig that is not disabled,
  // so the refusal comes from the global switch.
  WireReply r = rig.Do({.method = "POST", .target = "/api/adsync/accounts/m1/sync"});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "广告素材同步已禁用（TAVIK_ADSYNC_DISABLED=1）\n");
  for (const server::TaskView& v : rig.svc->server().Tasks().ViewsForTesting()) EXPECT_NE(v.kind, "adsync");
}

TEST(AdSyncRoutesTest, FileRouteServesRangesAndConditionsWithTheSandboxHeaders) {
  RoutesRig rig;
  ASSERT_TRUE(rig.svc);
  const std::string file = rig.File("meta:ok");
  // The same generator wrote ok.mp4, so the expected slices can be cut from this string.
  const std::string whole = Creative();

  WireReply full = rig.Do({.target = file});
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, whole);
  EXPECT_EQ(full.Get("content-type"), "video/mp4");
  EXPECT_EQ(full.Get("content-disposition"), "inline; filename=\"ok.mp4\"");
  EXPECT_EQ(full.Get("accept-ranges"), "bytes");
  EXPECT_EQ(full.Get("content-length"), "1000");
  EXPECT_FALSE(full.Has("cache-control"));
  // The server's own date is sent back in the conditional requests below, which saves the test
  // from formatting the file's time itself.
  const std::string modified = full.Get("last-modified");
  ASSERT_FALSE(modified.empty());

  // want_body follows the rules of ExpectBody, "*" included.
  struct Case {
    std::string name;
    WireRequest request;
    int want_status;
    std::string want_body;
  };
  // Range ends are inclusive, so 0-99 is 100 bytes, and "-10" means the last ten, 990 to 999. A
  // start of 5000 lies beyond the 1,000 bytes and gives 416. The file is newer than 2000, so
  // If-Unmodified-Since fails with 412, while If-Range with that date does not fail but drops the
  // range and sends the whole file with 200.
  const std::vector<Case> cases = {
      {"first 100 bytes", {.target = file, .headers = {{"Range", "bytes=0-99"}}}, 206, whole.substr(0, 100)},
      {"a suffix range", {.target = file, .headers = {{"Range", "bytes=-10"}}}, 206, whole.substr(990)},
      {"unchanged since", {.target = file, .headers = {{"If-Modified-Since", modified}}}, 304, ""},
      {"changed since a past date", {.target = file, .headers = {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}},
       412, "*"},
      {"a range past the end", {.target = file, .headers = {{"Range", "bytes=5000-6000"}}}, 416, "*"},
      {"If-Range with an old date sends it all",
       {.target = file, .headers = {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}}}, 200, whole},
      {"If-Range with the current date honours the range",
       {.target = file, .headers = {{"Range", "bytes=0-9"}, {"If-Range", modified}}}, 206, whole.substr(0, 10)},
      {"HEAD", {.method = "HEAD", .target = file}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireReply r = rig.Do(c.request);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    ExpectBody(r, c.want_body);
    // Checked for every case, so the headers must also be set on the 304, 412 and 416 answers and
    // not just when content is sent.
    EXPECT_EQ(r.Get("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Get("content-security-policy"), "sandbox");
    EXPECT_FALSE(r.Has("cache-control"));
    // HEAD has an empty body but must still announce the length that a GET would send.
    if (c.name == "HEAD") {
      EXPECT_EQ(r.Get("content-length"), "1000");
    }
    if (c.name == "first 100 bytes") {
      EXPECT_EQ(r.Get("content-range"), "bytes 0-99/1000");
    }
  }

  // Several ranges come back as one multipart body in which each part has its own Content-Range
  // line. The boundary text is not known beforehand, so the pieces are searched for instead of
  // comparing the whole body.
  WireReply multi = rig.Do({.target = file, .headers = {{"Range", "bytes=0-9,20-29"}}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_TRUE(multi.Get("content-type").starts_with("multipart/byteranges; boundary=")) << multi.Get("content-type");
  EXPECT_NE(multi.body.find(whole.substr(0, 10)), std::string::npos);
  EXPECT_NE(multi.body.find(whole.substr(20, 10)), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 20-29/1000"), std::string::npos) << multi.body;
  EXPECT_EQ(multi.Get("content-security-policy"), "sandbox");
}

// The [adsync] accounts of daemon.toml as toml++ reads them, by id.
std::map<std::string, const toml::table*> TomlAccounts(const toml::table& file) {
  // The map holds pointers into the parsed file, so that table must outlive it.
  std::map<std::string, const toml::table*> out;
  // If the section or the list is missing, as_array gives null and the map stays empty instead of
  // failing.
  if (const toml::array* a = file["adsync"]["accounts"].as_array()) {
    for (const toml::node& n : *a) {
      // An account without an id is filed under the empty string, and of two with the same id the
      // later one wins.
      if (const toml::table* t = n.as_table()) out[(*t)["id"].value_or(std::string())] = t;
    }
  }
  return out;
}

TEST(AdSyncRoutesTest, SavesDeletesAndVerificationsReachDaemonToml) {
  RoutesRig rig;
  ASSERT_TRUE(rig.svc);
  // Queued before the save, because the PUT itself exchanges the authorization code. The request
  // names no ad account; the 778899 expected in the file comes from this reply.
  rig.api.Push("POST /oauth/token", {.body = R"({"code":0,"data":{"access_token":"NEW-A","refresh_token":"NEW-R",)"
                                             R"("expires_in":3600,"authorizer_info":{"account_id":"778899"}}})"});
  // The spaces around the id and the capital in the platform are deliberate input: the file must
  // hold "t2" and "tencent".
  WireReply saved = rig.Do({.method = "PUT", .target = "/api/adsync/accounts",
                            .body = R"({"id":" t2 ","platform":"Tencent","folder":")" + rig.target.path() +
                                    R"(","enabled":true,"tencent_client_id":"c","tencent_client_secret":"s",)"
                                    R"("tencent_auth_code":"code-7"})"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"ok\":true}\n");
  // An existing account saved with empty secrets keeps them.
  WireReply kept = rig.Do({.method = "PUT", .target = "/api/adsync/accounts",
                           .body = R"({"id":"m1","platform":"meta","name":"改名","folder":")" + rig.target.path() +
                                   R"(","token":""})"});
  ASSERT_EQ(kept.status, 200) << kept.body;

  {
    // Parsed from disk again after the saves, so the checks see what was written and not what the
    // service holds in memory.
    toml::table file = toml::parse_file(rig.svc->config_path());
    auto accounts = TomlAccounts(file);
    ASSERT_TRUE(accounts.contains("t2"));
    const toml::table& t2 = *accounts["t2"];
    EXPECT_EQ(t2["platform"].value_or(std::string()), "tencent");
    EXPECT_EQ(t2["tencent_access_token"].value_or(std::string()), "NEW-A");
    EXPECT_EQ(t2["tencent_refresh_token"].value_or(std::string()), "NEW-R");
    EXPECT_EQ(t2["ad_account_ids"][0].value_or(std::string()), "778899");
    EXPECT_FALSE(t2.contains("tencent_auth_code")) << "codes are never stored";
    ASSERT_TRUE(accounts.contains("m1"));
    // The save sent an empty token, which means "unchanged", while the name sent along with it was
    // replaced.
    EXPECT_EQ((*accounts["m1"])["token"].value_or(std::string()), "META-SECRET");
    EXPECT_EQ((*accounts["m1"])["name"].value_or(std::string()), "改名");
  }
  // The overview must list the account just added, without a restart, and must not contain the
  // Meta token.
  WireReply overview = rig.Do({.target = "/api/adsync/overview"});
  EXPECT_EQ(overview.body.find("SECRET"), std::string::npos) << overview.body;
  EXPECT_NE(overview.body.find(R"("id":"t2")"), std::string::npos);

  // A code sent with a verification is exchanged and stored even though the
  // check that follows is the scripted provider's.
  rig.api.Push("POST /oauth/token", {.body = R"({"code":0,"data":{"access_token":"V-A","refresh_token":"V-R","expires_in":60}})"});
  WireReply verified = rig.Do({.method = "POST", .target = "/api/adsync/accounts/tc/verify", .body = R"({"auth_code":"vc"})"});
  EXPECT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(verified.body, "{\"accounts\":[]}\n");
  // The last token request belongs to this verification. Its body is form-encoded, hence the query
  // parser.
  EXPECT_EQ(http::QueryGet(http::ParseQuery(rig.api.Requests("/oauth/token").back().body), "authorization_code"), "vc");
  {
    toml::table file = toml::parse_file(rig.svc->config_path());
    // The map is a temporary, but the table it points to belongs to file and stays valid for the
    // whole expression.
    EXPECT_EQ((*TomlAccounts(file)["tc"])["tencent_access_token"].value_or(std::string()), "V-A");
  }

  WireReply gone = rig.Do({.method = "DELETE", .target = "/api/adsync/accounts/t2"});
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body, "{\"ok\":true}\n");
  // Read once more, since the earlier tables are snapshots from before the delete.
  toml::table file = toml::parse_file(rig.svc->config_path());
  EXPECT_FALSE(TomlAccounts(file).contains("t2"));
}

TEST(AdSyncRoutesTest, AssetsAndInsightsAnswerWithTheirLists) {
  RoutesRig rig;
  ASSERT_TRUE(rig.svc);
  const std::string t = rig.target.path();
  // None of the seeded assets has metrics, so ordering by spend is a tie. The checks below hold
  // whichever two of the five are returned.
  WireReply assets = rig.Do({.target = "/api/adsync/assets?folder=" + t + "&order_by=spend&limit=2"});
  ASSERT_EQ(assets.status, 200) << assets.body;
  EXPECT_TRUE(assets.body.starts_with(R"({"items":[{"id":"meta:)")) << assets.body;
  // Of the five assets just "pending" has no local file, so at least one of any two has a path
  // under meta/m1.
  EXPECT_NE(assets.body.find(R"("file_path":")" + t + "/meta/m1/"), std::string::npos) << assets.body;
  // An asset without metrics reports a cost of 0; the field is not left out.
  EXPECT_NE(assets.body.find(R"("cost_micros":0)"), std::string::npos);
  // Two of five; limit=0 would be fifty.
  size_t rows = 0;
  // Counts the items by their "ext_id" key. Each search starts one character after the last match,
  // so no match is counted twice and the loop ends at npos.
  for (size_t at = assets.body.find("\"ext_id\""); at != std::string::npos; at = assets.body.find("\"ext_id\"", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 2u);
}

}  // namespace
}  // namespace tavik::testservice
