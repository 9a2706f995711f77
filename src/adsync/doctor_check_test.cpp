/*
 * Exercises check and dialHTTPS against sockets on the loopback address. A parameterised table
 * feeds configurations to check and compares the complete list of rows, so order, wording and
 * status are all pinned. Separate tests cover the search for yt-dlp, the wording of dial errors,
 * lookups abandoned at their deadline and the budget shared by several endpoints. Listener stands
 * for a host that accepts connections and SilentListener for one that never answers; both get a
 * free port from the kernel, which the tests pass on as the port to dial.
 */
#include "adsync/doctor_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "adsync/provider.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "config/settings.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::doctor {

// Rows print as the doctor prints them, so a failed comparison shows which.
void PrintTo(const Status& s, std::ostream* os) { *os << (s.OK ? "✅ " : "❌ ") << s.Component << " | " << s.Detail; }

}  // namespace tavik::doctor

namespace tavik::adsync {

namespace {

using namespace std::chrono_literals;
using doctor::Status;
using testsupport::ScopedEnv;

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes
// connections into its backlog, which is all a dial needs.
class Listener {
 public:
  Listener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port is left at 0, so bind picks a free one and getsockname writes it back into this
    // struct. Tests running side by side therefore don't compete for a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 64) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
  }
  // Gives up the socket but leaves port_ as it was, so a test can go on to dial a port on which
  // nothing listens any more.
  void Close() { fd_.reset(); }
  uint16_t port() const { return port_; }

