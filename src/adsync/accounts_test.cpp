/*
 * Runs the manager's account operations against a temporary daemon.toml and a scripted loopback
 * platform, then compares three things: the returned result, the manager's section in memory and
 * the file read back from disk. Most tests build a rig, load accounts with Reload once the
 * temporary folder is known, queue the platform's replies, and make the call. Failure tests take
 * the file's text first and demand the same text afterwards. The verify tests swap in a scripted
 * provider, while code exchanges still go through the loopback platform. The last test runs saves,
 * token writes, a delete and reads from several threads and checks what remains.
 */
#include "adsync/accounts.h"

#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "adsync/manager.h"
#include "adsync/manager_test_support.h"
#include "adsync/token_platforms.h"
#include "adsync/views.h"
#include "base/file.h"
#include "base/strings.h"
#include "daemoncfg/config.h"
#include "platform/http/url.h"
#include "tests/support/fake_platform.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using daemoncfg::AdSyncAccount;
using testsupport::FakePlatform;
using testsupport::LoggedRequest;
using testsupport::TempDir;

// Replies are queued under method plus path, while the request log is looked up by path alone.
constexpr std::string_view kOceanToken = "POST /open_api/oauth2/access_token/";
constexpr std::string_view kTencentToken = "POST /oauth/token";

// Fills the app id and secret as well as the Google credentials, so a save that wrongly clears a
// field the form left empty shows up when whole accounts are compared.
AdSyncAccount Google(std::string id, std::string folder) {
  AdSyncAccount a = testing::Account(std::move(id), "google", std::move(folder));
  a.DeveloperToken = "dev";
  a.ClientID = "cid";
  a.ClientSecret = "csec";
  a.RefreshToken = "rt";
  a.LoginCustomerID = "111";
  a.AppID = "app";
  a.AppSecret = "asec";
  return a;
}

// The platform is a parameter because "oceanengine" and "qianchuan" accounts keep their
// credentials in the same Ocean fields and go through the same exchange.
AdSyncAccount Ocean(std::string id, std::string platform, std::string folder) {
  AdSyncAccount a = testing::Account(std::move(id), std::move(platform), std::move(folder));
  a.OceanAppID = "1700000000";
  a.OceanSecret = "osec";
  a.OceanRedirectURI = "https://cb.example/ocean";
  a.OceanAccessToken = "oa";
  a.OceanRefreshToken = "or";
  a.OceanTokenExpiresAt = "2030-01-01T00:00:00Z";
  return a;
}

// The token values "ta" and "tr" differ from those in the queued replies, so a check can tell a
// kept token from a replaced one.
AdSyncAccount Tencent(std::string id, std::string folder) {
  AdSyncAccount a = testing::Account(std::move(id), "tencent", std::move(folder));
  a.TencentClientID = "tcid";
  a.TencentClientSecret = "tsec";
  a.TencentRedirectURI = "https://cb.example/tencent";
  a.TencentAccessToken = "ta";
  a.TencentRefreshToken = "tr";
  a.TencentTokenExpiresAt = "2030-01-01T00:00:00Z";
  return a;
}

// A manager over a real daemon.toml and a loopback platform for the code
// exchanges and consent hosts.
struct Rig {
  // Declaration order matters here: the endpoints need the running platform's URL, and both paths
  // need the directory. The manager comes last so that it is destroyed first, while the flag and
  // path its save callback reads through `this` still exist. That captured `this` also means a rig
  // must stay where it was built.
  TempDir dir;
  FakePlatform api;
  ScopedEndpointsForTesting endpoints{EndpointsAt(api.url())};
  std::string toml = dir.Join("daemon.toml");
  std::string folder = dir.Join("ads");
  // The callback looks at this on each save, so a test can make one call fail and let the next
  // succeed.
  bool fail_save = false;
  std::unique_ptr<Manager> mgr;

