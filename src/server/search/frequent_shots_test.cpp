/*
 * Checks how an action text, a still and a source document become candidate shots, and when a
 * video's cached list is used again. The text and hash tests work on values in memory; later ones
 * write real images and documents into a temporary folder with a .tavik directory. Small grey
 * images with known levels let each expected hash bit be traced by hand, and the same pictures
 * then serve as stills on disk. The cache fixture starts a server for each test and reads its
 * parse counter, which tells a cache hit from a new parse even when both lists hold equal shots.
 */
#include "server/search/frequent_shots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "db/db.h"
#include "platform/image/codec.h"
#include "server/server.h"
#include "server/test_support.h"

namespace tavik::server {
namespace {

using testing::Must;
using testing::VideoAt;
using testing::VideoFolder;
namespace fs = std::filesystem;

// ---- text ----

TEST(CleanTextTest, KeepsLowerCasedLettersAndDecimalDigitsOnly) {
  // runes is the expected ActRunes, and pairs the size of BigramAct once duplicates are dropped.
  // The first text keeps 7 + 2 + 1 + 1 = 11 code points and so 10 pairs; four equal characters
  // form three equal pairs, which collapse to 1.
  const struct {
    std::string in, want;
    int runes;
    size_t pairs;
    bool comparable;
  } cases[] = {
      {"Run, Jump! 跑步 2 次", "runjump跑步2次", 11, 10, true},
      {"哈哈哈哈", "哈哈哈哈", 4, 1, true},
      {"A-B", "ab", 2, 1, false},
      {"!!!", "", 0, 0, false},
      {"ÀÉ Ω", "àéω", 3, 2, false},
      {"ＡＢ", "ａｂ", 2, 1, false},          // full-width letters lower-cased too
      {"e\u0301 Ⅻ ½ ٣٤", "e٣٤", 3, 2, false},  // combining mark, letter numeral, fraction go; Nd stays
      {"カタカナかな", "カタカナかな", 6, 5, true},
      {"abab", "abab", 4, 2, true},  // ab, ba: pairs are distinct
  };
  const db::Video video = VideoAt(testing::VideoID(1), "/v/1.mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanText(c.in), c.want);
    // The still is empty, so no image is looked up and Comparable can become true here through
    // ActRunes >= 4 alone.
    const CandidateShot s = NewCandidateShot("/f", video, "sh", 1, "", 0, 1, 1, c.in, "");
    EXPECT_EQ(s.CleanAct, c.want);
    EXPECT_EQ(s.ActRunes, c.runes);
    EXPECT_EQ(s.BigramAct.size(), c.pairs);
    // The sort has to come before std::unique, which drops adjacent duplicates: unsorted, "abab"
    // would keep ab, ba, ab as three pairs instead of two.
    EXPECT_TRUE(std::is_sorted(s.BigramAct.begin(), s.BigramAct.end()));
    EXPECT_EQ(Comparable(s), c.comparable);
  }
  // A pair is two code points, not two bytes.
  const CandidateShot s = NewCandidateShot("/f", video, "sh", 1, "", 0, 1, 1, "哈哈", "");
  ASSERT_EQ(s.BigramAct.size(), 1u);
  // Both characters are U+54C8, so the same value fills the upper and the lower 32 bits.
  EXPECT_EQ(s.BigramAct[0], (uint64_t{0x54C8} << 32) | 0x54C8);
}

// Each of the three conditions is made true while the other two are false, so each must suffice by
// itself. A count of 3 sits just below the limit of 4.
TEST(CandidateShotTest, ComparableByHashTextOrStill) {
  CandidateShot s;
  EXPECT_FALSE(Comparable(s));
  s.ActRunes = 3;
  EXPECT_FALSE(Comparable(s));
  s.ActRunes = 4;
  EXPECT_TRUE(Comparable(s));
  s.ActRunes = 0;
  s.GridImage = "sources/a.jpg";
  EXPECT_TRUE(Comparable(s));
  s.GridImage.clear();
  s.HasVisual = true;
  EXPECT_TRUE(Comparable(s));
}

// A "frames" directory counts at the start of the path or between two slashes. The slash in both
// patterns is what keeps "framesx/" from matching.
TEST(IsGridImageTest, Table) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"", false},
      {"frames/abc/grid_001.jpg", true},
      {"frames/abc/x.jpg", true},
      {"sources/frames/x.jpg", true},
      {"x/grid_1.png", true},
      {"grid_1.png", true},
      {"grid_dir/a.jpg", false},  // only the last element counts for "grid_"
      {"sources/v1_anchors/sh001_first.jpg", false},
      {"framesx/a.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsGridImage(c.path), c.want) << c.path;
}

TEST(FrequentShotKeysTest, KeyAndSignature) {
  // The length is given because the literal holds a NUL: 4 + 1 + 2 = 7 bytes. Without it the
  // string would end after "/a/b".
  EXPECT_EQ(FrequentShotCacheKey("/a/b", "ff"), std::string("/a/b\0ff", 7));
  db::Video v;
  v.Mtime = 1700000001;
  v.SizeBytes = -3;
  // The separator inside the name is not escaped. The signature stays unambiguous because the name
  // comes last, after two plain numbers.
  v.Filename = "a|b.mp4";
  EXPECT_EQ(FrequentVideoSig(v), "1700000001|-3|a|b.mp4");
}

// ---- difference hash ----

// A 9 x 8 image samples each of its pixels once: pixel (k, j) is sample
// (k, j). Grey levels are 8-bit.
image::Image GridImage(const std::array<std::array<uint8_t, 9>, 8>& g) {
  // With w = 9 and h = 8 the offsets w / 18 and h / 16 are 0, and the steps k * 9 / 9 and j * 8 /
  // 8 are k and j, so no pixel is skipped or read twice.
  image::Image img(9, 8);
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 9; ++k) img.Set(k, j, {g[j][k], g[j][k], g[j][k], 255});
  return img;
}

