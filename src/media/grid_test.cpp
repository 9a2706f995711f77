/*
 * Checks the grid side without running a sampling step: label text and placement, span arithmetic,
 * frame listing and the composing and writing of grids. WriteFrames makes flat-coloured JPEGs to
 * serve as input, and ReadLabel turns drawn pixels back into text by comparing them with the font.
 * Labels are read from images still in memory, since that comparison is exact and JPEG coding
 * would disturb it. Finished files are instead probed, or decoded and compared with a tolerance.
 */
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "media/internal/frames.h"
#include "media/media.h"
#include "media/media_test_util.h"
#include "platform/image/codec.h"
#include "platform/image/font.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::media {
namespace {

using image::Image;
using image::Rgba;
using testing::ElementsAre;

// The label box as it is stored in the image: the tests compare whole pixels, alpha included, so
// the fill must replace the background and not blend with it.
constexpr Rgba kBox{0, 0, 0, 160};

Image Solid(int w, int h, Rgba c) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.Set(x, y, c);
  }
  return img;
}

// Frame files as ffmpeg would leave them: JPEGs named frame_%05d.jpg, each
// of its own flat colour so cells can be told apart.
std::vector<std::string> WriteFrames(const testsupport::TempDir& dir, int n, int w, int h) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    // Red grows by 9 per frame and reaches 247 at i = 23, so up to 24 frames stay within a byte.
    Rgba c{static_cast<uint8_t>(40 + i * 9), static_cast<uint8_t>(250 - i * 7), 128, 255};
    auto jpg = image::EncodeJPEG(Solid(w, h, c), {.quality = 95});
    std::string p = dir.Join(Sprintf("frame_%05d.jpg", i + 1));
    // A fatal assertion would need a void function, so the failure is recorded and the path is
    // still returned. When encoding failed, the write is skipped and *jpg is not touched.
    if (!jpg || !WriteFile(p, *jpg)) ADD_FAILURE() << "cannot write " << p;
    paths.push_back(p);
  }
  return paths;
}

// Reads the label drawn in the cell (x, y, w, h) of an n-character text by
// matching each character position against the font's digits and colon.
std::string ReadLabel(const Image& img, int x, int y, int w, int h, int n) {
  const image::Font& font = image::Fixed7x13();
  // The same origin as in DrawTimestamp, with the font's 7-pixel advance and 13-pixel height
  // written out: 16 is the height plus the 3-pixel margin. The label has to fit wholly in the cell
  // for this to work.
  int pen = x + w - n * 7 - 6, top = y + h - 16;
  std::string text;
  for (int k = 0; k < n; ++k, pen += 7) {
    char found = '?';
    for (char c : std::string_view("0123456789:")) {
      const auto& glyph = *font.Glyph(static_cast<unsigned char>(c));
      bool same = true;
      for (int row = 0; row < 13 && same; ++row) {
        for (int col = 0; col < 7 && same; ++col) {
          // The highest bit of a row is its leftmost pixel. Glyphs fill six columns, and the
          // seventh is spacing that must show the box.
          bool set = col < 6 && (glyph[static_cast<size_t>(row)] & (0x80 >> col));
          Rgba p = img.At(pen + col, top + row);
          // One differing pixel rules a character out; a position that matches nothing is returned
          // as '?'.
          same = set ? p == image::kWhite : p == kBox;
        }
      }
      if (same) found = c;
    }
    text += found;
  }
  return text;
}

struct TsCase {
  double seconds;
  const char* want;
};