  // Writes the file before the manager exists, so tests start from a daemon.toml that can be read.
  // The accounts are copied into the config first and moved into the manager afterwards; the other
  // way round would save an emptied list.
  explicit Rig(std::vector<AdSyncAccount> accounts) {
    daemoncfg::Config c;
    c.AdSync.Accounts = accounts;
    EXPECT_TRUE(c.Save(toml).has_value());
    mgr = NewManager(Globals{}, testing::Accounts(std::move(accounts)),
                     [this](daemoncfg::AdSyncConfig s) -> Result<void> {
                       // Returns before touching the file, so a failing save leaves the old text
                       // in place. The tests expect this message back unchanged.
                       if (fail_save) return Fail(std::string("磁盘已满"));
                       // Starts from a default config and sets the ad-sync section, so the file
                       // holds what the manager passed in and nothing carried over from the
                       // previous text.
                       daemoncfg::Config c;
                       c.AdSync = std::move(s);
                       return c.Save(toml);
                     },
                     nullptr);
  }
  // Gives the raw text, so comparing before and after catches a rewrite of the file as well as a
  // changed field.
  std::string File() const { return ReadFile(toml).value(); }
  // The account as daemon.toml holds it now.
  std::optional<AdSyncAccount> Saved(std::string_view id) const {
    // Loads from disk on each call, which checks what was persisted and not what the manager
    // remembers. An unreadable file and an unknown id both give nullopt, but the unreadable file
    // also records a test failure, so a check that an account is gone cannot pass by accident.
    Result<daemoncfg::Config> c = daemoncfg::Load(toml);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    if (!c) return std::nullopt;
    for (const AdSyncAccount& a : c->AdSync.Accounts) {
      if (a.ID == id) return a;
    }
    return std::nullopt;
  }
};

// One row of the save table. `want` takes the folder as an argument because the temporary path is
// not known when the table is built; rows that expect an error leave it null and it is not called.
struct SaveCase {
  std::string name;
  std::vector<AdSyncAccount> stored;  // folders are replaced by the rig's
  AccountInput input;
  std::string want_error = {};  // empty: success
  std::function<AdSyncAccount(const std::string& folder)> want = nullptr;
};