std::array<std::array<uint8_t, 9>, 8> Fill(uint8_t v) {
  std::array<std::array<uint8_t, 9>, 8> g;
  for (auto& row : g) row.fill(v);
  return g;
}

// Each row falls from 200 to 40 in steps of 20, so each of the 64 comparisons gives a 1. The
// contrast of 160 levels and the lack of dark samples keep it clear of both refusal limits.
std::array<std::array<uint8_t, 9>, 8> DarkerToTheRight() {
  std::array<std::array<uint8_t, 9>, 8> g;
  for (auto& row : g)
    for (int k = 0; k < 9; ++k) row[k] = static_cast<uint8_t>(200 - 20 * k);
  return g;
}

TEST(DHashTest, Table) {
  struct Case {
    const char* name;
    std::array<std::array<uint8_t, 9>, 8> grid;
    // An image can pass with a hash of 0, so success is told by this flag and not by the hash
    // value.
    bool ok;
    uint64_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"darker to the right", DarkerToTheRight(), true, ~uint64_t{0}});
  {
    auto g = DarkerToTheRight();
    std::reverse(g[0].begin(), g[0].end());  // row 0 brighter to the right
    // Bits are shifted in from the right, row by row, so row 0 ends up in the highest byte and its
    // eight zeros give 0x00 there.
    cases.push_back({"row 0 reversed", g, true, 0x00FFFFFFFFFFFFFFull});
  }
  {
    auto g = DarkerToTheRight();
    // Row 0 becomes 60, 70, ... 120, then 60 and 40 from the original ramp. Six rising steps give
    // 0 and the two falling ones give 1, so the byte is 00000011.
    for (int k = 0; k <= 6; ++k) g[0][k] = static_cast<uint8_t>(60 + 10 * k);  // 6 rising steps
    cases.push_back({"6 flipped", g, true, 0x03FFFFFFFFFFFFFFull});
    // The row now ends 120, 200, 40: the step into column 7 rises too, leaving just the last bit
    // set.
    g[0][7] = 200;  // and a seventh
    cases.push_back({"7 flipped", g, true, 0x01FFFFFFFFFFFFFFull});
  }
  {
    auto g = DarkerToTheRight();
    g[7][8] = g[7][7];  // equal neighbours give 0: the last bit
    cases.push_back({"equal is not darker", g, true, ~uint64_t{1}});
  }
  cases.push_back({"flat grey", Fill(128), false, 0});
  {
    // Grey weights add up to 1000, so level v maps to exactly v × 257. The limit test is a strict
    // less-than, so a contrast of 3855 passes; rows are uniform, hence the hash of 0.
    auto g = Fill(100);
    for (int j = 4; j < 8; ++j) g[j].fill(115);  // contrast exactly 15 × 257
    cases.push_back({"contrast 3855", g, true, 0});
    for (int j = 4; j < 8; ++j) g[j].fill(114);
    cases.push_back({"contrast 3598", g, false, 0});
  }
  {
    auto g = Fill(14);  // 14 × 257 < 3855: dark
    // Two bright rows leave 6 × 9 = 54 dark samples, the most that is accepted. Darkening one more
    // sample below makes 55.
    for (int k = 0; k < 9; ++k) g[6][k] = g[7][k] = 200;
    cases.push_back({"54 dark", g, true, 0});
    g[6][0] = 14;
    cases.push_back({"55 dark", g, false, 0});
    auto h = Fill(15);  // 15 × 257 = 3855 is not dark
    for (int k = 0; k < 9; ++k) h[7][k] = 200;
    cases.push_back({"level 15 is not dark", h, true, 0});
  }
  // On a mismatch the popcount of the XOR shows how many of the 64 comparisons differ, which
  // separates one wrong sample from a wrong bit order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [hash, ok] = ComputeDHashOfImage(GridImage(c.grid));
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(hash, c.want) << std::hex << hash << " (" << std::popcount(hash ^ c.want) << " bits off)";
  }
}

