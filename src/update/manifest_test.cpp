/*
 * Feeds whole JSON documents to ParseManifest and date-time texts to ParseRFC3339, then checks the
 * decoded values, the error messages and the elements that the Pick methods return. Doc builds a
 * document by appending an assets member to the members a case cares about. Rules with several
 * variants are tables walked by one loop, so a case can be added without touching the others. The
 * last test closes the circle by writing parsed date-times back out as JSON.
 */
#include "update/manifest.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavik::update {
namespace {

using testing::HasSubstr;

// Must equal the digest typed out in the first test's document, because a raw string cannot splice
// in a constant.
constexpr std::string_view kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The members text is followed by a comma, so it must hold at least one member: "schema": 1
// becomes {"schema": 1, "assets": []}, while empty text would give {, and no valid JSON.
std::string Doc(std::string_view members, std::string_view assets = "[]") {
  return "{" + std::string(members) + R"(, "assets": )" + std::string(assets) + "}";
}

TEST(ManifestTest, ReadsAFullManifest) {
  Result<Manifest> m = ParseManifest(R"({
    "schema": 1, "app": "tavik", "version": " v1.4.0 ",
    "released_at": "2024-05-01T12:30:00.5+08:00",
    "git_commit": "abc123", "notes": "修复", "extra": {"ignored": [1, 2]},
    "assets": [
      {"goos": "linux", "goarch": "amd64", "variant": "default", "filename": "tavik",
       "url": "https://dl.example/tavik", "sha256": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "size": 9007199254740993, "key": "k"}
    ]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->App, "tavik");
  // White space is trimmed before the "v" is removed; in the other order the leading blank would
  // hide the "v".
  EXPECT_EQ(m->Version, "1.4.0");
  EXPECT_EQ(m->GitCommit, "abc123");
  EXPECT_EQ(m->Notes, "修复");
  EXPECT_EQ(m->ReleasedAt.offset_minutes, 480);
  using namespace std::chrono;
  // 12:30 at +08:00 is 04:30 UTC on the same day; the offset is kept separately as 8 * 60 = 480
  // minutes.
  EXPECT_EQ(m->ReleasedAt.utc, sys_days(2024y / May / 1) + 4h + 30min);
  EXPECT_EQ(m->ReleasedAt.nanos, 500'000'000);
  ASSERT_EQ(m->Assets.size(), 1u);
  const Asset& a = m->Assets[0];
  EXPECT_EQ(a.Kind, "binary");  // absent kind
  // 2^53 + 1: a decoder going through double would round it to 9007199254740992.
  EXPECT_EQ(a.Size, 9007199254740993);  // exact beyond a double's integers
  EXPECT_EQ(a.SHA256, kSha);
  EXPECT_EQ(a.Key, "k");
}

TEST(ManifestTest, MatchesMemberNamesWithoutRegardToCase) {
  // "ſ" (U+017F) and "K" (U+212A) fold to s and k, as ordinary decoders fold.
  Result<Manifest> m = ParseManifest(R"({"SCHEMA": 1, "Version": "2.0",
    "ASSETS": [{"KIND": "installer", "GoOs": "darwin", "GOARCH": "arm64",
                "Url": "https://x/", "ſha256": "ab", "ſize": 7, "\u212Aey": "kk"}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Assets.size(), 1u);
  EXPECT_EQ(m->Assets[0].Kind, "installer");
  EXPECT_EQ(m->Assets[0].GOOS, "darwin");
  EXPECT_EQ(m->Assets[0].GOArch, "arm64");
  // Two digits pass: parsing requires the digest to be present but does not check its length.
  EXPECT_EQ(m->Assets[0].SHA256, "ab");
  EXPECT_EQ(m->Assets[0].Size, 7);
  EXPECT_EQ(m->Assets[0].Key, "kk");
  // Of two spellings of one member the later one counts.
  Result<Manifest> twice = ParseManifest(R"({"schema": 1, "version": "1", "VERSION": "3"})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->Version, "3");
}

struct FailCase {
  std::string name;
  std::string doc;
  std::string want;  // the whole message, or its start when it ends in "…"
};

// Each document is refused with the message of the first check it fails. Decoding comes first, so
// a wrong type anywhere is a parse error. A missing schema stays 0 and is reported as schema 0.
// The oversized size is 2^63, one more than int64_t holds, and asset indexes in messages count
// from 0.
TEST(ManifestTest, RefusesInOrder) {
  const std::string ok = R"("schema": 1, "version": "1.0")";
  const std::vector<FailCase> cases = {
      {"not json", "{", "update: 解析 manifest: …"},
      {"array", "[]", "update: 解析 manifest: …"},
      {"schema missing", Doc(R"("version": "1.0")"), "update: 不支持的 manifest schema 0（仅支持 1）"},
      {"schema 2", Doc(R"("schema": 2, "version": "1.0")"),
       "update: 不支持的 manifest schema 2（仅支持 1）"},
      {"schema as text", Doc(R"("schema": "1", "version": "1.0")"), "update: 解析 manifest: …"},
      {"fractional schema", Doc(R"("schema": 1.0, "version": "1.0")"), "update: 解析 manifest: …"},
      {"exponent schema", Doc(R"("schema": 1e0, "version": "1.0")"), "update: 解析 manifest: …"},
      {"size too large", Doc(ok, R"([{"url": "u", "sha256": "s", "size": 9223372036854775808}])"),
       "update: 解析 manifest: …"},
      {"size as text", Doc(ok, R"([{"url": "u", "sha256": "s", "size": "10"}])"),
       "update: 解析 manifest: …"},
      {"bad date", Doc(ok + R"(, "released_at": "2024-05-01 12:30:00Z")"), "update: 解析 manifest: …"},
      {"date as number", Doc(ok + R"(, "released_at": 1714566600)"), "update: 解析 manifest: …"},
      {"no version", Doc(R"("schema": 1)"), "update: manifest 缺少 version"},
      {"blank version", Doc(R"("schema": 1, "version": " \t ")"), "update: manifest 缺少 version"},
      {"empty sha256", Doc(ok, R"([{"url": "u", "sha256": "s"}, {"url": "u", "sha256": ""}])"),
       "update: assets[1] 缺少 url/sha256"},
      {"no url", Doc(ok, R"([{"sha256": "s"}])"), "update: assets[0] 缺少 url/sha256"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Manifest> m = ParseManifest(c.doc);
    ASSERT_FALSE(m.has_value());
    if (c.want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its length is computed instead of cutting one
      // character.
      std::string prefix = c.want.substr(0, c.want.size() - std::string_view("…").size());
      EXPECT_TRUE(m.error().message().starts_with(prefix)) << m.error().message();
      // The message must go on after the prefix, which shows that the decoder's own cause was
      // appended.
      EXPECT_GT(m.error().message().size(), prefix.size());
    } else {
      EXPECT_EQ(m.error().message(), c.want);
    }
  }
}

TEST(ManifestTest, VersionRules) {
  // Only one lower-case "v" goes, so "vv1" keeps its second. A lone "v" is accepted and ends up
  // empty, although a blank version is refused: the emptiness check looks at the trimmed text
  // before the "v" is removed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v1.2.0", "1.2.0"}, {"V1.2.0", "V1.2.0"}, {"vv1", "v1"}, {"v", ""}, {" 3 ", "3"}};
  for (const auto& [in, want] : cases) {
    // The version is pasted between the quotes unescaped, so a case must not contain quotes or
    // backslashes.
    Result<Manifest> m = ParseManifest(Doc(R"("schema": 1, "version": ")" + in + "\""));
    ASSERT_TRUE(m.has_value()) << in;
    EXPECT_EQ(m->Version, want) << in;
  }
}

TEST(ManifestTest, AcceptsNullsAndRepairsBadText) {
  // Ordinary literals, because \xff has to become a real byte here; a raw string would pass on the
  // backslash.
  Result<Manifest> m = ParseManifest(
      "{\"schema\": 1, \"version\": \"1\", \"released_at\": null, \"notes\": \"a\xff\", "
      "\"assets\": null}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->Assets.empty());
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD, encoded as EF BF BD, and the
  // document is still accepted.
  EXPECT_EQ(m->Notes, "a\xEF\xBF\xBD");
}

TEST(ManifestTest, PicksTheFirstMatchingAsset) {
  Result<Manifest> m = ParseManifest(Doc(R"("schema": 1, "version": "2.0")", R"([
    {"kind": "installer", "goos": "darwin", "goarch": "amd64", "variant": "full", "url": "full", "sha256": "s"},
    {"kind": "installer", "goos": "darwin", "goarch": "amd64", "variant": "", "url": "inst", "sha256": "s"},
    {"kind": "portable", "goos": "darwin", "goarch": "amd64", "variant": "default", "url": "other", "sha256": "s"},
    {"goos": "darwin", "goarch": "amd64", "variant": "Default", "url": "case", "sha256": "s"},
    {"kind": "binary", "goos": "darwin", "goarch": "amd64", "variant": "default", "url": "bin1", "sha256": "s"},
    {"goos": "darwin", "goarch": "amd64", "variant": "default", "url": "bin2", "sha256": "s"},
    {"kind": "installer", "goos": "darwin", "goarch": "amd64", "variant": "full", "url": "full2", "sha256": "s"}
  ])"));
  ASSERT_TRUE(m.has_value()) << m.error().message();
  const Asset* bin = m->Pick("darwin", "amd64", "default");
  ASSERT_NE(bin, nullptr);
  // The four entries before it each miss on one point: two are installers, one is "portable", and
  // one has the variant "Default".
  EXPECT_EQ(bin->URL, "bin1");
  EXPECT_EQ(bin, &m->Assets[4]);  // the manifest's own element
  EXPECT_EQ(m->Pick("darwin", "amd64", "Default")->URL, "case");
  EXPECT_EQ(m->Pick("Darwin", "amd64", "default"), nullptr);
  EXPECT_EQ(m->Pick("darwin", "arm64", "default"), nullptr);
  ASSERT_NE(m->PickInstaller("darwin", "amd64"), nullptr);
  // The full installer at index 0 also fits the platform and comes first, so this shows that it is
  // skipped.
  EXPECT_EQ(m->PickInstaller("darwin", "amd64")->URL, "inst");
  ASSERT_NE(m->PickFullInstaller("darwin", "amd64"), nullptr);
  // Index 6 is a full installer too; the earlier one wins.
  EXPECT_EQ(m->PickFullInstaller("darwin", "amd64")->URL, "full");
  EXPECT_EQ(m->PickInstaller("linux", "amd64"), nullptr);
}

TEST(RFC3339Test, AcceptsOnlyStrictDateTimes) {
  using namespace std::chrono;
  struct Case {
    std::string_view text;
    bool ok;
  };
  // The refused texts mostly differ from a valid one in a single detail, so a failure points at
  // one rule. Year 0000 and an offset of 23:59 are the accepted extremes.
  const std::vector<Case> cases = {
      {"2024-02-29T23:59:59Z", true},
      {"2024-01-01T00:00:00.123456789123-23:59", true},
      {"0000-01-01T00:00:00Z", true},
      {"2023-02-29T00:00:00Z", false},  // not a leap year
      {"2024-04-31T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T00:60:00Z", false},
      {"2024-01-01T00:00:60Z", false},  // no leap seconds
      {"2024-01-01t00:00:00Z", false},
      {"2024-01-01T00:00:00z", false},
      {"2024-01-01T00:00:00", false},
      {"2024-01-01T00:00:00.Z", false},
      {"2024-01-01T00:00:00,5Z", false},
      {"2024-01-01T00:00:00+24:00", false},
      {"2024-01-01T00:00:00+08:60", false},
      {"2024-01-01T00:00:00+0800", false},
      {"2024-1-01T00:00:00Z", false},
      {"2024-01-01T00:00:00Z ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.text).has_value(), c.ok) << c.text;
  Result<DateTime> t = ParseRFC3339("2024-01-01T00:00:00.123456789123-23:59");
  ASSERT_TRUE(t.has_value());
  // Local midnight at 23:59 behind UTC is 23:59 UTC on the same day, so a negative offset is added
  // to reach UTC.
  EXPECT_EQ(t->utc, sys_days(2024y / January / 1) + 23h + 59min);
  // Twelve fraction digits are accepted, but only nine fit in nanoseconds; the final 123 is lost.
  EXPECT_EQ(t->nanos, 123456789);
  EXPECT_EQ(t->offset_minutes, -(23 * 60 + 59));
}

// The inputs are already in the form the encoder writes: local time with its own offset, "Z" for
// offset zero, and a fraction without trailing zeros. An input such as ".50" would not come back
// unchanged.
TEST(RFC3339Test, WritesWhatItReads) {
  for (std::string_view text : {"2024-05-01T12:30:00.5+08:00", "1999-12-31T23:59:59Z",
                                "2024-01-01T00:00:00.000000001-01:30"}) {
    Result<DateTime> t = ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    Result<std::string> json = json::Marshal(*t);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, "\"" + std::string(text) + "\"");
  }
}

}  // namespace
}  // namespace tavik::update
