/*
 * Pins down what loading and validating the daemon configuration must give back, error text
 * included. The file cases write TOML into a scratch directory, call Load on it and compare the
 * message, so a change of wording breaks them. The start of a message tells which stage failed:
 * 读取配置 for reading, 解析配置 with a line number for decoding, 配置 alone for validation. The account
 * rules and the duration parser are called directly, without a file. Where a test loops over rows,
 * a trace identifies the row that failed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "daemoncfg/config.h"
#include "daemoncfg/test_support.h"

namespace tavik::daemoncfg {
namespace {

using namespace std::chrono_literals;
using testing_support::ScratchDir;
using testing_support::WriteText;

// One text that Load must reject, with the complete message it must give. `name` shows up in the
// failure trace.
struct FileCase {
  const char* name;
  std::string text;
  std::string want;  // "@" stands for the file's path
};

// Puts the real path into an expected message, since the scratch directory is not known when the
// tables are written. "配置 @: x" with the path "/t/d.toml" becomes "配置 /t/d.toml: x".
std::string WithPath(std::string s, const std::string& path) {
  // The search resumes behind the inserted path; an '@' inside the path itself would otherwise be
  // found and replaced again without end.
  for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + path.size())) {
    s.replace(at, 1, path);
  }
  return s;
}

// Writes the rows one after another to the same path and loads each, so the rows share a directory
// but not their text.
void ExpectLoadFails(const std::vector<FileCase>& cases) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.text);
    Result<Config> cfg = Load(path);
    // A text that loads by mistake has no error to read below, so the assertion leaves the helper
    // here and the remaining rows do not run.
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), WithPath(c.want, path));
  }
}

TEST(LoadTest, ValuesOfTheWrongTypeNameKeyAndLine) {
  ExpectLoadFails({
      {"text given a number", "addr = 5\n",
       "解析配置 @: line 1: addr: expected string, found integer"},
      {"section key", "[watch]\nrescan = \"1m\"\ndebounce = 5\n",
       "解析配置 @: line 3: watch.debounce: expected string, found integer"},
      {"integer given a fraction", "index_concurrency = 1.5\n",
       "解析配置 @: line 1: index_concurrency: expected integer, found float"},
      {"number given text", "frame_interval = \"2\"\n",
       "解析配置 @: line 1: frame_interval: expected number, found string"},
      {"flag given text", "\n[multimodal]\naudio = \"yes\"\n",
       "解析配置 @: line 3: multimodal.audio: expected boolean, found string"},
      {"table given a value", "watch = 1\n",
       "解析配置 @: line 1: watch: expected table, found integer"},
      {"array of tables given text", "folders = \"/a\"\n",
       "解析配置 @: line 1: folders: expected array of tables, found string"},
      {"second folder", "[[folders]]\npath = \"/a\"\n[[folders]]\npath = 3\n",
       "解析配置 @: line 4: folders[1].path: expected string, found integer"},
      {"list item", "[plugins]\nenabled = [\"a\",\n  2]\n",
       "解析配置 @: line 3: plugins.enabled[1]: expected string, found integer"},
      {"nested array of tables",
       "[[describe.frameworks]]\nid = \"f\"\nname = \"n\"\n[[describe.frameworks.dimensions]]\nkey "
       "= true\n",
       "解析配置 @: line 5: describe.frameworks[0].dimensions[0].key: expected string, found "
       "boolean"},
      {"access key", "[[mcp_auth.keys]]\nid = \"k\"\ncreated_at = 2024-05-01T10:00:00Z\n",
       "解析配置 @: line 3: mcp_auth.keys[0].created_at: expected string, found date-time"},
      {"account list", "[[adsync.accounts]]\nid = \"a\"\nad_account_ids = \"act_1\"\n",
       "解析配置 @: line 3: adsync.accounts[0].ad_account_ids: expected array, found string"},
  });
}

// Columns count from 1. In the unterminated string the opening quote is column 8 and the nine
// characters of the address fill 9 to 17, so the line break that ends it too early is column 18. A
// repeated key is reported at its second value, a repeated table at its header.
TEST(LoadTest, SyntaxErrorsNameLineAndColumn) {
  ExpectLoadFails({
      {"unterminated string", "addr = \"127.0.0.1\n",
       "解析配置 @: line 1, column 18: Error while parsing string: unescaped control characters "
       "other than TAB (U+0009) are explicitly prohibited"},
      {"repeated key", "addr = \"a\"\naddr = \"b\"\n",
       "解析配置 @: line 2, column 8: Error while parsing key-value pair: cannot redefine "
       "existing string 'addr'"},
      {"repeated table", "[watch]\n[watch]\n",
       "解析配置 @: line 2, column 1: Error while parsing table header: cannot redefine existing "
       "table 'watch'"},
  });
}

// A secret typed without quotes is a syntax error, and such an error could easily quote the text
// it stumbled over. The message may give the place but no part of the value.
TEST(LoadTest, MistypedSecretsAreNotEchoed) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  // Four ways to spoil an unquoted value: an integer of 23 digits, too large for 64 bits; digits
  // that run into a letter; a bare word; and a hexadecimal number with a G in it.
  const std::string texts[] = {
      "[asr]\napi_key = 98765432109876543210987\n",
      "admin_token = 4242424242x\n",
      "[[adsync.accounts]]\nid = \"a\"\ntoken = trustme\n",
      "[vlm]\napi_key = 0xFEEDFACEG\n",
  };
  // Paired with `texts` by index, so a new text needs its secret at the same position.
  const std::string secrets[] = {"98765432109876543210987", "4242424242", "trustme", "FEEDFACE"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    WriteText(path, texts[i]);
    Result<Config> cfg = Load(path);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().message().starts_with("解析配置 " + path + ": line "));
    // Looks for the first six characters alone, "987654" for the first row, so that a message
    // quoting a shortened value fails too.
    EXPECT_EQ(cfg.error().message().find(secrets[i].substr(0, 6)), std::string::npos)
        << cfg.error().message();
  }
}

TEST(LoadTest, MissingFileKeepsItsCause) {
  ScratchDir dir;
  const std::string path = dir / "none.toml";
  Result<Config> cfg = Load(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "读取配置 " + path + ": open " + path + ": no such file or directory");
  // The prefix added for the reader must not hide the kind of error: a caller can still tell a
  // missing file from a broken one.
  EXPECT_TRUE(IsNotExist(cfg.error()));
}

// Unknown keys are placed at the top level, inside known tables, inside an array entry and as a
// whole section, because each place is a separate chance to reject them.
TEST(LoadTest, KeysOfNewerProgramsAreIgnored) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  WriteText(path,
            "addr = \"127.0.0.1:1\"\n"
            "future_key = [1, 2]\n"
            "[watch]\ndebounce = \"2s\"\npoll = true\n"
            "[future_section]\nx = { y = 1 }\n"
            "[[folders]]\npath = \"/v\"\ncolour = \"blue\"\n"
            "[multimodal]\nready = true\nenv_locks = 3\n");
  Result<Config> cfg = Load(path);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Starts from a default record and sets just the known keys of the text. Comparing whole records
  // also shows that [multimodal], which holds nothing but unknown keys here, changes nothing.
  Config want;
  want.Addr = "127.0.0.1:1";
  want.Watch.Debounce = "2s";
  want.Folders = {{"/v", false}};
  EXPECT_EQ(*cfg, want);
}

// The order is that of the checks, not of the file: in "folder before watch" the bad debounce
// comes first in the text, yet the folder is reported. Decoding has succeeded by then, so the
// messages carry a key but no line. Folder paths are compared after tidying, which makes "/m//a/"
// a repeat of "/m/a", and a path of blanks counts as empty.
TEST(ValidateTest, ChecksInOrderWithTheDocumentedMessages) {
  ExpectLoadFails({
      {"blank folder", "[[folders]]\npath = \"/a\"\n[[folders]]\npath = \" \\t\"\n",
       "配置 @: folders[1].path 不能为空"},
      {"folder given twice", "[[folders]]\npath = \"/m/a\"\n[[folders]]\npath = \"/m//a/\"\n",
       "配置 @: folders[1]: 目录重复注册 /m/a"},
      {"folder before watch", "[watch]\ndebounce = \"x\"\n[[folders]]\npath = \"\"\n",
       "配置 @: folders[0].path 不能为空"},
      {"debounce without unit", "[watch]\ndebounce = \"5\"\n",
       "配置 @: watch.debounce: 时长格式非法 \"5\"（如 5s / 15m）"},
      {"rescan in days", "[watch]\nrescan = \"1d\"\n",
       "配置 @: watch.rescan: 时长格式非法 \"1d\"（如 5s / 15m）"},
      {"negative frame interval", "frame_interval = -0.5\n",
       "配置 @: frame_interval 不能为负: -0.5"},
      {"ad-sync interval in days", "[adsync]\ninterval = \"1d\"\n",
       "配置 @: adsync.interval: 时长格式非法 \"1d\"（如 12h / 1d 需写成 24h）"},
      {"negative lookback", "[adsync]\nlookback_days = -3\n",
       "配置 @: adsync.lookback_days 不能为负: -3"},
      {"unknown google video", "[adsync]\ngoogle_video = \"Download\"\n",
       "配置 @: adsync.google_video 取值 \"Download\" 不合法（可选 reference=记引用 / "
       "ytdlp=下载）"},
      {"negative file limit", "[adsync]\nmax_file_mb = -1\n",
       "配置 @: adsync.max_file_mb 不能为负: -1"},
      {"accounts last", "[adsync]\nmax_file_mb = 1\n[[adsync.accounts]]\nid = \"\"\n",
       "配置 @: adsync.accounts[0].id 不能为空"},
  });
}

// TOML spells NaN and the infinities as nan and inf; NaN compares false
// with every bound, so the range check must catch it by itself.
TEST(ValidateTest, NonFiniteFrameIntervalIsOutOfRange) {
  // The sign of a NaN is dropped in the message while an infinity keeps its own. Positive infinity
  // gets the same wording as a negative number.
  ExpectLoadFails({
      {"nan", "frame_interval = nan\n", "配置 @: frame_interval 不能为负: NaN"},
      {"-nan", "frame_interval = -nan\n", "配置 @: frame_interval 不能为负: NaN"},
      {"inf", "frame_interval = inf\n", "配置 @: frame_interval 不能为负: +Inf"},
      {"+inf", "frame_interval = +inf\n", "配置 @: frame_interval 不能为负: +Inf"},
      {"-inf", "frame_interval = -inf\n", "配置 @: frame_interval 不能为负: -Inf"},
  });
}

// Values at the edge of the rules. Zero is not negative, a watch time of "0s" passes here although
// ParseDuration refuses it, the ad-sync interval takes a bare "0" without a unit, and "YTDLP"
// shows that case is ignored.
TEST(ValidateTest, AcceptsWhatTheRulesAllow) {
  ScratchDir dir;
  const std::string path = dir / "daemon.toml";
  WriteText(dir / "real/.keep", "");
  // Both names lead to one directory and both may be registered: repeats are found by the path's
  // text, not by following links.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  WriteText(path,
            "frame_interval = 0.0\n"
            "[watch]\ndebounce = \"0s\"\nrescan = \"1h30m\"\n"
            "[[folders]]\npath = \"" +
                (dir / "real") +
                "\"\n"
                "[[folders]]\npath = \"" +
                (dir / "link") +
                "\"\n"
                "[adsync]\ninterval = \"0\"\ngoogle_video = \"YTDLP\"\n");
  Result<Config> cfg = Load(path);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
}

// One account list and the message expected for it. There is no "配置 @: " in front, as the
// validator is called without a file.
struct AccountsCase {
  const char* name;
  std::vector<AdSyncAccount> accounts;
  std::string want;  // "" for no failure
};

// A complete account that passes as it stands; the cases below spoil one thing in it or turn it
// into another platform's account.
AdSyncAccount Meta(std::string id) {
  AdSyncAccount a;
  a.ID = std::move(id);
  a.Platform = "meta";
  a.Folder = "/ads";
  a.Token = "EAAG-secret";
  return a;
}

// Changes a copy and returns it, so that a variant can be written inline in a braced list.
template <typename Fn>
AdSyncAccount With(AdSyncAccount a, Fn&& change) {
  change(a);
  return a;
}

// Failures about the id name the account by its position, as an id that is blank or repeated
// cannot identify it; later ones use the id itself.
TEST(ValidateAdSyncAccountsTest, FirstFailureInListOrder) {
  auto google = [](AdSyncAccount& a) {
    a.Platform = "google";
    // Without the token the complete Google account still has to pass, which shows that the rule
    // for `Token` does not reach this platform.
    a.Token.clear();
    a.DeveloperToken = "dt";
    a.ClientID = "ci";
    a.ClientSecret = "cs-secret";
    a.RefreshToken = "rt-secret";
  };
  // `Token` keeps the value from Meta here and in `tencent`, so the rows that lack an
  // authorisation token also show that it is no substitute.
  auto ocean = [](AdSyncAccount& a) {
    a.Platform = "qianchuan";
    a.OceanAppID = "app";
    a.OceanSecret = "os-secret";
    a.OceanAccessToken = "at-secret";
    a.OceanRefreshToken = "rf-secret";
  };
  auto tencent = [](AdSyncAccount& a) {
    a.Platform = "tencent";
    a.TencentClientID = "tc";
    a.TencentClientSecret = "tcs-secret";
    a.TencentAccessToken = "ta-secret";
    a.TencentRefreshToken = "tr-secret";
  };
  // An id of blanks is refused as empty, but "m" and "m " are two different ids: the comparison
  // for repeats does not trim.
  const std::vector<AccountsCase> cases = {
      {"empty list", {}, ""},
      {"every platform complete",
       {Meta("m"), With(Meta("g"), google), With(Meta("o"), ocean),
        With(Meta("e"),
             [&](AdSyncAccount& a) {
               ocean(a);
               // Must follow ocean(a), which sets "qianchuan"; the two names share the same
               // required fields.
               a.Platform = "oceanengine";
             }),
        With(Meta("t"), tencent)},
       ""},
      {"blank id", {Meta("m"), Meta(" ")}, "adsync.accounts[1].id 不能为空"},
      {"repeated id", {Meta("m"), Meta("x"), Meta("m")}, "adsync.accounts[2]: 账号 id 重复 m"},
      {"ids differ by blanks", {Meta("m"), Meta("m ")}, ""},
      {"meta without token",
       {With(Meta("m"), [](AdSyncAccount& a) { a.Token = "  "; })},
       "adsync.accounts[m]: Meta 账号 token 必填（长效 access token，ads_read）"},
      {"google without refresh token",
       {With(Meta("g"),
             [&](AdSyncAccount& a) {
               google(a);
               a.RefreshToken.clear();
             })},
       "adsync.accounts[g]: Google 账号 developer_token / client_id / client_secret / "
       "refresh_token 均必填"},
      {"ocean without app secret",
       {With(Meta("o"),
             [&](AdSyncAccount& a) {
               ocean(a);
               a.OceanSecret.clear();
             })},
       "adsync.accounts[o]: 巨量账号 ocean_app_id / ocean_secret 必填（开放平台应用凭据）"},
      {"ocean without tokens",
       {With(Meta("o"),
             [&](AdSyncAccount& a) {
               ocean(a);
               // The access token is still there: one missing token of the pair is enough to fail.
               a.OceanRefreshToken.clear();
             })},
       "adsync.accounts[o]: 巨量账号缺少授权 token——请在面板表单填授权码 auth_code（授权后从跳转"
       "地址栏复制），保存时自动换取"},
      {"tencent without client id",
       {With(Meta("t"),
             [&](AdSyncAccount& a) {
               tencent(a);
               a.TencentClientID.clear();
             })},
       "adsync.accounts[t]: 腾讯账号 tencent_client_id / tencent_client_secret 必填（开发者门户应"
       "用凭据）"},
      {"tencent without access token",
       {With(Meta("t"),
             [&](AdSyncAccount& a) {
               tencent(a);
               a.TencentAccessToken.clear();
             })},
       "adsync.accounts[t]: 腾讯账号缺少授权 token——请在面板表单填授权码 auth_code（授权后从跳转"
       "地址栏复制），保存时自动换取"},
      {"platform with a capital",
       {With(Meta("m"), [](AdSyncAccount& a) { a.Platform = "Meta"; })},
       "adsync.accounts[m].platform 取值 \"Meta\" 不合法（可选 meta / google / oceanengine / "
       "qianchuan / tencent）"},
      {"google complete but no folder",
       {With(Meta("g"),
             [&](AdSyncAccount& a) {
               google(a);
               // The credentials are complete, so the folder is the one thing left to fail.
               a.Folder = " ";
             })},
       "adsync.accounts[g].folder 不能为空"},
      {"disabled accounts are checked too",
       {With(Meta("m"),
             [](AdSyncAccount& a) {
               a.Enabled = false;
               a.Token.clear();
             })},
       "adsync.accounts[m]: Meta 账号 token 必填（长效 access token，ads_read）"},
  };
  for (const AccountsCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = ValidateAdSyncAccounts(c.accounts);
    // Success is mapped to "", so one comparison covers both outcomes.
    EXPECT_EQ(r.has_value() ? "" : r.error().message(), c.want);
  }
}

// Empty text gives the fallback; other text must parse to more than zero. "1h30m" is 60 + 30 = 90
// minutes and "1.5s" is 1500 milliseconds.
TEST(ParseDurationTest, PositiveOrTheFallback) {
  struct Case {
    std::string text;
    // Not looked at when `error` is filled.
    Duration want;
    std::string error;
  };
  const Case cases[] = {
      {"", 5s, ""},
      {"1h30m", 90min, ""},
      {"250ms", 250ms, ""},
      {"1.5s", 1500ms, ""},
      {"0s", {}, "时长 \"0s\" 必须为正"},
      {"-1s", {}, "时长 \"-1s\" 必须为正"},
      {"5", {}, "时长 \"5\": time: missing unit in duration \"5\""},
      {"1d", {}, "时长 \"1d\": time: unknown unit \"d\" in duration \"1d\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The fallback is the same 5s in the failing rows, which shows that bad text is reported and
    // not replaced by it.
    Result<Duration> d = ParseDuration(c.text, 5s);
    if (c.error.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(*d, c.want);
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tavik::daemoncfg