TEST(DHashTest, SamplesNearCellCentres) {
  // 90 x 80: samples at x = 5 + 10k, y = 5 + 10j. Every other pixel is white,
  // so a hash of all ones shows that exactly the sample positions were read.
  image::Image img(90, 80);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 90; ++x) img.Set(x, y, image::kWhite);
  for (int j = 0; j < 8; ++j)
    for (int k = 0; k < 9; ++k) {
      // Levels run from 250 down to 50, all below white. From column 1 on, a sample that missed
      // its position would read 255, which is not darker than its left neighbour, and clear a bit.
      const auto v = static_cast<uint8_t>(250 - 25 * k);
      img.Set(5 + 10 * k, 5 + 10 * j, {v, v, v, 255});
    }
  auto [hash, ok] = ComputeDHashOfImage(img);
  EXPECT_TRUE(ok);
  EXPECT_EQ(hash, ~uint64_t{0});
  // Odd sizes truncate: 1 x 1 samples its one pixel 72 times, contrast 0.
  image::Image one(1, 1);
  one.Set(0, 0, image::kWhite);
  EXPECT_FALSE(ComputeDHashOfImage(one).second);
  // A width or height below 1 is refused before any pixel is sampled.
  EXPECT_FALSE(ComputeDHashOfImage(image::Image()).second);
}

TEST(DHashTest, PremultipliedComponents) {
  // A half-transparent white reports premultiplied 128 per component: the
  // grey level is that of opaque 128, not of 255.
  auto g = DarkerToTheRight();
  image::Image img = GridImage(g);
  image::Image ref = GridImage(g);
  // The right neighbour is 180, so this pixel decides the first hash bit: 100 gives 0, while a
  // colour divided back by alpha to 255 would give 1.
  img.Set(0, 0, {100, 100, 100, 100});  // premultiplied: colour 100 at alpha 100
  ref.Set(0, 0, {100, 100, 100, 255});
  EXPECT_EQ(ComputeDHashOfImage(img), ComputeDHashOfImage(ref));
}