// Each row gets its own rig, so rows cannot affect one another. "F" in an input folder stands for
// the rig's folder. Expected accounts are compared whole, which makes any field a row does not
// mention part of the check.
TEST(SaveAccountTest, FillsTheStoredEntryByTheTable) {
  const std::vector<SaveCase> cases = {
      {"empty secrets keep every stored one; empty login id clears it",
       {Google("g", "")},
       AccountInput{.ID = "g", .Platform = "google", .Folder = "F", .Enabled = false},
       "",
       [](const std::string& f) {
         // The enabled flag and the login id are the two fields expected to change: the form's
         // false and "" are taken as sent, while the empty secrets leave "dev", "cid", "csec" and
         // "rt" as they were.
         AdSyncAccount a = Google("g", f);
         a.Enabled = false;
         a.LoginCustomerID = "";
         return a;
       }},
      {"sent values replace stored ones as they are, masks included",
       {Google("g", "")},
       AccountInput{.ID = "g", .Platform = "google", .Name = "新名", .Folder = "F", .Enabled = true,
                    .AdAccountIDs = {"9"}, .ClientSecret = "***", .LoginCustomerID = "222"},
       "",
       [](const std::string& f) {
         // An empty secret is what means "keep". A mask such as "***" is an ordinary value and
         // replaces the stored "csec".
         AdSyncAccount a = Google("g", f);
         a.Name = "新名";
         a.AdAccountIDs = {"9"};
         a.ClientSecret = "***";
         a.LoginCustomerID = "222";
         return a;
       }},
      {"platform trimmed and lower-cased, id trimmed",
       {},
       AccountInput{.ID = "  m1 ", .Platform = " Meta ", .Name = "M", .Folder = "F", .Token = "tok"},
       "",
       [](const std::string& f) {
         // Starts from a default account, so it also requires that a new entry gets no value the
         // form did not send. The id "  m1 " becomes "m1" and " Meta " becomes "meta".
         AdSyncAccount a;
         a.ID = "m1";
         a.Platform = "meta";
         a.Name = "M";
         a.Folder = f;
         a.Token = "tok";
         return a;
       }},
      {"unknown platform", {}, AccountInput{.ID = "m1", .Platform = "facebook", .Folder = "F", .Token = "t"},
       R"(platform 取值 "facebook" 不合法（可选 meta / google / oceanengine / qianchuan / tencent）)"},
      {"blank id", {}, AccountInput{.ID = " \t", .Platform = "meta", .Folder = "F"}, "账号 id 不能为空"},
      {"blank folder", {}, AccountInput{.ID = "m1", .Platform = "meta", .Folder = "   ", .Token = "t"},
       "同步目标文件夹不能为空"},
      {"folder with surrounding blanks is stored as sent",
       {},
       AccountInput{.ID = "m1", .Platform = "meta", .Folder = " F ", .Token = "t"},
       "",
       [](const std::string& f) {
         // The folder is treated differently from the id: one made of blanks alone is refused, but
         // surrounding blanks on a real path are kept.
         AdSyncAccount a;
         a.ID = "m1";
         a.Platform = "meta";
         a.Folder = " " + f + " ";
         a.Token = "t";
         return a;
       }},
      {"a new Tencent account without a code has no tokens",
       {},
       AccountInput{.ID = "tc", .Platform = "tencent", .Folder = "F", .TencentClientID = "c",
                    .TencentClientSecret = "s"},
       "adsync.accounts[tc]: 腾讯账号缺少授权 token——请在面板表单填授权码 auth_code（授权后从跳转地址栏复制），保存时自动换取"},
      {"an Ocean code on a Google account is ignored",
       {},
       AccountInput{.ID = "g2", .Platform = "google", .Folder = "F", .DeveloperToken = "d", .ClientID = "c",
                    .ClientSecret = "s", .RefreshToken = "r", .OceanAuthCode = "code"},
       "",
       [](const std::string& f) {
         // The Ocean fields stay empty, and the empty request log checked at the end of the loop
         // shows that the code was not sent anywhere.
         AdSyncAccount a;
         a.ID = "g2";
         a.Platform = "google";
         a.Folder = f;
         a.DeveloperToken = "d";
         a.ClientID = "c";
         a.ClientSecret = "s";
         a.RefreshToken = "r";
         return a;
       }},
      {"an existing Tencent account keeps its tokens without a code",
       {Tencent("tc", "")},
       AccountInput{.ID = "tc", .Platform = "tencent", .Name = "改名", .Folder = "F", .Enabled = true},
       "",
       [](const std::string& f) {
         // The form sends no client id, secret or redirect either, so those stored values must
         // survive along with the tokens.
         AdSyncAccount a = Tencent("tc", f);
         a.Name = "改名";
         return a;
       }},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AdSyncAccount> stored = c.stored;
    // The folder path exists only once the rig does, so the stored accounts go in afterwards: into
    // the manager through Reload, and into daemon.toml through a direct save. Both must agree, or
    // the checks below would compare different starting points.
    Rig rig({});
    for (AdSyncAccount& a : stored) a.Folder = rig.folder;
    rig.mgr->Reload(testing::Accounts(stored));
    {
      daemoncfg::Config seeded;
      seeded.AdSync.Accounts = stored;
      ASSERT_TRUE(seeded.Save(rig.toml).has_value());
    }
    const std::string before = rig.File();
    AccountInput in = c.input;
    // Replaces just the placeholder, so " F " keeps its blanks around the real path and the "   "
    // of the blank-folder row stays blank.
    in.Folder = strings::ReplaceAll(in.Folder, "F", rig.folder);
    Result<void> r = rig.mgr->SaveAccount(in);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
      // A refused save must leave no trace in the file or in memory.
      EXPECT_EQ(rig.File(), before);
      EXPECT_EQ(rig.mgr->section()->Accounts, stored);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const AdSyncAccount want = c.want(rig.folder);
    // Looked up by the expected id, so an account saved under an untrimmed "  m1 " would not be
    // found.
    std::optional<AdSyncAccount> saved = rig.Saved(want.ID);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, want);
    // The rows store at most one account, so the new or updated entry is the last one.
    EXPECT_EQ(rig.mgr->section()->Accounts.back(), want);
    EXPECT_EQ(rig.api.log().size(), 0u) << "no code was to be exchanged";
  }
}