TEST(FormatTSTest, CutsToWholeSecondsWithoutWrappingHours) {
  // 59.999 and 3599.9 would move into the next minute or hour if they were rounded. 360000 s is
  // 100 hours, past both a day and two digits.
  for (const TsCase& c : {TsCase{0, "00:00:00"}, TsCase{40, "00:00:40"}, TsCase{4.5, "00:00:04"},
                          TsCase{59.999, "00:00:59"}, TsCase{3599.9, "00:59:59"},
                          TsCase{3600, "01:00:00"}, TsCase{86399, "23:59:59"},
                          TsCase{360000, "100:00:00"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(internal::FormatTS(c.seconds), c.want);
  }
}

TEST(DrawTimestampTest, BoxAndTextSitAtTheStatedPlace) {
  // A 320 x 180 cell: W = 8 * 7 = 56, so the box spans columns
  // 320 - 56 - 9 = 255 .. 316 and rows 180 - 19 = 161 .. 179.
  Image img = Solid(320, 180, image::kWhite);
  internal::DrawTimestamp(img, 0, 0, 320, 180, "00:01:05");
  // The scanned area reaches beyond the box to the left, above and to the right, so a box that is
  // too large is noticed as well.
  for (int y = 150; y < 180; ++y) {
    for (int x = 240; x < 320; ++x) {
      bool in_box = x >= 255 && x <= 316 && y >= 161;
      Rgba p = img.At(x, y);
      if (!in_box) {
        EXPECT_EQ(p, image::kWhite) << x << "," << y;
      } else if (p != kBox) {
        // Only glyph pixels, 3 inside the box on every side.
        EXPECT_EQ(p, image::kWhite) << x << "," << y;
        // 258 to 313 is the 56-pixel text starting 3 pixels after column 255; 164 to 176 is its 13
        // rows starting 3 below row 161.
        EXPECT_TRUE(x >= 258 && x <= 313 && y >= 164 && y <= 176) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(ReadLabel(img, 0, 0, 320, 180, 8), "00:01:05");
  // '0' of the font, read off the font file: its top stroke is row 2 of the
  // glyph (164 + 2), columns 2-3.
  EXPECT_EQ(img.At(258 + 2, 166), image::kWhite);
  EXPECT_EQ(img.At(258 + 3, 166), image::kWhite);
  // The neighbouring column is still box, which would catch a glyph drawn one pixel too far left.
  EXPECT_EQ(img.At(258 + 1, 166), kBox);
}

TEST(DrawTimestampTest, HundredHoursWidensTheBoxBySevenPixels) {
  Image img = Solid(320, 180, image::kWhite);
  internal::DrawTimestamp(img, 0, 0, 320, 180, "100:00:00");
  // Nine characters take 63 pixels, so the box starts at 320 - 63 - 9 = 248. Its right edge stays
  // at 316.
  EXPECT_EQ(img.At(248, 170), kBox);
  EXPECT_EQ(img.At(247, 170), image::kWhite);
  EXPECT_EQ(img.At(316, 170), kBox);
  EXPECT_EQ(ReadLabel(img, 0, 0, 320, 180, 9), "100:00:00");
}

TEST(DrawTimestampTest, StaysInsideCellsSmallerThanTheLabel) {
  // Cells of a 2000x40 video sampled at 320 wide are 320 x 6, and a narrow
  // cell can be smaller than the 62-pixel box: nothing may reach the
  // neighbouring cells or leave the image.
  struct CellCase {
    int img_w, img_h, x, y, w, h;
  };
  // The first case is the middle of three stacked cells, where a box starting at row 12 - 19 = -7
  // would run over the cell above. The second is the middle of three cells side by side. In the
  // third the whole image is smaller than the box, and in the last only column 4 of the cell is
  // left to paint.
  for (const CellCase& c : {CellCase{320, 18, 0, 6, 320, 6}, CellCase{120, 30, 40, 0, 40, 30},
                            CellCase{30, 10, 0, 0, 30, 10}, CellCase{8, 4, 4, 2, 4, 2}}) {
    SCOPED_TRACE(Sprintf("%dx%d cell at %d,%d", c.w, c.h, c.x, c.y));
    Image img = Solid(c.img_w, c.img_h, image::kWhite);
    internal::DrawTimestamp(img, c.x, c.y, c.w, c.h, "00:00:02");
    int changed = 0;
    for (int y = 0; y < c.img_h; ++y) {
      for (int x = 0; x < c.img_w; ++x) {
        bool inside = x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h;
        if (img.At(x, y) != image::kWhite) {
          ++changed;
          EXPECT_TRUE(inside) << x << "," << y;
        }
      }
    }
    // Without this, a label clipped away entirely would pass.
    EXPECT_GT(changed, 0);
  }
}

struct RangeCase {
  double duration, interval;
  int cols, rows;
  std::vector<Range> want;
};

TEST(GridRangesTest, SpansAccumulateAndEndAtTheDuration) {
  // A 4x5 grid at 2 s spans 40 s, so 95 s needs three ranges. A duration of exactly 40 s must not
  // add an empty second one, while 40.5 s adds a range of half a second.
  for (const RangeCase& c : {
           RangeCase{95, 2, 4, 5, {{0, 40}, {40, 80}, {80, 95}}},
           RangeCase{40, 2, 4, 5, {{0, 40}}},
           RangeCase{40.5, 2, 4, 5, {{0, 40}, {40, 40.5}}},
           RangeCase{3, 1.5, 1, 1, {{0, 1.5}, {1.5, 3}}},
           RangeCase{0, 2, 4, 5, {}},
           RangeCase{-1, 2, 4, 5, {}},
           RangeCase{95, 0, 4, 5, {}},
           RangeCase{95, 2, 0, 5, {}},
       }) {
    SCOPED_TRACE(Sprintf("%v %v %d %d", c.duration, c.interval, c.cols, c.rows));
    EXPECT_EQ(GridRanges(c.duration, c.interval, c.cols, c.rows), c.want);
  }
  // 0.1 added up thirty times is not 3 * 0.1 * 10: the starts are sums.
  std::vector<Range> r = GridRanges(3.05, 0.1, 1, 1);
  // 3.05 / 0.1 is 30.5, which rounds up to 31 ranges.
  ASSERT_EQ(r.size(), 31u);
  double start = 0;
  // Repeating the same additions gives the same double, so the comparison can be exact.
  for (int i = 0; i < 30; ++i) start += 0.1;
  EXPECT_EQ(r[30].Start, start);
}

// A crafted file can report any duration, and callers pass any interval:
// every input ends, and one that would give an absurd number of spans gives
// none.
TEST(GridRangesTest, EndsForAnyInput) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  // These reach different guards: infinite and NaN values are refused outright, 1e300 / 40 and 95
  // / 1e-300 exceed the limit on ranges, 95 / 5e-324 overflows to infinity, and 1e308 * 20 makes
  // the span itself infinite.
  for (const RangeCase& c : {
           RangeCase{kInf, 2, 4, 5, {}},
           RangeCase{kNan, 2, 4, 5, {}},
           RangeCase{1e300, 2, 4, 5, {}},
           RangeCase{95, 1e-300, 1, 1, {}},
           RangeCase{95, 5e-324, 1, 1, {}},
           RangeCase{95, kInf, 4, 5, {}},
           RangeCase{95, kNan, 4, 5, {}},
           RangeCase{95, 1e308, 4, 5, {}},
       }) {
    SCOPED_TRACE(Sprintf("%v %v %d %d", c.duration, c.interval, c.cols, c.rows));
    EXPECT_EQ(GridRanges(c.duration, c.interval, c.cols, c.rows), c.want);
  }
  // The longest video a probe accepts, at the indexer's defaults.
  std::vector<Range> r = GridRanges(1e7, 2, 4, 5);
  // 1e7 / 40 is 250,000, below the limit of 1 << 20 = 1,048,576.
  ASSERT_EQ(r.size(), 250000u);
  // Multiples of 40 of this size are exact in a double, so the summed start carries no rounding
  // error.
  EXPECT_EQ(r.back(), (Range{1e7 - 40, 1e7}));
}

TEST(ListFramesTest, KeepsOnlyFrameJpegFilesInNameOrder) {
  testsupport::TempDir dir;
  // Frame 2 is written before frame 1, so creation order differs from the expected order. The
  // other names each miss the prefix or the suffix, some by case alone.
  for (const char* f : {"frame_00002.jpg", "frame_00001.jpg", "frame_x.png", "FRAME_00003.jpg",
                        "frame_00004.JPG", "grid_001.jpg"}) {
    ASSERT_TRUE(WriteFile(dir.Join(f), "x"));
  }
  // This name passes both name checks, so only the test for directories can drop it.
  ASSERT_TRUE(MakeDirs(dir.Join("frame_dir.jpg")));
  auto frames = internal::ListFrames(dir.path());
  ASSERT_TRUE(frames) << ErrorText(frames);
  EXPECT_THAT(*frames, ElementsAre(dir.Join("frame_00001.jpg"), dir.Join("frame_00002.jpg")));
}

TEST(GridsFromFramesTest, TwentyOneFramesMakeTwoFullSizeGrids) {
  testsupport::TempDir frames_dir, out;
  std::vector<std::string> frames = WriteFrames(frames_dir, 21, 320, 180);
  ASSERT_TRUE(WriteFile(out.Join("stale.jpg"), "old"));
  auto grids = GridsFromFrames(frames, out.path(), 4, 5, 2);
  ASSERT_TRUE(grids) << ErrorText(grids);
  EXPECT_THAT(*grids, ElementsAre(out.Join("grid_001.jpg"), out.Join("grid_002.jpg")));
  EXPECT_FALSE(std::filesystem::exists(out.Join("stale.jpg")));
  for (const std::string& g : *grids) {
    auto probe = testsupport::FFprobe(g, "stream=codec_name,width,height,pix_fmt");
    ASSERT_TRUE(probe) << probe.error().message();
    EXPECT_EQ((*probe)["codec_name"], "mjpeg");
    EXPECT_EQ((*probe)["width"], "1280");
    EXPECT_EQ((*probe)["height"], "900");
    // This pixel format is the one that goes with the 4:2:0 subsampling WriteGrid asks for.
    EXPECT_EQ((*probe)["pix_fmt"], "yuvj420p");
  }
  // Second grid: frame 20 in the top-left cell, black everywhere else.
  auto data = ReadFile((*grids)[1]);
  ASSERT_TRUE(data);
  auto img = image::Decode(*data);
  ASSERT_TRUE(img);
  // A point well above the label, which covers only the lowest 19 rows of the cell.
  Rgba first = img->At(100, 60);
  // Frame 20 was written with red 220 and green 110. The tolerance of 4 absorbs two rounds of JPEG
  // coding.
  EXPECT_NEAR(first.r, 40 + 20 * 9, 4);
  EXPECT_NEAR(first.g, 250 - 20 * 7, 4);
  // One point in the next column, one in the second row and one in the last cell of the 4x5 grid.
  for (auto [x, y] : {std::pair{480, 60}, std::pair{100, 300}, std::pair{1200, 850}}) {
    Rgba p = img->At(x, y);
    EXPECT_LE(p.r + p.g + p.b, 6) << x << "," << y;
  }
}

TEST(GridsFromFramesTest, LabelsCarryEachFramesTime) {
  testsupport::TempDir dir;
  std::vector<std::string> frames = WriteFrames(dir, 21, 64, 40);
  // Starting at frame 20 with a count of 1 shows that the label follows the position in the whole
  // list: 20 * 2 = 40 s, not 0.
  auto second = internal::ComposeGrid(frames, 20, 1, 4, 5, 2);
  ASSERT_TRUE(second) << ErrorText(second);
  EXPECT_EQ(ReadLabel(*second, 0, 0, 64, 40, 8), "00:00:40");

  // At 1.5 s the times have fractions that must be cut. Frame 19 sits in column 19 % 4 = 3 and row
  // 19 / 4 = 4.
  auto first = internal::ComposeGrid(frames, 0, 20, 4, 5, 1.5);
  ASSERT_TRUE(first) << ErrorText(first);
  EXPECT_EQ(ReadLabel(*first, 0, 0, 64, 40, 8), "00:00:00");
  EXPECT_EQ(ReadLabel(*first, 3 * 64, 0, 64, 40, 8), "00:00:04");      // frame 3: 4.5 s
  EXPECT_EQ(ReadLabel(*first, 3 * 64, 4 * 40, 64, 40, 8), "00:00:28");  // frame 19: 28.5 s
}

TEST(GridsFromFramesTest, MixedSizesFailWithinAGridOnly) {
  testsupport::TempDir a, b, out;
  std::vector<std::string> frames = WriteFrames(a, 2, 320, 180);
  std::vector<std::string> taller = WriteFrames(b, 1, 320, 240);
  // The taller frame goes in the middle, so a grid of four cells meets it after the cell size has
  // been set by the first frame.
  frames.insert(frames.begin() + 1, taller[0]);

  auto mixed = GridsFromFrames(frames, out.path(), 2, 2, 2);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "帧尺寸不一致: " + taller[0]);

  // With one cell per grid, each frame sets its own cell size, so the same list succeeds and the
  // second grid is 240 high.
  auto apart = GridsFromFrames(frames, out.path(), 1, 1, 2);
  ASSERT_TRUE(apart) << ErrorText(apart);
  ASSERT_EQ(apart->size(), 3u);
  auto probe = testsupport::FFprobe((*apart)[1], "stream=width,height");
  ASSERT_TRUE(probe);
  EXPECT_EQ((*probe)["height"], "240");
}

TEST(GridsFromFramesTest, ReportsEachKindOfFailure) {
  testsupport::TempDir dir, out;
  std::vector<std::string> good = WriteFrames(dir, 1, 32, 20);
  // The file can be read but not decoded, which separates the decoding error from the reading
  // error.
  ASSERT_TRUE(WriteFile(dir.Join("frame_bad.jpg"), "GIF89a"));
  struct FailCase {
    std::vector<std::string> frames;
    int cols, rows;
    double interval;
    std::string want;
  };
  // Bad numbers are refused before any frame is opened. The missing file comes first in its list
  // and fails as the head frame, while the undecodable one comes second and fails inside the loop
  // over the remaining cells.
  for (const FailCase& c : std::vector<FailCase>{
           {good, 4, 5, 0, "非法参数: interval=0 cols=4 rows=5"},
           {good, 0, 5, 2, "非法参数: interval=2 cols=0 rows=5"},
           {good, 4, -1, 2.5, "非法参数: interval=2.5 cols=4 rows=-1"},
           {{}, 4, 5, 2, "抽帧未产出任何帧"},
           {{dir.Join("frame_missing.jpg")}, 4, 5, 2,
            "读取抽帧 " + dir.Join("frame_missing.jpg") + ": open " + dir.Join("frame_missing.jpg") +
                ": no such file or directory"},
           {{good[0], dir.Join("frame_bad.jpg")}, 4, 5, 2,
            "解码抽帧 " + dir.Join("frame_bad.jpg") + ": image: unknown format"},
       }) {
    SCOPED_TRACE(c.want);
    auto r = GridsFromFrames(c.frames, out.path(), c.cols, c.rows, c.interval);
    EXPECT_EQ(ErrorText(r), c.want);
  }
}

TEST(GridsFromFramesTest, RefusesRelativeOutputWithoutTouchingIt) {
  testsupport::TempDir dir;
  std::vector<std::string> frames = WriteFrames(dir, 1, 32, 20);
  ASSERT_TRUE(MakeDirs(dir.Join("work")));
  ASSERT_TRUE(WriteFile(dir.Join("work/keep.txt"), "x"));
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path();
  // The current directory is moved so that "." names a directory with something to lose. It
  // applies to the whole process and is put back before the last check.
  std::filesystem::current_path(dir.Join("work"));
  EXPECT_EQ(ErrorText(GridsFromFrames(frames, ".", 1, 1, 2)), "输出路径必须为绝对路径: \".\"");
  EXPECT_EQ(ErrorText(GridsFromFrames(frames, "", 1, 1, 2)), "输出路径必须为绝对路径: \"\"");
  std::filesystem::current_path(cwd, ec);
  // The path is refused before EmptyDir runs, so the file is still there.
  EXPECT_TRUE(std::filesystem::exists(dir.Join("work/keep.txt")));
}

TEST(GridsFromFramesTest, UnwritableOutputIsReported) {
  testsupport::TempDir dir;
  std::vector<std::string> frames = WriteFrames(dir, 1, 32, 20);
  // A regular file in place of the parent directory fails for every user, root included, which
  // permission bits would not.
  ASSERT_TRUE(WriteFile(dir.Join("file"), "x"));
  auto r = GridsFromFrames(frames, dir.Join("file/sub"), 1, 1, 2);
  ASSERT_FALSE(r);
  // A file where a directory must go: the old directory cannot be cleared.
  EXPECT_THAT(r.error().message(), testing::StartsWith("清理帧目录 " + dir.Join("file/sub") + ": "));
}

}  // namespace
}  // namespace tavik::media
