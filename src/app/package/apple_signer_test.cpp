#include "app/package/apple_signer.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/package/testing/stand_ins.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/testing/mirror_server.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using fakes::Call;
using fakes::StandIns;
using testsupport::MustRun;

// This value both protects the generated P12 files and is the text TearDown searches for, so it
// has to be distinctive enough not to turn up in ordinary output.
constexpr std::string_view kP12Password = "p12-SECRET-7391";
constexpr std::string_view kApplePassword = "apple-SECRET-2468";
// The codes in parentheses differ from the two team identifiers in the profile's property list, so
// a wrong source for the team shows up as a wrong value.
constexpr std::string_view kDevIDName = "Developer ID Application: Test Co (ABCDE12345)";
constexpr std::string_view kDevName = "Apple Development: Test Dev (FGHIJ67890)";

// Certificates, a signed profile and P12 files made by openssl, once.
struct Material {
  testsupport::TempDir dir;
  // These stay in memory because they are used twice: encoded into the property list, and, for
  // dev_der, as the body the certificate server sends and the bytes expected at import.
  std::string devid_der, dev_der;  // certificate bytes
  std::string plist;               // the property list inside the profile
  std::string profile;             // path of the CMS-signed profile
  // Paths, not contents; both files open with kP12Password.
  std::string devid_p12, dev_p12;

  // The order matters: the certificates must exist before the property list can embed them, and
  // the property list must be on disk before openssl can sign it into the profile.
  Material() {
    // Makes one self-signed certificate in the forms the tests need and returns its DER bytes. The
    // files share the stem, so "devid" gives devid.key, devid.pem, devid.der and devid.p12. The
    // key is written without a passphrase (-nodes), which lets the later pkcs12 and cms steps run
    // without a prompt.
    auto cert = [&](std::string_view cn, const std::string& stem) {
      MustRun("/usr/bin/openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir.Join(stem + ".key"),
                                   "-out", dir.Join(stem + ".pem"), "-subj", "/CN=" + std::string(cn), "-days", "2"});
      MustRun("/usr/bin/openssl", {"x509", "-in", dir.Join(stem + ".pem"), "-outform", "DER", "-out",
                                   dir.Join(stem + ".der")});
      MustRun("/usr/bin/openssl", {"pkcs12", "-export", "-in", dir.Join(stem + ".pem"), "-inkey",
                                   dir.Join(stem + ".key"), "-out", dir.Join(stem + ".p12"), "-passout",
                                   "pass:" + std::string(kP12Password)});
      return *ReadFile(dir.Join(stem + ".der"));
    };
    devid_der = cert(kDevIDName, "devid");
    dev_der = cert(kDevName, "dev");
    devid_p12 = dir.Join("devid.p12");
    dev_p12 = dir.Join("dev.p12");
    // The development certificate comes first and the Developer ID second, with an entry between
    // them that is no certificate; the parser has to skip that one and keep the order of the
    // others. The team also appears twice with different values, ZZZZZ99999 inside the
    // entitlements and QWERT12345 under TeamIdentifier, and the tests expect the second.
    plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>DeveloperCertificates</key>\n  <array>\n"
            "    <data>" + Wrapped(dev_der) + "</data>\n"
            "    <data>bm90IGEgY2VydGlmaWNhdGU=</data>\n"  // decodes, does not parse
            "    <data>\n" + Wrapped(devid_der) + "\n    </data>\n"
            "  </array>\n"
            "  <key>Entitlements</key>\n  <dict>\n"
            "    <key>com.apple.security.app-sandbox</key><false/>\n"
            "    <key>com.apple.developer.team-identifier</key>\n    <string>ZZZZZ99999</string>\n"
            "  </dict>\n"
            "  <key>TeamIdentifier</key>\n  <array>\n    <string>QWERT12345</string>\n  </array>\n"
            "</dict>\n</plist>\n";
    (void)WriteFile(dir.Join("inner.plist"), plist);
    profile = dir.Join("signed.provisionprofile");
    // -nodetach puts the property list inside the signed file, so it can be found there as plain
    // text without decoding. -binary stops openssl from turning line ends into CR LF, which would
    // break the exact comparison of the entitlements.
    MustRun("/usr/bin/openssl", {"cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", dir.Join("inner.plist"),
                                 "-signer", dir.Join("devid.pem"), "-inkey", dir.Join("devid.key"), "-out", profile});
  }

  // Base64 with line breaks every 64 characters, as profiles carry it.
  static std::string Wrapped(std::string_view der) {
    std::string b = base64::Std.Encode(der), out;
    // Every slice, the last short one included, is followed by a line break and eight spaces: 100
    // characters become a line of 64 and a line of 36. A reader therefore has to drop white space
    // before decoding.
    for (size_t i = 0; i < b.size(); i += 64) out += b.substr(i, 64) + "\n        ";
    return out;
  }
};

// The material is built on the first call and shared from then on. It is never deleted, so
// references into it stay valid until the process ends; tests must copy its files before changing
// them.
const Material& M() {
  static const Material* m = new Material;
  return *m;
}

// `security` with a keychain search list kept in $STATE/list and failures
// switched on by files in $STATE.
constexpr std::string_view kSecurity = R"sh(
case "$1" in
list-keychains)
  if [ "$4" = "-s" ]; then
    shift 4
    case "$1" in *tavik-build*) [ -f "$STATE/fail-set" ] && { echo "set refused"; exit 1; } ;; esac
    : > "$STATE/list"; for k in "$@"; do printf '%s\n' "$k" >> "$STATE/list"; done
  else
    [ -f "$STATE/fail-list" ] && exit 1
    while IFS= read -r k; do printf '    "%s"\n' "$k"; done < "$STATE/list"
  fi ;;