// Follows a new account from form to file: the code is exchanged with the client id from the same
// form, and the reply supplies the tokens, the expiry and the ad account id.
TEST(SaveAccountTest, TencentCodeIsExchangedAndFillsTheAuthorisedAccount) {
  Rig rig({});
  rig.api.Push(std::string(kTencentToken),
               {.body = R"({"code":0,"data":{"access_token":"A1","refresh_token":"R1","access_token_expires_in":7200,)"
                        R"("authorizer_info":{"account_id":12345678901234567}}})"});
  // Taken before the call, as a lower bound for the stored expiry.
  const SysTime before = std::chrono::system_clock::now();
  ASSERT_TRUE(rig.mgr
                  ->SaveAccount({.ID = "tc", .Platform = "tencent", .Folder = rig.folder, .TencentClientID = "c",
                                 .TencentClientSecret = "s", .TencentAuthCode = "  code-1  "})
                  .has_value());
  const LoggedRequest req = rig.api.Requests("/oauth/token").at(0);
  const http::QueryValues form = http::ParseQuery(req.body);
  // The blanks around "  code-1  " are removed before the code is sent.
  EXPECT_EQ(http::QueryGet(form, "authorization_code"), "code-1");
  EXPECT_EQ(http::QueryGet(form, "client_id"), "c");

  std::optional<AdSyncAccount> a = rig.Saved("tc");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->TencentAccessToken, "A1");
  EXPECT_EQ(a->TencentRefreshToken, "R1");
  // The id comes as a JSON number above 2^53, where a double can no longer hold each integer:
  // 12345678901234567 would turn into 12345678901234568. All digits must survive into the string.
  EXPECT_EQ(a->AdAccountIDs, std::vector<std::string>{"12345678901234567"});
  // Whole seconds in UTC, after the call began.
  ASSERT_EQ(a->TencentTokenExpiresAt.size(), 20u) << a->TencentTokenExpiresAt;
  EXPECT_EQ(a->TencentTokenExpiresAt.back(), 'Z');
  // Comparing text works as comparing times because both strings have the same fixed-width,
  // year-first form. With a lifetime of 7200 seconds the expiry lies about two hours after
  // `before`.
  EXPECT_GE(a->TencentTokenExpiresAt, FormatUTC(before));
}

// The non-zero code in the reply's body reports the failure. The save must stop there, with the
// old token "oa" still in use.
TEST(SaveAccountTest, ExchangeFailureNamesThePlatformAndChangesNothing) {
  Rig rig({Ocean("oc", "oceanengine", "")});
  rig.mgr->Reload(testing::Accounts({Ocean("oc", "oceanengine", rig.folder)}));
  const std::string before = rig.File();
  rig.api.Push(std::string(kOceanToken), {.body = R"({"code":40001,"message":"auth code expired"})"});
  Result<void> r = rig.mgr->SaveAccount(
      {.ID = "oc", .Platform = "oceanengine", .Folder = rig.folder, .OceanAuthCode = "old"});
  ASSERT_FALSE(r.has_value());
  // Only the prefix is fixed, since what follows it depends on the platform's answer.
  EXPECT_TRUE(r.error().message().starts_with("巨量授权码换取 token 失败: ")) << r.error().message();
  EXPECT_EQ(rig.File(), before);
  EXPECT_EQ(rig.mgr->section()->Accounts.at(0).OceanAccessToken, "oa");
}