// ---- files ----

void WritePNG(const std::string& path, const image::Image& img) {
  // Creating the parents first lets callers name nested paths such as .tavik/sources/... without
  // preparing them.
  fs::create_directories(fs::path(path).parent_path());
  Must(WriteFile(path, Must(image::EncodePNG(img))));
}

// Returns the status of std::system, 0 on success. The redirection is appended to the text, so it
// covers a single command and not an earlier one in a sequence.
int RunQuietly(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(DHashFileTest, FormatsByContentAndRefusals) {
  testsupport::TempDir dir;
  const std::string png = dir.Join("still.jpg");  // a PNG under a JPEG name
  WritePNG(png, GridImage(DarkerToTheRight()));
  EXPECT_EQ(ComputeDHash(png), std::make_pair(~uint64_t{0}, true));

  const std::string jpg = dir.Join("a.jpg"), webp = dir.Join("a.webp");
  // Needs ffmpeg on the PATH, and the next conversion its libwebp encoder; if either is absent the
  // test fails here instead of being skipped.
  ASSERT_EQ(RunQuietly("ffmpeg -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " + jpg), 0);
  EXPECT_TRUE(ComputeDHash(jpg).second);
  ASSERT_EQ(RunQuietly("ffmpeg -y -f lavfi -i testsrc=size=320x240 -frames:v 1 -c:v libwebp " + webp), 0);
  EXPECT_TRUE(ComputeDHash(webp).second);

  Must(WriteFile(dir.Join("text.png"), "not an image"));
  EXPECT_FALSE(ComputeDHash(dir.Join("text.png")).second);
  EXPECT_FALSE(ComputeDHash(dir.Join("missing.png")).second);
  EXPECT_FALSE(ComputeDHash("").second);
  EXPECT_FALSE(ComputeDHash(dir.path()).second);  // a directory
  WritePNG(dir.Join("grid_001.png"), GridImage(DarkerToTheRight()));
  // The picture itself would hash, as still.jpg showed; the file name alone causes the refusal.
  EXPECT_FALSE(ComputeDHash(dir.Join("grid_001.png")).second);
  // A folder below some "frames" directory still hashes its stills.
  WritePNG(dir.Join("frames/x/.tavik/sources/a.png"), GridImage(DarkerToTheRight()));
  // Testing the whole path would find "/frames/" in it and refuse the still, which is why
  // ComputeDHash cuts it to the last element first.
  EXPECT_TRUE(ComputeDHash(dir.Join("frames/x/.tavik/sources/a.png")).second);

  // A FIFO is refused at once instead of blocking the reader for ever.
  ASSERT_EQ(::mkfifo(dir.Join("fifo.png").c_str(), 0600), 0);
  EXPECT_FALSE(ComputeDHash(dir.Join("fifo.png")).second);
}

TEST(ResolveShotImageTest, InsideTheDataDirectoryOnly) {
  testsupport::TempDir dir;
  const std::string folder = dir.path();
  const std::string tavik = folder + "/.tavik";
  WritePNG(tavik + "/sources/v_anchors/a.png", GridImage(DarkerToTheRight()));
  WritePNG(tavik + "/top.png", GridImage(DarkerToTheRight()));
  // This file really exists, so the cases that point to it fail because of where they lead and not
  // because nothing is there.
  WritePNG(folder + "/outside.png", GridImage(DarkerToTheRight()));
  fs::create_symlink(folder + "/outside.png", tavik + "/sources/link.png");
  // Expected paths start from the canonical directory, which differs from the plain one when the
  // temporary directory is itself reached through a link.
  const std::string base = fs::canonical(tavik).string();
  // Each path is tried as given and then below "sources/", so "v_anchors/a.png" is found on the
  // second try. The "frames/" path is dropped by IsGridImage before any lookup.
  const struct {
    std::string path, want;
  } cases[] = {
      {"sources/v_anchors/a.png", base + "/sources/v_anchors/a.png"},
      {"v_anchors/a.png", base + "/sources/v_anchors/a.png"},  // under sources
      {"top.png", base + "/top.png"},
      {"sources/missing.png", ""},
      {"", ""},
      {"frames/x/a.png", ""},
      {"../outside.png", ""},
      {"sources/../../outside.png", ""},
      {folder + "/outside.png", ""},  // absolute
      {"sources/link.png", ""},        // a link out of the data directory
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveShotImagePath(folder, c.path), c.want) << c.path;
}

// ---- documents ----

constexpr const char* kHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<vsx xmlns="https://tavik.dev/vsx/1" version="1" title="t" duration="100">
  <timeline>
)";
constexpr const char* kTail = "  </timeline>\n</vsx>\n";