create-keychain) [ -f "$STATE/fail-create" ] && { echo "create refused"; exit 1; }; : > "$4" ;;
delete-keychain) rm -f "$2" ;;
import)
  if [ "$5" = "-P" ]; then
    [ -f "$STATE/fail-p12" ] && { echo "bad p12"; exit 1; }
    exit 0
  fi
  cp "$2" "$STATE/imported-$(basename "$2")" ;;
find-identity)
  if grep -q tavik-build "$STATE/list" 2>/dev/null && [ -f "$STATE/identities" ]; then cat "$STATE/identities"; fi
  [ -f "$STATE/identities-always" ] && cat "$STATE/identities-always"
  echo "     0 valid identities found" ;;
cms) [ -f "$STATE/cms" ] && { cat "$STATE/cms"; exit 0; }; echo "cms: not a profile" >&2; exit 1 ;;
esac
exit 0
)sh";

// The second path holds spaces in both a folder and the file name, so splitting the listing at
// white space, or losing quotes when the list is restored, would fail the comparisons.
const std::vector<std::string> kUserKeychains = {"/Users/t/Library/Keychains/login.keychain-db",
                                                 "/Users/t/My Keychains/work keychain.keychain-db"};

class SignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    M();
    // The search for the material directory looks in the working directory and above it. Starting
    // from an empty folder inside work_ keeps a real "apple-bundle" near the place where the tests
    // were started from being picked up.
    cwd_ = std::filesystem::current_path().string();
    ASSERT_TRUE(MakeDirs(work_.Join("cwd")));
    std::filesystem::current_path(work_.Join("cwd"));
    // Keeps certificate downloads on the loopback address, on a port where no server is expected,
    // so a test that does not set its own host cannot reach the network.
    SetAppleCertHostForTesting("http://127.0.0.1:1");
    // The script prints $STATE/identities only while the search list names a tavik-build keychain,
    // which imitates an identity that becomes visible through the import; $STATE/identities-always
    // is printed in any case. A P12 import (fifth argument -P) only succeeds or fails, while a
    // plain import copies the file into $STATE so that a test can look at it later.
    tools_.Add("security", kSecurity);
    std::string list;
    for (const std::string& k : kUserKeychains) list += k + "\n";
    ASSERT_TRUE(WriteFile(State("list"), list));
  }
  void TearDown() override {
    // The working directory lies inside work_, so the process has to leave it before that
    // directory is removed.
    std::filesystem::current_path(cwd_);
    // Nothing any test printed or failed with shows a password.
    for (const std::string& text : seen_) {
      EXPECT_THAT(text, Not(HasSubstr(kP12Password)));
      EXPECT_THAT(text, Not(HasSubstr(kApplePassword)));
      for (const Call& c : tools_.Calls()) {
        // The keychain password is random, so it is taken from the recorded call: in {security,
        // create-keychain, -p, password, path} it is entry 3.
        if (c.size() > 3 && c[1] == "create-keychain") {
          EXPECT_THAT(text, Not(HasSubstr(c[3])));
        }
      }
    }
  }

  std::string State(std::string_view name) const { return path::Join(tools_.state(), name); }
  // Turns a failure on by creating an empty file, since the script tests only whether it exists;
  // removing the file turns the failure off again.
  void Switch(std::string_view name) { ASSERT_TRUE(WriteFile(State(name), "")); }
  // Reads the list as the script last stored it, so it shows the effect of the calls and not just
  // their arguments.
  std::vector<std::string> SearchList() const {
    std::vector<std::string> out;
    for (std::string& l : strings::Split(*ReadFile(State("list")), "\n"))
      if (!l.empty()) out.push_back(std::move(l));
    return out;
  }
  // Keeps a text for the password check at the end.
  const std::string& Seen(std::string text) { return seen_.emplace_back(std::move(text)); }

  // A signing material directory with the given files from the material.
  std::string Bundle(bool publish_profile, bool dev_profile, bool devid_p12, bool dev_p12) {
    // The folder is the same for every call within one test, so a second call would add to the
    // files of the first instead of starting afresh.
    std::string b = work_.Join("apple-bundle-src");
    EXPECT_TRUE(MakeDirs(b));
    auto copy = [&](const std::string& from, std::string_view name) {
      EXPECT_TRUE(WriteFile(path::Join(b, name), *ReadFile(from)));
    };
    // Both profile names receive the same content, so the chosen path is the only thing that tells
    // which of them was picked.
    if (publish_profile) copy(M().profile, "tavikapppublish.provisionprofile");
    if (dev_profile) copy(M().profile, "tavikappdevelopment.provisionprofile");
    if (devid_p12) copy(M().devid_p12, "developer_id_application.p12");
    if (dev_p12) copy(M().dev_p12, "apple_development.p12");
    return b;
  }

  testsupport::TempDir work_;
  StandIns tools_;
  std::string cwd_;
  // Filled by Seen, whose returned reference points into this vector; a later Seen may move the
  // elements, so use the reference at once or copy the text.
  std::vector<std::string> seen_;
};