// The code has already been exchanged when these saves fail: in the first row because the new
// account lacks a refresh token, in the second because the callback reports an error. Neither may
// leave a half-made account behind.
TEST(SaveAccountTest, FailureAfterASuccessfulExchangeLeavesTheFileByteForByte) {
  struct Case {
    std::string name;
    std::string reply;
    bool fail_save;
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"the platform gave no refresh token", R"({"code":0,"data":{"access_token":"A","expires_in":60}})", false,
       "adsync.accounts[oc]: 巨量账号缺少授权 token——请在面板表单填授权码 auth_code（授权后从跳转地址栏复制），保存时自动换取"},
      {"the save function fails",
       R"({"code":0,"data":{"access_token":"A","refresh_token":"R","expires_in":60}})", true, "磁盘已满"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({Google("g", "/elsewhere")});
    const std::string before = rig.File();
    const Section section_before = rig.mgr->section();
    rig.fail_save = c.fail_save;
    rig.api.Push(std::string(kOceanToken), {.body = c.reply});
    Result<void> r = rig.mgr->SaveAccount({.ID = "oc", .Platform = "qianchuan", .Folder = rig.folder,
                                           .OceanAppID = "1700000000", .OceanSecret = "s", .OceanAuthCode = "c"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_error);
    // Proves that the failure came after the exchange; an earlier refusal would have sent no
    // request and the test would show nothing about this stage.
    EXPECT_EQ(rig.api.Requests("/open_api/oauth2/access_token/").size(), 1u);
    EXPECT_EQ(rig.File(), before);
    EXPECT_EQ(rig.mgr->section(), section_before);
  }
}

// The `before` hook runs while the save is waiting for its reply, which fixes the interleaving
// without sleeps. It also requires that the save does not hold, across the request, a lock that
// persistTokens needs: the hook would then block and the reply would not be sent. Afterwards both
// changes must be present, the rotated Tencent tokens and the renamed Ocean account.
TEST(SaveAccountTest, TokensStoredWhileAnExchangeWaitsAreKept) {
  Rig rig({});
  rig.mgr->Reload(testing::Accounts({Ocean("oc", "oceanengine", rig.folder), Tencent("tc", rig.folder)}));
  // 60 years of 365 days after the epoch is 21900 days, which falls on 2029-12-17. That differs
  // from the fixture's 2030-01-01, so an expiry that was not updated is noticed.
  const SysTime rotated_at = SysTime{} + std::chrono::hours(24 * 365 * 60);
  // While the Ocean exchange waits, a run rotates the Tencent account's
  // tokens; the save's copy predates them.
  rig.api.Push(std::string(kOceanToken),
               {.body = R"({"code":0,"data":{"access_token":"NEW-OA","refresh_token":"NEW-OR","expires_in":60}})",
                .before = [&] { ASSERT_TRUE(rig.mgr->persistTokens("tc", "rot-a", "rot-r", rotated_at).has_value()); }});
  ASSERT_TRUE(rig.mgr
                  ->SaveAccount({.ID = "oc", .Platform = "oceanengine", .Name = "renamed", .Folder = rig.folder,
                                 .OceanAuthCode = "code"})
                  .has_value());
  std::optional<AdSyncAccount> tc = rig.Saved("tc");
  std::optional<AdSyncAccount> oc = rig.Saved("oc");
  ASSERT_TRUE(tc && oc);
  EXPECT_EQ(tc->TencentAccessToken, "rot-a");
  EXPECT_EQ(tc->TencentRefreshToken, "rot-r");
  EXPECT_EQ(tc->TencentTokenExpiresAt, FormatUTC(rotated_at));
  EXPECT_EQ(oc->OceanAccessToken, "NEW-OA");
  EXPECT_EQ(oc->Name, "renamed");
  // The section in memory must carry the rotated token too, or the next save made from it would
  // write the old one back.
  EXPECT_EQ(rig.mgr->section()->Accounts.at(1).TencentRefreshToken, "rot-r");
}

// Account "a" is alone in its folder while "b" and "c" share another, which covers both outcomes
// for a store when an account goes. The test keeps its own pointers to the stores so that it can
// still question them after a delete.
TEST(DeleteAccountTest, RemovesTheEntryAndClosesAnUnusedStore) {
  Rig rig({});
  const std::string other = rig.dir.Join("other");
  rig.mgr->Reload(testing::Accounts({Google("a", rig.folder), Google("b", other), Google("c", other)}));
  std::shared_ptr<Store> store = rig.mgr->store(rig.folder).value();
  std::shared_ptr<Store> shared = rig.mgr->store(other).value();

  Result<void> unknown = rig.mgr->DeleteAccount("nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "账号 nope 不存在");
  // SaveAccount trims the id and AuthorizeURL does the same for its account id, but a delete has
  // to name the entry exactly.
  Result<void> padded = rig.mgr->DeleteAccount(" a");
  ASSERT_FALSE(padded.has_value()) << "ids are compared as they are";

  rig.fail_save = true;
  ASSERT_FALSE(rig.mgr->DeleteAccount("a").has_value());
  EXPECT_EQ(rig.mgr->section()->Accounts.size(), 3u);
  // Starting a run serves as the probe for an open store. The store may be closed only after the
  // save has succeeded, otherwise an account that is still configured would be left with a closed
  // one.
  EXPECT_TRUE(store->StartRun("a").has_value()) << "a failed delete keeps the store open";

  rig.fail_save = false;
  ASSERT_TRUE(rig.mgr->DeleteAccount("a").has_value());
  EXPECT_FALSE(rig.Saved("a"));
  EXPECT_TRUE(Is(store->StartRun("a").error(), ErrStoreClosed)) << "the last account of its folder went";
  ASSERT_TRUE(rig.mgr->DeleteAccount("b").has_value());
  EXPECT_TRUE(shared->StartRun("c").has_value()) << "c still targets the folder";
  EXPECT_TRUE(std::filesystem::exists(rig.folder + "/.tavik/ads.db")) << "rows and files stay";
}

// The state parameter is left out of the expected query because it differs from link to link; the
// test checks its form separately.
struct LinkCase {
  std::string name;
  AuthorizeURLInput input;
  std::string want_path;  // empty: an error is wanted
  std::vector<std::pair<std::string, std::string>> want_query = {};  // without state
  std::string want_error = {};
};

// With an account id, the platform and all fields come from the stored account: the "tc" row sends
// "meta", which would be refused by itself, and still gets a Tencent link. Typed fields lose their
// outer blanks but keep inner ones, so "cb?a=1 b" retains its space.
TEST(AuthorizeURLTest, LinksParseBackAndRefusalsNameTheField) {
  Rig rig({});
  rig.mgr->Reload(testing::Accounts({Tencent("tc", rig.folder), Ocean("qc", "qianchuan", rig.folder)}));
  const std::string redirect_msg =
      "回调地址 redirect_uri 必填（须与应用后台配置一致；Tavik 不接收回调，从跳转地址栏复制授权码即可）";
  // An Ocean app id has to consist of digits but is passed on as text: " 0042 " gives "0042" with
  // its zeros, and "12a" is refused.
  const std::vector<LinkCase> cases = {
      {"tencent from the request",
       {.Platform = " Tencent ", .RedirectURI = " https://x.example/cb?a=1 b ", .ClientID = " cid "},
       "/oauth/authorize",
       {{"client_id", "cid"}, {"redirect_uri", "https://x.example/cb?a=1 b"}}},
      {"a stored Tencent account's fields win",
       {.Platform = "meta", .AccountID = " tc ", .AppID = "1", .RedirectURI = "https://ignored", .ClientID = "no"},
       "/oauth/authorize",
       {{"client_id", "tcid"}, {"redirect_uri", "https://cb.example/tencent"}}},
      {"a stored Qianchuan account uses its Ocean redirect",
       {.AccountID = "qc"},
       "/openapi/audit/oauth.html",
       {{"app_id", "1700000000"}, {"material_auth", "1"}, {"redirect_uri", "https://cb.example/ocean"}}},
      {"ocean from the request, app id as typed",
       {.Platform = "oceanengine", .AppID = " 0042 ", .RedirectURI = "https://o.example/"},
       "/openapi/audit/oauth.html",
       {{"app_id", "0042"}, {"material_auth", "1"}, {"redirect_uri", "https://o.example/"}}},
      {"ocean app id not a number", {.Platform = "oceanengine", .AppID = "12a", .RedirectURI = "https://o"}, "", {},
       R"(app_id 须为开放平台分配的数字 ID，收到 "12a")"},
      {"ocean without redirect", {.Platform = "qianchuan", .AppID = "12"}, "", {}, redirect_msg},
      {"tencent without client id", {.Platform = "tencent", .RedirectURI = "https://x"}, "", {},
       "client_id 必填（腾讯广告开发者门户应用 ID）"},
      {"tencent without redirect", {.Platform = "tencent", .ClientID = "c"}, "", {}, redirect_msg},
      {"meta needs none", {.Platform = "meta"}, "", {},
       R"(平台 "meta" 无需生成授权链接（meta 用手工 token、google 用 OAuth Playground）)"},
      {"google needs none", {.Platform = "GOOGLE"}, "", {},
       R"(平台 "google" 无需生成授权链接（meta 用手工 token、google 用 OAuth Playground）)"},
      {"unknown account", {.Platform = "tencent", .AccountID = "zz"}, "", {}, "账号 zz 不存在"},
  };
  std::set<std::string> states;
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> link = rig.mgr->AuthorizeURL(c.input);
    if (c.want_path.empty()) {
      ASSERT_FALSE(link.has_value()) << *link;
      EXPECT_EQ(link.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(link.has_value()) << link.error().message();
    const size_t q = link->find('?');
    ASSERT_NE(q, std::string::npos);
    EXPECT_EQ(link->substr(0, q), rig.api.url() + c.want_path);
    const http::QueryValues got = http::ParseQuery(link->substr(q + 1));
    std::vector<std::string> keys;
    for (const auto& [k, v] : got) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // The extra one is the state, so a parameter nobody expected also fails the row.
    ASSERT_EQ(got.size(), c.want_query.size() + 1);
    for (const auto& [k, v] : c.want_query) EXPECT_EQ(http::QueryGet(got, k), v) << k;
    const std::string state(http::QueryGet(got, "state"));
    // Sixteen lower-case hex digits carry 64 bits.
    EXPECT_EQ(state.size(), 16u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
    states.insert(state);
  }
  // Four rows produce a link, and the set drops duplicates, so a repeated state would make the
  // count fall short.
  EXPECT_EQ(states.size(), 4u) << "a fresh state each time";
}

// Compares the encoded text itself, because parsing it back would hide which encoding was used. A
// space becomes "+" and "&" becomes "%26"; left bare, the "&y" would end the redirect value and
// start a parameter of its own.
TEST(AuthorizeURLTest, QueryIsFormEncoded) {
  Rig rig({});
  Result<std::string> link =
      rig.mgr->AuthorizeURL({.Platform = "oceanengine", .AppID = "12", .RedirectURI = "https://h.example/a b?x=1&y"});
  ASSERT_TRUE(link.has_value());
  EXPECT_TRUE(link->starts_with(rig.api.url() +
                                "/openapi/audit/oauth.html?app_id=12&material_auth=1&redirect_uri="
                                "https%3A%2F%2Fh.example%2Fa+b%3Fx%3D1%26y&state="))
      << *link;
}

// Answers Verify as the test sets, and records the account it was made for.
struct VerifyScript {
  Result<std::vector<PlatformAccount>> answer = std::vector<PlatformAccount>{};
  std::vector<AdSyncAccount> made_for = {};
};

// Verify is the one method with a scripted answer; the others return empty results or an error so
// that the interface is complete. It keeps a reference to the script, which therefore has to
// outlive it.
class VerifyingProvider final : public Provider {
 public:
  explicit VerifyingProvider(VerifyScript& s) : s_(s) {}
  Result<Discovery> Discover(const Context&, const std::vector<std::string>&) override { return Discovery{}; }
  Result<std::vector<AdInsight>> Insights(const Context&, const std::vector<std::string>&, SysTime, SysTime) override {
    return std::vector<AdInsight>{};
  }
  std::string Platform() const override { return "tencent"; }
  Result<Source> ResolveSource(const Context&, const AssetRef&) override { return Fail(ErrNoDirectLink); }
  Result<std::vector<PlatformAccount>> Verify(const Context&) override { return s_.answer; }

 private:
  VerifyScript& s_;
};

// The order under test is exchange, store, build the provider, ask the platform. Since a code can
// be used once, the new tokens must be stored even when the check that follows fails; otherwise
// the user would need a new code.
TEST(VerifyTest, ExchangesAGivenCodeStoresItAndAsksThePlatform) {
  struct Case {
    std::string name;
    std::string code;
    Result<std::vector<PlatformAccount>> answer;
    std::string want_access;  // the stored token afterwards
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"no code only asks", "", std::vector<PlatformAccount>{{"1", "店铺", "CNY"}}, "ta", ""},
      {"blank code only asks", "  ", std::vector<PlatformAccount>{}, "ta", ""},
      {"a code is exchanged first", " c9 ", std::vector<PlatformAccount>{{"2", "B", ""}}, "EX-A", ""},
      {"an exchange survives a failed check", "c9", Fail(std::string("401 令牌无效")), "EX-A", "401 令牌无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({});
    rig.mgr->Reload(testing::Accounts({Tencent("tc", rig.folder)}));
    VerifyScript script{.answer = c.answer};
    // Copies the account at the moment the provider is built, which shows whether it was built
    // with the old tokens or the new ones.
    rig.mgr->SetProviderFactory([&](std::string_view, const AdSyncAccount& a) -> Result<std::unique_ptr<Provider>> {
      script.made_for.push_back(a);
      return std::unique_ptr<Provider>(std::make_unique<VerifyingProvider>(script));
    });
    // Queued for every row, including those that should not use it; the request count below tells
    // the two apart.
    rig.api.Push(std::string(kTencentToken),
                 {.body = R"({"code":0,"data":{"access_token":"EX-A","refresh_token":"EX-R","expires_in":60}})"});
    Result<std::vector<PlatformAccount>> got = rig.mgr->Verify(Context{}, "tc", c.code);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.answer);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    // The expected token doubles as the marker for rows with an exchange: "EX-A" comes from the
    // queued reply, "ta" from the fixture.
    const bool exchanged = c.want_access == "EX-A";
    EXPECT_EQ(rig.api.Requests("/oauth/token").size(), exchanged ? 1u : 0u);
    if (exchanged) {
      EXPECT_EQ(http::QueryGet(http::ParseQuery(rig.api.Requests("/oauth/token")[0].body), "authorization_code"),
                "c9");
    }
    // Must hold before the first element is read, and also shows that a single provider is built
    // per call.
    ASSERT_EQ(script.made_for.size(), 1u);
    EXPECT_EQ(script.made_for[0].TencentAccessToken, c.want_access) << "the provider sees the new tokens";
    EXPECT_EQ(rig.mgr->section()->Accounts.at(0).TencentAccessToken, c.want_access);
    if (exchanged) {
      std::optional<AdSyncAccount> saved = rig.Saved("tc");
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->TencentRefreshToken, "EX-R");
    }
  }
}

// The Google account lacks its refresh token, so it is refused for its credentials although a code
// is passed along. The empty log at the end covers both calls.
TEST(VerifyTest, UnknownAccountAndIncompleteCredentialsFailBeforeAnyRequest) {
  Rig rig({});
  AdSyncAccount g = Google("g", rig.folder);
  g.RefreshToken = "";
  rig.mgr->Reload(testing::Accounts({g}));
  Result<std::vector<PlatformAccount>> unknown = rig.mgr->Verify(Context{}, "x", "");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "账号 x 不存在");
  Result<std::vector<PlatformAccount>> incomplete = rig.mgr->Verify(Context{}, "g", "ignored-code");
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message(),
            "Google 账号 g 凭据不完整（developer_token/client_id/client_secret/refresh_token）");
  EXPECT_TRUE(rig.api.log().empty());
}