// Six shots, each for one case: a1 has padded texts, a blank dialogue and an href without
// "sources/"; a2 has the prefix already; b1 starts with a grid image; b2 leads out of the data
// directory; b3 names a missing still; c1 has neither text nor anchor.
std::string ThreeScenes() {
  return std::string(kHead) + R"(    <scene id="s1">
      <shot id="a1" start="0" duration="2">
        <action>  Run, Jump!  </action>
        <dialogue speaker="narrator">  你好 </dialogue>
        <dialogue speaker="narrator">   </dialogue>
        <dialogue speaker="narrator">world</dialogue>
        <anchor role="first" href="v1_anchors/sh001_first.png"></anchor>
        <anchor role="last" href="sources/v1_anchors/other.png" at="1.5"></anchor>
      </shot>
      <shot id="a2" start="2" duration="1.5">
        <anchor role="first" href="sources/v1_anchors/b.png"></anchor>
      </shot>
    </scene>
    <scene id="s2">
      <shot id="b1" start="3.5" duration="1">
        <anchor role="first" href="frames/abc/grid_001.jpg"></anchor>
        <anchor role="last" href="v1_anchors/sh001_first.png" at="4"></anchor>
      </shot>
      <shot id="b2" start="4.5" duration="1">
        <anchor role="first" href="../../outside.png"></anchor>
      </shot>
      <shot id="b3" start="5.5" duration="1">
        <anchor role="first" href="v1_anchors/missing.png"></anchor>
      </shot>
    </scene>
    <scene id="s3">
      <shot id="c1" start="6.5" duration="3"></shot>
    </scene>
)" + kTail;
}

// The duration is spliced in as text so that a test can make an otherwise identical document
// invalid: "0" is rejected, "1" and "2" are accepted.
std::string OneShot(const char* duration) {
  return std::string(kHead) + "    <scene id=\"s1\"><shot id=\"x\" start=\"0\" duration=\"" + duration +
         "\"><action>哈哈哈哈</action></shot></scene>\n" + kTail;
}