 private:
  OwnedFd fd_;
  uint16_t port_ = 0;
};

// Fills in the credentials of every platform, whichever one is named, so that a case only has to
// blank the field it is about.
daemoncfg::AdSyncAccount Complete(std::string id, std::string platform, std::string folder = "/ads",
                                  bool enabled = true) {
  daemoncfg::AdSyncAccount a;
  a.ID = std::move(id);
  a.Platform = std::move(platform);
  a.Folder = std::move(folder);
  a.Enabled = enabled;
  a.Token = "tok";
  a.DeveloperToken = a.ClientID = a.ClientSecret = a.RefreshToken = "g";
  a.OceanAppID = a.OceanSecret = a.OceanAccessToken = a.OceanRefreshToken = "o";
  a.TencentClientID = a.TencentClientSecret = a.TencentAccessToken = a.TencentRefreshToken = "t";
  return a;
}

// Takes the account by value and returns the changed copy, which lets a table entry build a
// deviating account inside one expression.
template <typename F>
daemoncfg::AdSyncAccount With(daemoncfg::AdSyncAccount a, F change) {
  change(a);
  return a;
}

// The expected texts here are written out in full instead of being shared with the code under
// test, so a change of wording shows up as a failure.
const Status kNoAccounts{"广告素材同步", true, "未配置账号（配置面板「广告素材」页可视化管理）"};
// Holds for cases that set neither interval nor look-back and have one account: 12 hours and 90
// days are the defaults in force.
const Status kDefaultSummary1{"广告素材同步", true, "1 个账号，周期 12h0m0s，回看 90 天"};
const Status kMetaUp{"Meta Graph API 端点", true, "可达"};
const Status kOceanUp{"巨量开放平台 API 端点", true, "可达"};

// The default initialisers let a case name only the fields it cares about. Without accounts, setup
// or no_section, check gets an empty section that is not null.
struct CheckCase {
  std::string name;
  bool no_section = false;
  std::vector<daemoncfg::AdSyncAccount> accounts = {};
  std::function<void(config::Config&, daemoncfg::AdSyncConfig&)> setup = nullptr;
  std::vector<Status> want = {};
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of its raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class CheckTableTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckTableTest, Rows) {
  const CheckCase& c = GetParam();
  // Has to stay open until check returns, because the reachable rows depend on the kernel
  // accepting connections on its port.
  Listener api;
  ScopedEndpointsForTesting endpoints(EndpointsAt("https://127.0.0.1"));
  config::Config cfg;
  daemoncfg::AdSyncConfig section;
  section.Accounts = c.accounts;
  // Runs after the accounts are in place, so a case may adjust them as well as the settings.
  if (c.setup) c.setup(cfg, section);
  EXPECT_EQ(check(cfg, c.no_section ? nullptr : &section, {.port = api.port()}), c.want);
}

// The lambda at the end names each test after its case, so the names must be unique and
// alphanumeric. In TrimmedAndUntrimmed, account c has a client secret of one blank and a blank
// folder: the expected complaint is about the folder, which shows that the secret passed
// untrimmed. Account b's folder is an ideographic space, so trimming has to cover more than ASCII
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckTableTest,
    ::testing::Values(
        CheckCase{.name = "NoSection", .no_section = true, .want = {kNoAccounts}},
        CheckCase{.name = "NoAccountsWhileDisabled",
                  .setup = [](config::Config& c, daemoncfg::AdSyncConfig&) { c.AdSyncDisabled = true; },
                  .want = {kNoAccounts}},
        CheckCase{.name = "Disabled",
                  .accounts = {Complete("m", "meta")},
                  .setup = [](config::Config& c, daemoncfg::AdSyncConfig&) { c.AdSyncDisabled = true; },
                  .want = {{"广告素材同步", true, "已禁用（TAVIK_ADSYNC_DISABLED=1）"}}},
        CheckCase{.name = "MetaAndOcean",
                  .accounts = {Complete("m", "meta", "/a"), Complete("o", "oceanengine", "/b")},
                  .setup =
                      [](config::Config& c, daemoncfg::AdSyncConfig& s) {
                        // Both places set an interval and the expected row says 1h30m0s, so the
                        // section's 90m wins over the 2h of the general settings.
                        c.AdSyncInterval = "2h";
                        s.Interval = "90m";
                        s.LookbackDays = 30;
                      },
                  .want = {{"广告素材同步", true, "2 个账号，周期 1h30m0s，回看 30 天"},
                           kMetaUp,
                           kOceanUp,
                           {"账号 m", true, "配置完整；目标 /a"},
                           {"账号 o", true, "配置完整；目标 /b"}}},
        // Both Ocean platforms share one host, dialled once; the table's
        // order, not the accounts', orders the endpoint rows.
        CheckCase{.name = "OceanAndQianchuan",
                  .accounts = {Complete("q", "qianchuan"), Complete("o", "oceanengine"), Complete("m", "meta")},
                  .want = {{"广告素材同步", true, "3 个账号，周期 12h0m0s，回看 90 天"},
                           kMetaUp,
                           kOceanUp,
                           {"账号 q", true, "配置完整；目标 /ads"},
                           {"账号 o", true, "配置完整；目标 /ads"},
                           {"账号 m", true, "配置完整；目标 /ads"}}},
        // The platform's requirements come before the folder.
        CheckCase{.name = "GoogleWithoutSecretAndFolder",
                  .accounts = {With(Complete("g", "google", ""),
                                    [](auto& a) { a.ClientSecret.clear(); })},
                  .want = {kDefaultSummary1,
                           {"Google Ads API 端点", true, "可达"},
                           {"账号 g", false,
                            "Google 账号缺 developer_token / client_id / client_secret / refresh_token"}}},
        CheckCase{.name = "DisabledCompleteAccount",
                  .accounts = {Complete("t", "tencent", "/t", /*enabled=*/false)},
                  .want = {kDefaultSummary1,
                           {"腾讯广告 Marketing API 端点", true, "可达"},
                           {"账号 t", true, "已停用；目标 /t"}}},
        CheckCase{.name = "CapitalMetaIsNoPlatform",
                  .accounts = {Complete("M", "Meta")},
                  .want = {kDefaultSummary1,
                           {"账号 M", false,
                            "platform 取值不合法（可选 meta / google / oceanengine / qianchuan / tencent）"}}},
        // Only the Meta token and the folder are trimmed.
        CheckCase{.name = "TrimmedAndUntrimmed",
                  .accounts = {With(Complete("a", "meta"), [](auto& a) { a.Token = " \t"; }),
                               With(Complete("b", "meta"), [](auto& a) { a.Folder = "\u3000"; }),
                               With(Complete("c", "google", " "), [](auto& a) { a.ClientSecret = " "; }),
                               With(Complete("d", "tencent"), [](auto& a) { a.TencentClientSecret.clear(); }),
                               With(Complete("e", "tencent"), [](auto& a) { a.TencentRefreshToken.clear(); }),
                               With(Complete("f", "qianchuan"), [](auto& a) { a.OceanSecret.clear(); }),
                               With(Complete("h", "oceanengine"), [](auto& a) { a.OceanAccessToken.clear(); })},
                  .want = {{"广告素材同步", true, "7 个账号，周期 12h0m0s，回看 90 天"},
                           kMetaUp,
                           {"Google Ads API 端点", true, "可达"},
                           kOceanUp,
                           {"腾讯广告 Marketing API 端点", true, "可达"},
                           {"账号 a", false, "Meta 账号缺少 token（长效 access token，ads_read 权限）"},
                           {"账号 b", false, "缺少同步目标文件夹"},
                           {"账号 c", false, "缺少同步目标文件夹"},
                           {"账号 d", false, "腾讯账号缺 tencent_client_id / tencent_client_secret（开发者门户应用凭据）"},
                           {"账号 e", false, "腾讯账号缺少授权 token（面板表单填授权码 auth_code 换取）"},
                           {"账号 f", false, "巨量千川账号缺 ocean_app_id / ocean_secret（开放平台应用凭据）"},
                           {"账号 h", false, "巨量引擎账号缺少授权 token（面板表单填授权码 auth_code 换取）"}}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

// One line here although the code splits the literal; adjacent literals join, so the two texts
// must agree to the character.
constexpr std::string_view kNoYtdlp =
    "google_video=ytdlp 但未找到 yt-dlp（安装：brew install yt-dlp / pipx install yt-dlp，或配置 [adsync].ytdlp_path）";
constexpr std::string_view kYtdlpNote = "（注意：下载 YouTube 内容违反其服务条款，风险自担）";

// The yt-dlp row, when the mode in force is ytdlp in any case.
std::optional<Status> YtdlpRow(const std::string& mode, const std::string& ytdlp_path) {
  config::Config cfg;
  cfg.AdSyncGoogleVideo = mode;
  daemoncfg::AdSyncConfig section;
  section.YtdlpPath = ytdlp_path;
  section.Accounts = {Complete("M", "Meta")};  // no endpoint to dial
  // Called with the default port and budget, which is harmless because the account's capitalised
  // platform matches no endpoint row and nothing is dialled.
  for (const Status& s : check(cfg, &section)) {
    if (s.Component == "yt-dlp") return s;
  }
  return std::nullopt;
}

TEST(CheckTest, YtdlpFoundOnPathOrAsConfiguredOrNot) {
  testsupport::TempDir bin;
  {
    // The directory is still empty and is the whole search path, so a yt-dlp installed on the
    // machine running the tests cannot be found.
    ScopedEnv path("PATH", bin.path());
    // The upper-case mode also shows that the comparison ignores case.
    EXPECT_EQ(YtdlpRow("YTDLP", ""), (Status{"yt-dlp", false, std::string(kNoYtdlp)}));
    // Any other mode, the unset one below included, must yield no row at all, not a row that is
    // OK.
    EXPECT_EQ(YtdlpRow("reference", ""), std::nullopt);
    EXPECT_EQ(YtdlpRow("", ""), std::nullopt);
  }
  testsupport::FakeProgram fake(bin, "yt-dlp");
  // The first directory does not exist, so the search has to carry on to the second entry to find
  // the program.
  ScopedEnv path("PATH", "/nonexistent:" + bin.path());
  EXPECT_EQ(YtdlpRow("YTDLP", ""), (Status{"yt-dlp", true, "yt-dlp" + std::string(kYtdlpNote)}));
  // A configured path appears in the row as given, in place of the bare program name.
  EXPECT_EQ(YtdlpRow("ytdlp", fake.path()), (Status{"yt-dlp", true, fake.path() + std::string(kYtdlpNote)}));
  // The search path still holds a working yt-dlp here, so this shows that a configured path which
  // does not exist is not replaced by the one on PATH.
  EXPECT_EQ(YtdlpRow("ytdlp", bin.Join("missing")), (Status{"yt-dlp", false, std::string(kNoYtdlp)}));
}

TEST(DialHTTPSTest, ReachableRefusedAndUnresolvable) {
  Listener open;
  // Scheme, path and query must all be cut away for this to connect; the next line gives the bare
  // host.
  EXPECT_TRUE(dialHTTPS(Context().WithTimeout(30s), "https://127.0.0.1/v26.0/me?x=1", open.port()));
  EXPECT_TRUE(dialHTTPS(Context().WithTimeout(30s), "127.0.0.1", open.port()));

  // Opened and closed again just to learn a port number that was free a moment ago, so that
  // dialling it is refused.
  Listener gone;
  const uint16_t closed = gone.port();
  gone.Close();
  Result<void> refused = dialHTTPS(Context().WithTimeout(30s), "https://127.0.0.1/x", closed);
  ASSERT_FALSE(refused);
  // Compared in full, since both the address and the kernel's answer are known here.
  EXPECT_EQ(refused.error().message(), Sprintf("dial tcp 127.0.0.1:%d: connect: connection refused", closed));

  // An IPv6 literal is bracketed.
  Result<void> v6 = dialHTTPS(Context().WithTimeout(30s), "https://::1/x", closed);
  ASSERT_FALSE(v6);
  // Only the beginning is compared, because the reason after it depends on whether the machine has
  // IPv6.
  EXPECT_TRUE(v6.error().message().starts_with(Sprintf("dial tcp [::1]:%d: ", closed))) << v6.error().message();

  // The .invalid domain is reserved and never resolves. The reason still varies, for example when
  // no name server can be reached, so only the prefix is checked.
  Result<void> unknown = dialHTTPS(Context().WithTimeout(30s), "https://nosuch.invalid/", kHTTPSPort);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("dial tcp: lookup nosuch.invalid: ")) << unknown.error().message();

  // An ended context dials nothing.
  Result<void> late = dialHTTPS(Context().WithTimeout(-1s), "https://127.0.0.1/", open.port());
  // The listener is open and would accept, so this failure can only come from the context, which
  // had ended before the call.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), Sprintf("dial tcp 127.0.0.1:%d: i/o timeout", open.port()));
}

// Lookups given up on at their deadline are left to the resolver, which
// frees them when it is done (the sanitizers watch the hand-over).
TEST(DialHTTPSTest, LookupsCutShortByTheirDeadline) {
  // The deadlines run from 0 to 195 microseconds in steps of 5, so that they may fall at different
  // moments of a lookup: before it is queued, while it waits or while it runs.
  for (int i = 0; i < 40; ++i) {
    Result<void> r = dialHTTPS(Context().WithTimeout(std::chrono::microseconds(i * 5)), "https://nosuch.invalid/");
    ASSERT_FALSE(r);
    // The short prefix fits both forms: a context that ended before the lookup gives "dial tcp
    // nosuch.invalid:443: ...", one that ended during it gives "dial tcp: lookup ...".
    EXPECT_TRUE(r.error().message().starts_with("dial tcp")) << r.error().message();
  }
  // A lookup queued behind the abandoned ones returns once they are done.
  Result<void> last = dialHTTPS(Context().WithTimeout(2min), "https://nosuch.invalid/");
  // The generous two minutes leave room for the earlier lookups to drain, and the longer prefix
  // below shows that this call got as far as the resolver.
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().message().starts_with("dial tcp: lookup nosuch.invalid: ")) << last.error().message();
}

// A listener whose accept queue is full: the kernel drops further SYNs, so
// a connection attempt waits until its deadline, as towards an address that
// nothing answers. (Addresses of the documentation ranges are no substitute
// here: some networks answer for every address.)
class SilentListener {
 public:
  SilentListener() {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // On Linux a backlog of 0 still leaves room for one finished connection, which the filler then
    // occupies.
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), 0) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A blocking connect that succeeds without any accept, because the kernel completes the
    // handshake itself. When it returns, the queue is full.
    if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) ADD_FAILURE() << std::strerror(errno);
  }
  uint16_t port() const { return port_; }

 private:
  OwnedFd fd_;
  OwnedFd filler_;  // declared last: closed before the listener
  uint16_t port_ = 0;
};

