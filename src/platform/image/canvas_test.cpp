/*
 * Checks clipping, pixel replacement and pen movement of Canvas on small images. Painted turns an
 * image into rows of text to compare with a drawn picture. It shows only where something was
 * written, so tests that care about the colour also read pixels with At.
 */
#include "platform/image/canvas.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavik::image {
namespace {

constexpr Rgba kRed{255, 0, 0, 255};

// Which pixels differ from transparent black, as rows of '#' and '.'.
std::vector<std::string> Painted(const Image& img) {
  std::vector<std::string> rows;
  for (int y = 0; y < img.height(); ++y) {
    std::string row;
    for (int x = 0; x < img.width(); ++x) row += img.At(x, y) == Rgba{} ? '.' : '#';
    rows.push_back(row);
  }
  return rows;
}

TEST(CanvasTest, FillStaysInsideClipAndImage) {
  Image img(8, 6);
  // The clip's right edge of 20 is cut to the image's 8, leaving columns 2..7 and rows 1..3. The
  // fill reaches past the clip on all four sides.
  Canvas(img).Clipped({2, 1, 20, 4}).Fill({-100, -100, 100, 100}, kRed);
  EXPECT_EQ(Painted(img), (std::vector<std::string>{
                              "........",
                              "..######",
                              "..######",
                              "..######",
                              "........",
                              "........",
                          }));
}

TEST(CanvasTest, FillReplacesWithoutBlending) {
  Image img(1, 1);
  img.Set(0, 0, kWhite);
  // Blending this translucent black over white would leave grey; the exact source value, alpha
  // included, must come out.
  Canvas(img).Fill({0, 0, 1, 1}, Rgba{0, 0, 0, 160});
  EXPECT_EQ(img.At(0, 0), (Rgba{0, 0, 0, 160}));
}

TEST(CanvasTest, DrawCopiesTheVisiblePartInPlace) {
  Image src(4, 3);
  for (int y = 0; y < 3; ++y) {
    // Red holds the source column and green the row, so a copied pixel tells where it came from.
    // The fixed 9 and 255 keep even pixel (0, 0) visible to Painted.
    for (int x = 0; x < 4; ++x) src.Set(x, y, Rgba{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 9, 255});
  }
  Image dst(5, 5);
  Canvas(dst).Clipped({0, 0, 5, 4}).Draw(src, -1, 2);
  // Source columns 1..3 land on 0..2; only source rows 0..1 fit above row 4.
  EXPECT_EQ(Painted(dst), (std::vector<std::string>{
                              ".....",
                              ".....",
                              "###..",
                              "###..",
                              ".....",
                          }));
  // Source column 0 - (-1) = 1, source row 2 - 2 = 0.
  EXPECT_EQ(dst.At(0, 2), (Rgba{1, 0, 9, 255}));
  EXPECT_EQ(dst.At(2, 3), (Rgba{3, 1, 9, 255}));
}

TEST(CanvasTest, DrawTextSetsGlyphPixelsFromTheBaseline) {
  // '1' and ':' of misc-fixed 7x13, read off the font file: 6 columns, the
  // top row 11 above the baseline.
  Image img(14, 13);
  // With the baseline at 11 the glyph's top row is image row 0. Two characters of 7 columns each
  // put the pen at 14.
  int pen = Canvas(img).DrawText(Fixed7x13(), 0, 11, "1:", kWhite);
  EXPECT_EQ(pen, 14);
  EXPECT_EQ(Painted(img), (std::vector<std::string>{
                              "..............",
                              "..............",
                              "...#..........",
                              "..##..........",
                              ".#.#......#...",
                              "...#.....###..",
                              "...#......#...",
                              "...#..........",
                              "...#..........",
                              "...#......#...",
                              ".#####...###..",
                              "..........#...",
                              "..............",
                          }));
  // Painted cannot tell colours apart, so one glyph pixel is checked for the colour passed in.
  EXPECT_EQ(img.At(3, 2), kWhite);
}

TEST(CanvasTest, DrawTextIsCutAtTheClip) {
  Image img(10, 13);
  // The clip ends inside the first glyph and above its lower half.
  Canvas(img).Clipped({0, 0, 3, 6}).DrawText(Fixed7x13(), 0, 11, "11", kWhite);
  // Of the first "1", row 3 keeps column 2 but loses column 3, and row 4 keeps only column 1. The
  // second "1" starts at column 7, past the clip.
  EXPECT_EQ(Painted(img), (std::vector<std::string>{
                              "..........",
                              "..........",
                              "..........",
                              "..#.......",
                              ".#........",
                              "..........",
                              "..........",
                              "..........",
                              "..........",
                              "..........",
                              "..........",
                              "..........",
                              "..........",
                          }));
}

TEST(CanvasTest, TextOutsideTheImageWritesNothing) {
  Image img(6, 6);
  Canvas c(img);
  // The four calls miss the image on the left, above, below and on the right in turn. At baseline
  // -2 the 13 rows run from -13 to -1, ending just above row 0.
  c.DrawText(Fixed7x13(), -20, 3, "00", kWhite);
  c.DrawText(Fixed7x13(), 2, -2, "0", kWhite);
  c.DrawText(Fixed7x13(), 2, 30, "0", kWhite);
  c.DrawText(Fixed7x13(), 9, 8, "0", kWhite);
  for (const std::string& row : Painted(img)) EXPECT_EQ(row, "......");
}

TEST(CanvasTest, CharactersWithoutGlyphOnlyAdvance) {
  Image img(21, 13);
  // Three bytes at 7 columns each give 21. 0xe4 is negative where char is signed, so it also
  // covers DrawText's reading of text as unsigned bytes.
  int pen = Canvas(img).DrawText(Fixed7x13(), 0, 11, "\x01\xe4 ", kWhite);
  EXPECT_EQ(pen, 21);
  for (const std::string& row : Painted(img)) EXPECT_EQ(row, std::string(21, '.'));
}

}  // namespace
}  // namespace tavik::image