TEST(ParseFrequentShotsTest, ThreeScenes) {
  testsupport::TempDir dir;
  const std::string folder = dir.path();
  WritePNG(folder + "/.tavik/sources/v1_anchors/sh001_first.png", GridImage(DarkerToTheRight()));
  auto flipped = DarkerToTheRight();
  // Reversing row 0 gives b.png a hash of its own, so a still attached to the wrong shot would
  // show up.
  std::reverse(flipped[0].begin(), flipped[0].end());
  WritePNG(folder + "/.tavik/sources/v1_anchors/b.png", GridImage(flipped));
  WritePNG(folder + "/outside.png", GridImage(DarkerToTheRight()));
  const std::string doc = folder + "/.tavik/sources/v.vsx";
  Must(WriteFile(doc, ThreeScenes()));
  const db::Video video = VideoAt(testing::VideoID(7), "/v/7.mp4");

  const CandidateShotList shots = ParseFrequentVSXShots(folder, video, doc);
  ASSERT_EQ(shots->size(), 6u);
  // b1 has no still although its last anchor names a good image, because just the first anchor is
  // looked at. b2 and b3 keep the path they could not resolve, so they stay Comparable without a
  // hash. c1 is not Comparable but is listed all the same.
  const struct {
    const char* id;
    double start, end;
    const char* dialogue;
    const char* action;
    const char* still;
    bool visual;
    uint64_t hash;
  } want[] = {
      {"a1", 0, 2, "你好 world", "Run, Jump!", "sources/v1_anchors/sh001_first.png", true, ~uint64_t{0}},
      {"a2", 2, 3.5, "", "", "sources/v1_anchors/b.png", true, 0x00FFFFFFFFFFFFFFull},
      {"b1", 3.5, 4.5, "", "", "", false, 0},  // the first anchor is a grid image
      {"b2", 4.5, 5.5, "", "", "sources/../../outside.png", false, 0},
      {"b3", 5.5, 6.5, "", "", "sources/v1_anchors/missing.png", false, 0},
      {"c1", 6.5, 9.5, "", "", "", false, 0},
  };
  for (size_t i = 0; i < 6; ++i) {
    const CandidateShot& s = *(*shots)[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(s.ShotID, want[i].id);
    // Numbering runs on across scenes: b1, the first shot of the second scene, has index 3.
    EXPECT_EQ(s.OrderIndex, static_cast<int>(i) + 1);
    EXPECT_EQ(s.StartSec, want[i].start);
    EXPECT_EQ(s.EndSec, want[i].end);
    // Exact comparison works because all the times are multiples of 0.5, which a double holds
    // without rounding.
    EXPECT_EQ(s.DurationSec, want[i].end - want[i].start);
    EXPECT_EQ(s.Dialogue, want[i].dialogue);
    EXPECT_EQ(s.Action, want[i].action);
    EXPECT_EQ(s.GridImage, want[i].still);
    EXPECT_EQ(s.HasVisual, want[i].visual);
    EXPECT_EQ(s.VisualHash, want[i].hash);
    EXPECT_EQ(s.Folder, folder);
    EXPECT_EQ(s.VideoID, video.ID);
    EXPECT_EQ(s.Filename, "7.mp4");
    EXPECT_EQ(s.Mtime, video.Mtime);
  }
  EXPECT_EQ((*shots)[0]->CleanAct, "runjump");
}

// White space is Unicode's, as everywhere else: ideographic, em and
// no-break spaces go from both ends, and a dialogue of nothing else is
// dropped.
TEST(ParseFrequentShotsTest, TextsLoseUnicodeWhiteSpace) {
  const std::string ideo = "\u3000", em = "\u2003", nbsp = "\u00a0";
  auto dialogue = [](const std::string& text) { return "<dialogue speaker=\"narrator\">" + text + "</dialogue>"; };
  testsupport::TempDir dir;
  const std::string doc = dir.Join("v.vsx");
  Must(WriteFile(doc, std::string(kHead) + "    <scene id=\"s1\">\n" +
                          "      <shot id=\"a1\" start=\"0\" duration=\"2\"><action>" + ideo + nbsp + "跑起来" + ideo +
                          "</action>" + dialogue(ideo + ideo) + dialogue(em + "你好" + ideo) + dialogue(nbsp) +
                          dialogue("世界") + "</shot>\n" +
                          "      <shot id=\"a2\" start=\"2\" duration=\"1\"><action>" + ideo + "</action>" +
                          dialogue(ideo) + "</shot>\n" + "    </scene>\n" + kTail));
  const CandidateShotList shots = ParseFrequentVSXShots(dir.path(), VideoAt(testing::VideoID(7), "/v/7.mp4"), doc);
  ASSERT_EQ(shots->size(), 2u);
  // The two blank dialogues add no separator, so a single space stands between the texts that
  // remain.
  EXPECT_EQ((*shots)[0]->Dialogue, "你好 世界");
  EXPECT_EQ((*shots)[0]->Action, "跑起来");
  EXPECT_EQ((*shots)[1]->Dialogue, "");
  EXPECT_EQ((*shots)[1]->Action, "");
}

TEST(ParseFrequentShotsTest, UnreadableOrInvalidGivesNoShots) {
  testsupport::TempDir dir;
  const db::Video video = VideoAt(testing::VideoID(7), "/v/7.mp4");
  Must(WriteFile(dir.Join("zero.vsx"), OneShot("0")));
  Must(WriteFile(dir.Join("bad.vsx"), "<vsx"));
  Must(WriteFile(dir.Join("ok.vsx"), OneShot("1")));
  ASSERT_EQ(::mkfifo(dir.Join("fifo.vsx").c_str(), 0600), 0);
  for (const char* name : {"zero.vsx", "bad.vsx", "missing.vsx", "fifo.vsx", ""}) {
    const CandidateShotList shots = ParseFrequentVSXShots(dir.path(), video, dir.Join(name));
    // Callers dereference the list without a check, so failure has to give an empty list and not a
    // null pointer.
    ASSERT_NE(shots, nullptr);
    EXPECT_TRUE(shots->empty()) << name;
  }
  // The control case: it differs from zero.vsx in the duration alone, so that value is what made
  // the other one fail.
  EXPECT_EQ(ParseFrequentVSXShots(dir.path(), video, dir.Join("ok.vsx"))->size(), 1u);
}

// ---- the cache ----

class FrequentCacheTest : public ::testing::Test {
 protected:
  // The source record exists in memory alone, since FrequentShotsForVideo takes it by pointer and
  // does not use the database it is handed. Path must be set before DocPath() is called. No stills
  // are written, so the shots here carry no hash.
  void SetUp() override {
    server_ = Server::New(config::Config{}, nullptr);
    catalogue_ = Must(db::DB::Open(db::IndexDBPath(folder_.Path())));
    video_ = VideoAt(testing::VideoID(1), folder_.Join("1.mp4"));
    source_.VideoID = video_.ID;
    source_.Status = std::string(db::kSourceDone);
    source_.Path = "sources/" + video_.ID + ".vsx";
    fs::create_directories(DocPath().parent_path());
    Must(WriteFile(DocPath().string(), ThreeScenes()));
  }
  void TearDown() override { server_->Close(); }

  // The same path that FrequentShotsForVideo builds for its lstat, so changes made through it are
  // the ones the cache sees.
  fs::path DocPath() const { return fs::path(folder_.Path()) / ".tavik" / source_.Path; }
  CandidateShotList Get(const db::Video& v, const db::Source* s) {
    return server_->GetSearches().FrequentShotsForVideo(Context(), folder_.Path(), *catalogue_, v, s);
  }
  CandidateShotList Get() { return Get(video_, &source_); }

  // Declared first, so it is constructed before the catalogue that is opened inside it and
  // destroyed after it.
  VideoFolder folder_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<db::DB> catalogue_;
  db::Video video_;
  db::Source source_;
};

TEST_F(FrequentCacheTest, SameListUntilFileOrRecordChanges) {
  const CandidateShotList first = Get();
  ASSERT_EQ(first->size(), 6u);
  // Comparing shared pointers compares addresses, so an equal list from a second parse would not
  // pass.
  EXPECT_EQ(Get(), first);  // the identical list object
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 1);

  db::Video touched = video_;
  // The document is untouched; the new time alters the signature alone. The key stays the same, so
  // the new list replaces the old entry.
  touched.Mtime += 1;
  const CandidateShotList second = Get(touched, &source_);
  // Holding on to first keeps its memory in use, so the new list cannot land at the same address
  // and look identical.
  EXPECT_NE(second, first);
  EXPECT_EQ((*second)[0]->Action, (*first)[0]->Action);
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 2);
  EXPECT_EQ(Get(touched, &source_), second);

  db::Video renamed = touched;
  renamed.Filename = "renamed.mp4";
  // The shots carry the file name, so a cached list from before the rename would show the old one.
  EXPECT_EQ((*Get(renamed, &source_))[0]->Filename, "renamed.mp4");
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 3);

  // The source file changes: a new modification second.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  // The size stays as it was and the access time is left alone, so the modification second by
  // itself must cause the fourth parse.
  ASSERT_EQ(::utimensat(AT_FDCWD, DocPath().c_str(), times, 0), 0);
  Get(renamed, &source_);
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 4);
  Get(renamed, &source_);
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 4);
}