// Saves of distinct accounts, token write-backs, deletes and read views
// from several threads at once: no save loses another's account or a
// token stored meanwhile.
TEST(AccountsConcurrencyTest, SavesRefreshesDeletesAndReadsShareTheManager) {
  Rig rig({});
  rig.mgr->Reload(testing::Accounts({Tencent("tc", rig.folder), Google("doomed", rig.folder)}));
  constexpr int kSavers = 3;
  constexpr int kEach = 6;
  // Declared after the rig, so if the test leaves early the threads are joined before the manager
  // they use is destroyed.
  std::vector<std::jthread> threads;
  for (int t = 0; t < kSavers; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs; the rig
    // is shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Ids run from "m0-0" to "m2-5", 18 in all and no two alike, so a missing account means a
        // save was lost and not overwritten by its own id.
        const std::string id = "m" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(rig.mgr->SaveAccount({.ID = id, .Platform = "meta", .Folder = rig.folder, .Token = "x"})
                        .has_value());
      }
    });
  }
  threads.emplace_back([&] {
    // One thread writes these in order, so the last pair must win however the other threads
    // interleave.
    for (int i = 0; i < kEach; ++i) {
      EXPECT_TRUE(rig.mgr->persistTokens("tc", "a" + std::to_string(i), "r" + std::to_string(i), SysTime{})
                      .has_value());
    }
  });
  threads.emplace_back([&] { EXPECT_TRUE(rig.mgr->DeleteAccount("doomed").has_value()); });
  // What the reads return depends on timing, so the test asks just that they succeed while the
  // account list changes under them.
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      (void)rig.mgr->Overview();
      EXPECT_TRUE(rig.mgr->Assets("", "", 7, "", 0).has_value());
    }
  });
  // Destroying a jthread joins it, so all work is finished before the checks below.
  threads.clear();

  const Section s = rig.mgr->section();
  // Two accounts at the start, less "doomed", plus 3 * 6 saves makes 19.
  EXPECT_EQ(s->Accounts.size(), 1u + kSavers * kEach);
  std::optional<AdSyncAccount> tc = rig.Saved("tc");
  ASSERT_TRUE(tc);
  // The sixth write, "a5". An older value here would mean that a save or the delete had written
  // back a stale copy of the account.
  EXPECT_EQ(tc->TencentAccessToken, "a" + std::to_string(kEach - 1));
  EXPECT_FALSE(rig.Saved("doomed"));
}

}  // namespace
}  // namespace tavik::adsync