TEST(DialHTTPSTest, SilentHostsShareOneDeadline) {
  SilentListener silent;
  Endpoints e;
  e.meta_graph = "https://127.0.0.1";
  // The path differs from the other two, yet the expected error names the same host and port, as
  // the path is cut off before dialling.
  e.google_ads = "https://127.0.0.1/v25";
  e.tencent = "https://127.0.0.1";
  ScopedEndpointsForTesting endpoints(e);
  daemoncfg::AdSyncConfig section;
  section.Accounts = {Complete("m", "meta"), Complete("g", "google"), Complete("t", "tencent")};
  constexpr auto kBudget = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  // All three dials share the 1.5 s. The first waits it out in ConnectOnce, and the later ones
  // find the context ended and return at once with the same text.
  std::vector<Status> rows = check(config::Config{}, &section, {.port = silent.port(), .budget = kBudget});
  const auto took = std::chrono::steady_clock::now() - start;
  // The first attempt uses up the budget; on deadlines of their own the
  // three would take three times as long.
  EXPECT_LT(took, kBudget + 1500ms);
  // One summary row, three endpoint rows and three account rows. Asserted, not just expected,
  // because the lines below index into the vector.
  ASSERT_EQ(rows.size(), 7u);
  const std::string timed_out = Sprintf("不可达: dial tcp 127.0.0.1:%d: i/o timeout", silent.port());
  EXPECT_EQ(rows[1], (Status{"Meta Graph API 端点", false, timed_out}));
  EXPECT_EQ(rows[2], (Status{"Google Ads API 端点", false, timed_out}));
  EXPECT_EQ(rows[3], (Status{"腾讯广告 Marketing API 端点", false, timed_out}));
}

}  // namespace
}  // namespace tavik::adsync