TEST_F(FrequentCacheTest, InvalidDocumentIsReadOnEveryCall) {
  Must(WriteFile(DocPath().string(), OneShot("0")));
  EXPECT_TRUE(Get()->empty());
  EXPECT_TRUE(Get()->empty());
  // Empty lists are not stored, and the counter goes up before parsing, so both calls count.
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 2);
  // The new text has the same length as the bad one and may be written within the same second. A
  // cached empty list could then still match on size and time and hide the repaired document.
  Must(WriteFile(DocPath().string(), OneShot("2")));
  EXPECT_EQ(Get()->size(), 1u);
}

TEST_F(FrequentCacheTest, NoListWithoutAFinishedRegularSourceInsideTheDataDirectory) {
  EXPECT_TRUE(Get(video_, nullptr)->empty());
  db::Source s = source_;
  // The status must match exactly, so a different letter case or a trailing space does not count
  // as finished.
  for (const char* status : {"pending", "running", "failed", "Done", "done "}) {
    s.Status = status;
    EXPECT_TRUE(Get(video_, &s)->empty()) << status;
  }
  s = source_;
  s.Path = "";
  EXPECT_TRUE(Get(video_, &s)->empty());
  s.Path = "sources";  // a directory
  EXPECT_TRUE(Get(video_, &s)->empty());
  // A link, even to the real document.
  fs::create_symlink(DocPath(), DocPath().parent_path() / "link.vsx");
  s.Path = "sources/link.vsx";
  // lstat looks at the link itself and not at its target, so the entry is not a regular file.
  EXPECT_TRUE(Get(video_, &s)->empty());
  ASSERT_EQ(::mkfifo((DocPath().parent_path() / "fifo.vsx").c_str(), 0600), 0);
  s.Path = "sources/fifo.vsx";
  EXPECT_TRUE(Get(video_, &s)->empty());
  // A document outside the data directory.
  Must(WriteFile(folder_.Join("outside.vsx"), ThreeScenes()));
  // This one passes the lstat test, as the joined path reaches a regular file; ResolveStoredPath
  // is what refuses it.
  s.Path = "../outside.vsx";
  EXPECT_TRUE(Get(video_, &s)->empty());
  s.Path = folder_.Join("outside.vsx");
  EXPECT_TRUE(Get(video_, &s)->empty());
  // The counter is raised after all these refusals, so 0 shows that none of the paths got as far
  // as being parsed.
  EXPECT_EQ(server_->GetSearches().FrequentParsesForTesting(), 0);
}

TEST_F(FrequentCacheTest, ConcurrentCallersGetEqualLists) {
  // Sized before the threads start, so the elements never move and each thread can write its own
  // one without a lock.
  std::vector<CandidateShotList> got(8);
  {
    // std::jthread joins in its destructor, so the end of this block guarantees that all writes to
    // got are finished before it is read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        for (int n = 0; n < 20; ++n) got[i] = Get();
      });
    }
  }
  for (const auto& list : got) {
    ASSERT_EQ(list->size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      // Contents are compared instead of pointers: the lock is not held while parsing, so several
      // threads can miss at once and each return a list of its own.
      EXPECT_EQ((*list)[i]->ShotID, (*got[0])[i]->ShotID);
      EXPECT_EQ((*list)[i]->VisualHash, (*got[0])[i]->VisualHash);
    }
  }
  // With no parse running any more, both calls hit the entry stored last and return the same
  // object.
  EXPECT_EQ(Get(), Get());
}

}  // namespace
}  // namespace tavik::server