TEST_F(SignerTest, SignedProfileReadThroughTheRawSlice) {
  auto p = parseProfile(M().profile);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(p->cert_names, ElementsAre(std::string(kDevName), std::string(kDevIDName)));
  EXPECT_EQ(p->team_id, "QWERT12345");
  EXPECT_EQ(p->entitlements,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "<key>com.apple.security.app-sandbox</key><false/>\n"
            "    <key>com.apple.developer.team-identifier</key>\n    <string>ZZZZZ99999</string>\n"
            "</dict>\n</plist>\n");
  // The exact list shows that decoding was tried first, and only once, before the fall-back.
  EXPECT_THAT(tools_.CallsOf("security"), ElementsAre(Call{"security", "cms", "-D", "-i", M().profile}));
  // xmllint agrees that it is a well-formed property list.
  auto file = writeTempEntitlements(p->entitlements);
  ASSERT_TRUE(file);
  EXPECT_EQ(std::filesystem::status(*file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(path::Base(*file), testing::MatchesRegex("tavik-entitlements-.+\\.plist"));
  // --nonet keeps xmllint from fetching the DTD that the document type line names.
  process::Outcome lint = process::Run({.program = "/usr/bin/xmllint", .args = {"--noout", "--nonet", *file},
                                        .output = process::Output::kCombined}, {});
  EXPECT_TRUE(lint.ok()) << lint.stdout_text;
  // The file was made directly, without a signer whose Close would remove it.
  std::filesystem::remove(*file);
}

TEST_F(SignerTest, DecodedProfileWinsAndAMissingPlistFails) {
  // The profile file itself still carries QWERT12345, so getting DECOD12345 proves that the
  // decoded text is used and the raw slice is not consulted. The keys missing from the decoded
  // text come back empty and are not an error.
  ASSERT_TRUE(WriteFile(State("cms"), "<plist><dict><key>TeamIdentifier</key><array><string>DECOD12345</string>"
                                      "</array></dict></plist>"));
  auto p = parseProfile(M().profile);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->team_id, "DECOD12345");
  EXPECT_THAT(p->cert_names, IsEmpty());
  EXPECT_EQ(p->entitlements, "");

  std::filesystem::remove(State("cms"));
  // Both markers are present but in the wrong order. A search that ignores their order would
  // compute a slice that ends before it starts.
  ASSERT_TRUE(WriteFile(work_.Join("junk.provisionprofile"), "</plist> then <?xml"));
  auto bad = parseProfile(work_.Join("junk.provisionprofile"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "无法从 " + work_.Join("junk.provisionprofile") + " 提取 plist 数据");
  EXPECT_FALSE(parseProfile(work_.Join("none")));
}

TEST(AppleProfileTest, EntitlementsEndAtTheFirstDictClose) {
  struct Case {
    std::string plist, want_body;
  };
  const Case cases[] = {
      {"<key>Entitlements</key>\n<dict>\n  <key>a</key><true/>\n</dict>", "<key>a</key><true/>"},
      {"<key>Entitlements</key><dict><key>n</key><dict><key>x</key></dict><key>after</key></dict>",
       "<key>n</key><dict><key>x</key>"},
      {"<key>Other</key><dict></dict>", ""},
  };
  for (const Case& c : cases) {
    std::string got = extractEntitlementsXML(c.plist);
    // Without an Entitlements key the result must be completely empty, not an empty dictionary in
    // the usual wrapper, because callers take an empty string to mean that there are none.
    if (c.want_body.empty()) {
      EXPECT_EQ(got, "");
      continue;
    }
    EXPECT_THAT(got, HasSubstr("<dict>\n" + c.want_body + "\n</dict>\n</plist>\n"));
  }
}

TEST(AppleIdentityTest, ListingAndChoiceOrders) {
  // The hashes come in upper and in lower case and both must be accepted. The closing count line
  // has no quoted name and must not produce an entry.
  const std::string listing =
      "  1) 0123456789ABCDEF0123456789ABCDEF01234567 \"Apple Development: Dev (FGHIJ67890)\"\n"
      "  2) fedcba9876543210fedcba9876543210fedcba98 \"Developer ID Application: Co (ABCDE12345)\"\n"
      "     2 valid identities found\n";
  EXPECT_THAT(parseIdentityNames(listing), ElementsAre("Apple Development: Dev (FGHIJ67890)",
                                                       "Developer ID Application: Co (ABCDE12345)"));

  const std::vector<std::string> both = {"Apple Development: Dev (FGHIJ67890)",
                                         "Developer ID Application: Co (ABCDE12345)"};
  const std::vector<std::string> devid_only = {"3rd Party Mac Developer: X", "Developer ID Application: Co (ABCDE12345)"};
  const std::vector<std::string> loose = {"Mac Developer: Y", "My Apple Development key"};
  struct Case {
    std::vector<std::string> available, profile_names;
    std::string choice, want;
  };
  // The rows fix the order of preference. A name from the profile wins even against the choice:
  // "publish" with the development name in the profile gives both[0]. If no profile name is
  // available, the choice decides, and "auto" prefers the Developer ID. Only then is a looser
  // match tried, which accepts "My Apple Development key" but not "Mac Developer: Y". With nothing
  // suitable the result is empty.
  const Case cases[] = {
      {both, {}, "auto", both[1]},
      {both, {}, "publish", both[1]},
      {both, {}, "RELEASE", both[1]},
      {both, {}, "dev", both[0]},
      {devid_only, {}, "dev", devid_only[1]},  // the loose step finds it
      {both, {"Apple Development: Dev (FGHIJ67890)"}, "publish", both[0]},
      {both, {"Not Here"}, "auto", both[1]},
      {loose, {}, "auto", loose[1]},
      {{"Mac Developer: Y"}, {}, "auto", ""},
      {{}, {"x"}, "auto", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pickBestIdentity(c.available, c.profile_names, c.choice), c.want) << c.choice;
  }

  testsupport::TempDir d;
  ASSERT_TRUE(WriteFile(d.Join("developer_id_application.p12"), "x"));
  ASSERT_TRUE(WriteFile(d.Join("apple_development.p12"), "y"));
  const std::string devid = d.Join("developer_id_application.p12"), dev = d.Join("apple_development.p12");
  // The choice sets the order, not the selection: "publish" and "release", in either case, put the
  // Developer ID file first, the others the development file. The order carries over to the
  // keychain imports. A file that does not exist is left out, as the last check shows.
  EXPECT_THAT(findP12Files(d.path(), "publish"), ElementsAre(devid, dev));
  EXPECT_THAT(findP12Files(d.path(), "Release"), ElementsAre(devid, dev));
  EXPECT_THAT(findP12Files(d.path(), "auto"), ElementsAre(dev, devid));
  EXPECT_THAT(findP12Files(d.path(), "dev"), ElementsAre(dev, devid));
  std::filesystem::remove(dev);
  EXPECT_THAT(findP12Files(d.path(), "auto"), ElementsAre(devid));
}

TEST(AppleResolveTest, ProfileChoices) {
  testsupport::TempDir d;
  const std::string pub = d.Join("tavikapppublish.provisionprofile");
  const std::string dev = d.Join("tavikappdevelopment.provisionprofile");
  ASSERT_TRUE(WriteFile(d.Join("mine.provisionprofile"), "x"));
  struct Case {
    bool has_pub, has_dev;
    std::string dir, choice, want;
  };
  // "auto" takes the publish profile and falls back to the development one, but a named kind never
  // falls back: "publish" with only the development profile present gives an empty path. A word
  // that is neither a known kind nor an existing file, such as "other", gives an empty path too.
  const Case cases[] = {
      {true, true, d.path(), "auto", pub},        {false, true, d.path(), "auto", dev},
      {true, true, d.path(), "dev", dev},         {true, true, d.path(), "Development", dev},
      {false, true, d.path(), "publish", ""},     {true, false, d.path(), "release", pub},
      {true, true, d.path(), "other", ""},        {true, true, d.path(), d.Join("mine.provisionprofile"), d.Join("mine.provisionprofile")},
      // A file given as the choice needs no material directory.
      {false, false, "", d.Join("mine.provisionprofile"), d.Join("mine.provisionprofile")},
      {true, true, "", "auto", ""},
  };
  for (const Case& c : cases) {
    // Both files are removed before each row creates its own, so that a profile from the row
    // before cannot satisfy the next one.
    std::filesystem::remove(pub);
    std::filesystem::remove(dev);
    if (c.has_pub) {
      ASSERT_TRUE(WriteFile(pub, "p"));
    }
    if (c.has_dev) {
      ASSERT_TRUE(WriteFile(dev, "d"));
    }
    EXPECT_EQ(resolveProfilePath(c.dir, c.choice), c.want) << c.choice;
  }
}

TEST_F(SignerTest, BundleDirChoiceVariableRelativeAndGit) {
  const std::string chosen = work_.Join("chosen");
  const std::string from_env = work_.Join("env-bundle");
  ASSERT_TRUE(MakeDirs(chosen));
  ASSERT_TRUE(MakeDirs(from_env));
  Environment env{{"TAVIK_APPLE_BUNDLE_DIR", from_env}};
  EXPECT_EQ(resolveAppleBundleDir(chosen, env), chosen);
  // A chosen directory that does not exist is passed over without an error, and the environment
  // variable is tried next.
  EXPECT_EQ(resolveAppleBundleDir(work_.Join("missing"), env), from_env);
  // Relative folders, nearest first: cwd is <work>/cwd.
  ASSERT_TRUE(MakeDirs(work_.Join("apple-bundle")));
  EXPECT_EQ(resolveAppleBundleDir("", {}), work_.Join("apple-bundle"));
  ASSERT_TRUE(MakeDirs(work_.Join("cwd/apple-bundle")));
  EXPECT_EQ(resolveAppleBundleDir("", {}), work_.Join("cwd/apple-bundle"));
  // The relative folders are tried before Git, so both have to go or the Git step would never be
  // reached.
  ASSERT_TRUE(RemoveAll(work_.Join("cwd/apple-bundle")));
  ASSERT_TRUE(RemoveAll(work_.Join("apple-bundle")));
  // Beside the repository's common Git directory.
  ASSERT_TRUE(MakeDirs(work_.Join("repo/apple-bundle")));
  tools_.Add("git", "[ \"$*\" = 'rev-parse --path-format=absolute --git-common-dir' ] || exit 9\necho '" +
                        work_.Join("repo/.git/") + "'; echo noise >&2");
  EXPECT_EQ(resolveAppleBundleDir("", {}), work_.Join("repo/apple-bundle"));
  tools_.Add("git", "exit 128");
  EXPECT_EQ(resolveAppleBundleDir("", {}), "");
}

TEST(AppleCredentialsTest, PasswdFormsFillOnlyWhatIsEmpty) {
  struct Case {
    std::string passwd, account_arg, password_arg;
    Environment env;
    std::string want_account, want_password;
  };
  // The file's first line may hold "account:password", split at the colon and trimmed, and later
  // lines are then ignored. An account alone takes its password from the next line. A first line
  // without "@" is itself the password, so "notanaccount" lands there and "pw" is ignored.
  // Arguments win over the variables and the variables over the file, separately for each half:
  // with an account argument, pw-4 still comes from the file.
  const Case cases[] = {
      {"  me@example.com : pw-1  \nignored\n", "", "", {}, "me@example.com", "pw-1"},
      {"me@example.com\n  pw-2 \n", "", "", {}, "me@example.com", "pw-2"},
      {"pw-3\n", "", "", {}, "", "pw-3"},
      {"notanaccount\npw\n", "", "", {}, "", "notanaccount"},
      {"me@example.com:pw-4", "flag@example.com", "", {}, "flag@example.com", "pw-4"},
      {"me@example.com:pw-5", "", "flagpw", {}, "me@example.com", "flagpw"},
      {"me@example.com:pw-6", "", "", {{"TAVIK_APPLE_ID", "id@example.com"}, {"TAVIK_APPLE_PASSWD", "envpw"}},
       "id@example.com", "envpw"},
      {"", "", "", {{"TAVIK_APPLE_ACCOUNT", " acc@example.com "}, {"TAVIK_APPLE_PASSWORD", "p"}},
       "acc@example.com", "p"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir d;
    // An empty passwd field means that no file is written at all, not that an empty one exists.
    if (!c.passwd.empty()) {
      ASSERT_TRUE(WriteFile(d.Join("passwd"), c.passwd));
    }
    NotaryCredentials got = resolveNotaryCredentials(d.path(), c.account_arg, c.password_arg, c.env);
    EXPECT_EQ(got.account, c.want_account) << c.passwd;
    EXPECT_EQ(got.password, c.want_password) << c.passwd;
  }
  // The account files: "apple-id" before "account", blank ones skipped.
  testsupport::TempDir d;
  ASSERT_TRUE(WriteFile(d.Join("apple-id"), "  \n"));
  ASSERT_TRUE(WriteFile(d.Join("account"), " file@example.com\n"));
  EXPECT_EQ(resolveNotaryCredentials(d.path(), "", "", {}).account, "file@example.com");
}

TEST_F(SignerTest, TeamIDPrecedence) {
  std::string bundle = Bundle(true, false, false, false);
  // This identity is listed whatever the keychain search list holds, so a team taken from its name
  // is available in every row and has to lose to the three better sources.
  ASSERT_TRUE(WriteFile(State("identities-always"),
                        "  1) AAAA \"Developer ID Application: Other (IDENT12345)\"\n"));
  struct Case {
    std::string arg;
    Environment env;
    std::string dir;
    std::string want;
  };
  // Each row takes away the strongest remaining source: the argument, then the variable, then the
  // profile, until only the code in the identity's name is left.
  const Case cases[] = {
      {"ARGUM12345", {{"TAVIK_APPLE_TEAM_ID", "ENVIR12345"}}, bundle, "ARGUM12345"},
      {"", {{"TAVIK_APPLE_TEAM_ID", "ENVIR12345"}}, bundle, "ENVIR12345"},
      {"", {}, bundle, "QWERT12345"},
      {"", {}, work_.Join("no-bundle"), "IDENT12345"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto s = newAppleSigner({.bundle_dir = c.dir, .team_id = c.arg}, c.env);
    Seen(::testing::internal::GetCapturedStdout());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->TeamID, c.want);
    s->Close();
  }
}

TEST_F(SignerTest, KeychainSetUpAndCloseRestoreTheSearchList) {
  std::string bundle = Bundle(true, false, true, true);
  // The identity stays hidden until the temporary keychain is in the search list, so the first
  // listing is empty. That is what makes the signer turn to the P12 files and list the identities
  // a second time.
  ASSERT_TRUE(WriteFile(State("identities"), "  1) ABCDEF \"" + std::string(kDevIDName) + "\"\n"));
  ::testing::internal::CaptureStdout();
  auto s = newAppleSigner({.bundle_dir = bundle, .p12_password = std::string(kP12Password),
                           .password = std::string(kApplePassword)},
                          {});
  Seen(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(s);
  // The profile names the Developer ID certificate, which the imported P12
  // made visible.
  EXPECT_EQ(s->Identity, kDevIDName);
  EXPECT_EQ(s->OrigKeychains, kUserKeychains);
  ASSERT_FALSE(s->TempKeychain.empty());
  const std::string kc = s->TempKeychain;
  EXPECT_EQ(path::Base(kc), "tavik-build.keychain-db");
  EXPECT_THAT(path::Base(path::Dir(kc)), testing::StartsWith("tavik-kc-"));
  EXPECT_TRUE(ExistsNotDir(s->Entitlements));

  std::vector<Call> calls = tools_.CallsOf("security");
  ASSERT_GE(calls.size(), 10u);
  // K1 comes right after the first identity listing.
  EXPECT_EQ(calls[2], (Call{"security", "list-keychains", "-d", "user"}));
  // With the reading of the old list taken out, create-keychain moves to index 2, and its argument
  // 3 is the random password that the expected calls below need.
  calls.erase(calls.begin() + 2);
  std::string password = calls[2][3];
  EXPECT_THAT(password, testing::MatchesRegex("[0-9a-f]{32}"));
  std::vector<Call> want = {
      {"security", "cms", "-D", "-i", path::Join(bundle, "tavikapppublish.provisionprofile")},
      {"security", "find-identity", "-v", "-p", "codesigning"},
      {"security", "create-keychain", "-p", password, kc},
      {"security", "set-keychain-settings", "-lut", "7200", kc},
      {"security", "unlock-keychain", "-p", password, kc},
      // "auto": the development P12 first.
      {"security", "import", path::Join(bundle, "apple_development.p12"), "-k", kc, "-P", std::string(kP12Password),
       "-T", "/usr/bin/codesign"},
      {"security", "import", path::Join(bundle, "developer_id_application.p12"), "-k", kc, "-P",
       std::string(kP12Password), "-T", "/usr/bin/codesign"},
      {"security", "set-key-partition-list", "-S", "apple-tool:,apple:,codesign:", "-s", "-k", password, kc},
      {"security", "list-keychains", "-d", "user", "-s", kc, kUserKeychains[0], kUserKeychains[1]},
      {"security", "find-identity", "-v", "-p", "codesigning"},
  };
  EXPECT_EQ(calls, want);
  // The temporary keychain goes in front and the user's own keychains stay behind it, so they
  // remain usable during signing.
  EXPECT_EQ(SearchList()[0], kc);

  tools_.ClearCalls();
  const std::string entitlements = s->Entitlements;
  s->Close();
  // Keychain first (added last), then the entitlements file.
  EXPECT_EQ(tools_.CallsOf("security"),
            (std::vector<Call>{{"security", "list-keychains", "-d", "user", "-s", kUserKeychains[0], kUserKeychains[1]},
                               {"security", "delete-keychain", kc}}));
  EXPECT_EQ(SearchList(), kUserKeychains);
  EXPECT_FALSE(std::filesystem::exists(path::Dir(kc)));
  EXPECT_FALSE(std::filesystem::exists(entitlements));
  tools_.ClearCalls();
  // A second Close must run no tool at all; otherwise it would set the search list again and
  // delete a keychain that is already gone.
  s->Close();
  EXPECT_THAT(tools_.Calls(), IsEmpty());
}

TEST_F(SignerTest, KeychainFailuresAreUndoneInOrder) {
  struct Case {
    std::string fail_switch;
    std::string want_error;
  };
  // Each row stops the set-up one stage later: creating the keychain, importing, entering it in
  // the search list. The script's "fail-set" refuses only a list that starts with a tavik-build
  // keychain, so the undo step can still put the user's list back.
  const Case cases[] = {
      {"fail-create", "create-keychain: exit status 1: create refused\n"},
      {"fail-p12", "无法导入任何 p12 证书"},
      {"fail-set", "set list-keychains: exit status 1: set refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_switch);
    Switch(c.fail_switch);
    tools_.ClearCalls();
    auto kc = setupTempKeychainWithP12(work_.path(), {M().dev_p12, M().devid_p12}, std::string(kP12Password));
    // Switched off before the checks, so that the next row fails at its own step and not at this
    // one.
    std::filesystem::remove(State(c.fail_switch));
    ASSERT_FALSE(kc);
    EXPECT_EQ(Seen(kc.error().message()), c.want_error);
    std::vector<Call> calls = tools_.CallsOf("security");
    ASSERT_GE(calls.size(), 3u);
    // Call 0 read the old list and call 1 is create-keychain, whose argument 4 is the path. The
    // path has to come from there because a failed set-up returns none.
    const std::string keychain = calls[1][4];
    // The undo step: the old list back, the keychain deleted, its folder gone.
    EXPECT_EQ(calls[calls.size() - 2],
              (Call{"security", "list-keychains", "-d", "user", "-s", kUserKeychains[0], kUserKeychains[1]}));
    EXPECT_EQ(calls.back(), (Call{"security", "delete-keychain", keychain}));
    EXPECT_FALSE(std::filesystem::exists(path::Dir(keychain)));
    EXPECT_EQ(SearchList(), kUserKeychains);
  }
  // A failing K1 is returned before anything is made.
  Switch("fail-list");
  tools_.ClearCalls();
  EXPECT_FALSE(setupTempKeychainWithP12(work_.path(), {M().dev_p12}, ""));
  // One call only: without the old list nothing could be restored later, so the set-up must stop
  // before it creates a keychain.
  EXPECT_EQ(tools_.CallsOf("security").size(), 1u);

  // Through the signer: silent, ad hoc.
  std::filesystem::remove(State("fail-list"));
  Switch("fail-p12");
  std::string bundle = Bundle(false, false, true, false);
  ::testing::internal::CaptureStdout();
  auto s = newAppleSigner({.bundle_dir = bundle, .p12_password = std::string(kP12Password)}, {});
  EXPECT_EQ(Seen(::testing::internal::GetCapturedStdout()), "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Identity, "-");
  EXPECT_EQ(s->TempKeychain, "");
  // The failed set-up has already undone itself and there is no profile, so no entitlements file
  // either; nothing may be left for Close to do.
  EXPECT_THAT(s->Cleanups, IsEmpty());
}

TEST_F(SignerTest, ProfileWithoutIdentityPrintsTheAdHocLine) {
  std::string bundle = Bundle(false, true, false, false);
  ::testing::internal::CaptureStdout();
  auto s = newAppleSigner({.bundle_dir = bundle, .profile = "dev"}, {});
  std::string out = Seen(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(s);
  EXPECT_EQ(out, "ℹ️  已加载描述文件 tavikappdevelopment.provisionprofile；未检测到匹配的可用签名证书，将使用 ad-hoc 签名\n");
  EXPECT_EQ(s->Identity, "-");
  EXPECT_EQ(s->ProfilePath, path::Join(bundle, "tavikappdevelopment.provisionprofile"));
  s->Close();

  // A profile that does not parse: the warning, still embedded.
  ASSERT_TRUE(WriteFile(path::Join(bundle, "tavikappdevelopment.provisionprofile"), "garbage"));
  ::testing::internal::CaptureStdout();
  auto bad = newAppleSigner({.bundle_dir = bundle, .profile = "dev", .identity = "Given"}, {});
  out = Seen(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(bad);
  EXPECT_EQ(out, "⚠️  解析描述文件 tavikappdevelopment.provisionprofile 失败: 无法从 " +
                     path::Join(bundle, "tavikappdevelopment.provisionprofile") + " 提取 plist 数据\n");
  EXPECT_EQ(bad->Identity, "Given");
  EXPECT_EQ(bad->Entitlements, "");
}

TEST_F(SignerTest, SignAppSignsExecutablesByNameThenTheApp) {
  const std::string app = work_.Join("Tavik.app");
  ASSERT_TRUE(MakeDirs(app + "/Contents/MacOS/sub"));
  // "tavik" is written before "helper", yet the expected calls name "helper" first, which shows
  // that the order comes from the names and not from the directory. The folder "sub" gets no call
  // of its own.
  ASSERT_TRUE(WriteFile(app + "/Contents/MacOS/tavik", "x", 0755));
  ASSERT_TRUE(WriteFile(app + "/Contents/MacOS/helper", "y", 0755));
  AppleSigner none;
  ASSERT_TRUE(none.SignApp(app));  // no codesign: nothing, success
  EXPECT_THAT(tools_.CallsOf("codesign"), IsEmpty());

  tools_.Add("codesign", "exit 0");
  AppleSigner adhoc;
  ASSERT_TRUE(adhoc.SignApp(app));
  // The app comes last because its signature covers what lies inside it; signing an executable
  // afterwards would break the seal. Ad hoc calls carry --deep but no timestamp, hardened runtime
  // or entitlements.
  EXPECT_EQ(tools_.CallsOf("codesign"),
            (std::vector<Call>{{"codesign", "--force", "--deep", "--sign", "-", app + "/Contents/MacOS/helper"},
                               {"codesign", "--force", "--deep", "--sign", "-", app + "/Contents/MacOS/tavik"},
                               {"codesign", "--force", "--deep", "--sign", "-", app}}));

  tools_.ClearCalls();
  AppleSigner id;
  id.Identity = std::string(kDevIDName);
  id.ProfilePath = M().profile;
  ASSERT_TRUE(WriteFile(work_.Join("ent.plist"), "<plist/>"));
  id.Entitlements = work_.Join("ent.plist");
  ASSERT_TRUE(id.SignApp(app));
  std::vector<Call> calls = tools_.CallsOf("codesign");
  ASSERT_EQ(calls.size(), 3u);
  // With a real identity the call asks for a secure timestamp and the hardened runtime, both of
  // which Apple requires for notarisation, and --deep is absent.
  EXPECT_EQ(calls[2], (Call{"codesign", "--force", "--timestamp", "--options", "runtime", "--entitlements",
                            work_.Join("ent.plist"), "--sign", std::string(kDevIDName), app}));
  EXPECT_EQ(*ReadFile(app + "/Contents/embedded.provisionprofile"), *ReadFile(M().profile));

  tools_.Add("codesign", "echo 'no identity' >&2; exit 1");
  auto r = adhoc.SignApp(app);
  ASSERT_FALSE(r);
  // The first failure ends the run, so the error names "helper", the first in order, and carries
  // the exit status together with what the tool printed.
  EXPECT_EQ(r.error().message(), "codesign " + app + "/Contents/MacOS/helper: exit status 1: no identity\n");

  tools_.Add("codesign", "exit 0");
  tools_.ClearCalls();
  ASSERT_TRUE(adhoc.SignDMG(work_.Join("t.dmg")));
  ASSERT_TRUE(id.SignDMG(work_.Join("t.dmg")));
  // A disk image is not executable code, so neither the hardened runtime nor the entitlements are
  // passed, even though `id` has entitlements set.
  EXPECT_EQ(tools_.CallsOf("codesign"),
            (std::vector<Call>{{"codesign", "--force", "--sign", "-", work_.Join("t.dmg")},
                               {"codesign", "--force", "--timestamp", "--sign", std::string(kDevIDName),
                                work_.Join("t.dmg")}}));
}

TEST_F(SignerTest, NotarizeDMGOutcomes) {
  const std::string dmg = work_.Join("Tavik.dmg");
  AppleSigner s;
  s.AppleAccount = "me@example.com";
  s.ApplePassword = std::string(kApplePassword);
  s.TeamID = "ABCDE12345";
  EXPECT_TRUE(s.CanNotarize());

  auto r = s.NotarizeDMG(dmg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "系统未安装 xcrun 命令行工具，无法执行 Apple 公证");

  // notarytool prints $STATE/notary and exits with 0 whatever the verdict, so a rejected
  // submission can be recognised only by its text.
  tools_.Add("xcrun", "case \"$1\" in notarytool) cat \"$STATE/notary\";; stapler) [ -f \"$STATE/staple-fails\" ] && { echo staple-broke; exit 65; };; esac; exit 0");
  tools_.Add("spctl", "echo '  accepted  source=Notarized Developer ID  '; exit 0");
  AppleSigner partial = s;
  // The quote in the account shows that values are escaped in the message. The password appears as
  // "****" when set and as "" when missing, which tells the user what is absent without showing
  // the secret.
  partial.AppleAccount = "a\"b";
  partial.TeamID = "";
  EXPECT_FALSE(partial.CanNotarize());
  r = partial.NotarizeDMG(dmg);
  ASSERT_FALSE(r);
  EXPECT_EQ(Seen(r.error().message()),
            "缺少 Apple 公证凭据（需 Apple 账号邮箱 --apple-account、App 专用密码 --apple-password 与 Team ID "
            "--apple-team-id；当前: account=\"a\\\"b\", pass=\"****\", team=\"\"）");
  partial.ApplePassword = "";
  r = partial.NotarizeDMG(dmg);
  EXPECT_THAT(r.error().message(), HasSubstr("pass=\"\", team=\"\""));

  ASSERT_TRUE(WriteFile(State("notary"), "Processing complete\n  status: Invalid\n"));
  ::testing::internal::CaptureStdout();
  r = s.NotarizeDMG(dmg);
  Seen(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(r);
  // The tool itself succeeded, so there is no process error to report and "<nil>" stands in its
  // place, followed by the tool's full output.
  EXPECT_EQ(Seen(r.error().message()), "Apple 公证失败: <nil>\nProcessing complete\n  status: Invalid\n");
  // This submission is the first recorded xcrun call, so the attempts with incomplete credentials
  // ended before any tool was started.
  EXPECT_EQ(tools_.CallsOf("xcrun")[0],
            (Call{"xcrun", "notarytool", "submit", dmg, "--apple-id", "me@example.com", "--password",
                  std::string(kApplePassword), "--team-id", "ABCDE12345", "--wait"}));

  ASSERT_TRUE(WriteFile(State("notary"), "  status: Accepted\n"));
  Switch("staple-fails");
  ::testing::internal::CaptureStdout();
  r = s.NotarizeDMG(dmg);
  Seen(::testing::internal::GetCapturedStdout());
  ASSERT_FALSE(r);
  EXPECT_EQ(Seen(r.error().message()), "装订公证票据失败: exit status 65: staple-broke\n");

  std::filesystem::remove(State("staple-fails"));
  tools_.ClearCalls();
  ::testing::internal::CaptureStdout();
  r = s.NotarizeDMG(dmg);
  std::string out = Seen(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(out,
            "==> 正在向 Apple 提交公证（notarytool submit，等待审核中...）: Tavik.dmg\n"
            "  ↳ Apple 公证审核通过（status: Accepted），开始装订票据（staple）...\n"
            "  ↳ Gatekeeper 评估通过: accepted  source=Notarized Developer ID\n"
            "✅ Apple 公证与票据装订完成: Tavik.dmg\n");
  std::vector<Call> calls = tools_.Calls();
  // Exactly three calls, in this order: the ticket can be stapled only after Apple has accepted
  // the image, and the assessment looks at the stapled result.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (Call{"xcrun", "stapler", "staple", dmg}));
  EXPECT_EQ(calls[2], (Call{"spctl", "-a", "-t", "open", "--context", "context:primary-signature", "-v", dmg}));

  // A failing assessment is silent.
  tools_.Add("spctl", "echo rejected; exit 3");
  ::testing::internal::CaptureStdout();
  r = s.NotarizeDMG(dmg);
  out = Seen(::testing::internal::GetCapturedStdout());
  ASSERT_TRUE(r);
  EXPECT_THAT(out, Not(HasSubstr("Gatekeeper")));
  EXPECT_THAT(out, HasSubstr("✅ Apple 公证与票据装订完成"));
}

TEST_F(SignerTest, IntermediateCertificatesImportedOrIgnored) {
  // Only one of the two certificates is served. The other gets a 404, which must not stop the one
  // that can be had from being imported.
  http::testing::MirrorServer server([&](const std::string& p) {
    if (p == "/wwdrg3.der") return http::testing::Reply().Body(M().dev_der);
    return http::testing::Reply().Status(404).Body("missing");
  });
  SetAppleCertHostForTesting("http://127.0.0.1:" + std::to_string(server.port()));
  const std::string tmp = work_.Join("tmp");
  ASSERT_TRUE(MakeDirs(tmp));
  ensureIntermediateCerts("/k/tavik-build.keychain-db", {{"TMPDIR", tmp}});
  std::vector<Call> calls = tools_.CallsOf("security");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 5u);
  EXPECT_EQ(calls[0][1], "import");
  // The download goes into the directory named by TMPDIR in the environment passed in, so the test
  // can predict the path.
  EXPECT_THAT(calls[0][2], testing::MatchesRegex(tmp + "/apple-ca-[0-9]+\\.der"));
  EXPECT_EQ(calls[0][4], "/k/tavik-build.keychain-db");
  // It was there for the import and is gone afterwards.
  EXPECT_EQ(*ReadFile(State("imported-" + path::Base(calls[0][2]))), M().dev_der);
  EXPECT_FALSE(std::filesystem::exists(calls[0][2]));
  EXPECT_EQ(server.Requests("/devidg2.der"), 1);

  // A host that never answers the second file: that fetch gives up after
  // its 3 s, the first one's 404 was already ignored.
  http::testing::MirrorServer stalled([](const std::string& p) {
    if (p == "/wwdrg3.der") return http::testing::Reply().Status(404);
    return http::testing::Reply().HoldHead();
  });
  SetAppleCertHostForTesting("http://127.0.0.1:" + std::to_string(stalled.port()));
  tools_.ClearCalls();
  ensureIntermediateCerts("/k/x", {{"TMPDIR", tmp}});
  // A failed or abandoned download must not reach `security`, so no call at all is expected.
  EXPECT_THAT(tools_.Calls(), IsEmpty());
  EXPECT_EQ(stalled.Requests("/wwdrg3.der"), 1);
  EXPECT_EQ(stalled.Requests("/devidg2.der"), 1);
  stalled.Release();
}

TEST(AppleKeychainListTest, QuotedPathsStayWhole) {
  EXPECT_THAT(parseKeychainList("    \"/Users/a/Library/Keychains/login.keychain-db\"\n"
                                "    \"/Users/a/My Stuff/b c.keychain-db\"\n"
                                "    \"/Library/Keychains/System.keychain\"\n"),
              ElementsAre("/Users/a/Library/Keychains/login.keychain-db", "/Users/a/My Stuff/b c.keychain-db",
                          "/Library/Keychains/System.keychain"));
  // An empty listing must give no entries; a single blank one would end up as an empty path when
  // the list is set again.
  EXPECT_THAT(parseKeychainList(""), IsEmpty());
}

}  // namespace
}  // namespace tavik::package
