/*
 * Checks the Catmull-Rom scaler in two ways. Small one-row images are compared with values worked
 * out by hand, and larger generated ones with another run of the scaler: the default build of the
 * loops is the reference for each supported instruction set, and a whole scaled picture is the
 * reference for its windows. The pixels put in are premultiplied, with no colour above its alpha,
 * because that is the form the scaler takes and gives back. Helpers and tests keep to this by
 * using full alpha or by reducing colours modulo the alpha.
 */
#include "platform/image/resample.h"

#include <gtest/gtest.h>

namespace tavik::image {
namespace {

// Full alpha makes plain and premultiplied values equal and puts the scaler's cap on colours at
// 255, so the results follow the kernel alone.
Image Row(std::initializer_list<uint8_t> grey) {
  Image img(static_cast<int>(grey.size()), 1);
  int x = 0;
  for (uint8_t v : grey) img.Set(x++, 0, Rgba{v, v, v, 255});
  return img;
}

std::vector<int> Reds(const Image& img) {
  std::vector<int> v;
  for (int x = 0; x < img.width(); ++x) v.push_back(img.At(x, 0).r);
  return v;
}

// Expected values worked out by hand from the kernel
// k(x) = 1.5|x|^3 - 2.5|x|^2 + 1 (|x| < 1), -0.5|x|^3 + 2.5|x|^2 - 4|x| + 2 (|x| < 2).
TEST(ResampleTest, UpscaleFollowsTheKernel) {
  // Centres -0.25, 0.25, 0.75, 1.25; only source pixels 0 and 1 exist, so the
  // weights k(0.25) = 0.8671875, k(0.75) = 0.2265625 (and k(1.25) =
  // -0.0703125) are renormalised: 255 * 0.2265625 / 1.09375 = 52.8, and the
  // outer pixels overshoot and are clamped.
  EXPECT_EQ(Reds(ResizeCatmullRom(Row({0, 255}), 4, 1)), (std::vector<int>{0, 53, 202, 255}));
}

TEST(ResampleTest, DownscaleWidensTheSupport) {
  // One output pixel centred at 1.5 over four sources, arguments divided by
  // the scale 4: k(0.375) = 0.727539, k(0.125) = 0.963867, normalised to
  // 0.215069 and 0.284931: 0.284931 * 300 + 0.215069 * 40 = 94.08.
  EXPECT_EQ(Reds(ResizeCatmullRom(Row({0, 100, 200, 40}), 1, 1)), (std::vector<int>{94}));
}

TEST(ResampleTest, UniformColourStaysExact) {
  Image src(7, 5);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 7; ++x) src.Set(x, y, Rgba{10, 120, 250, 255});
  }
  // The sizes shrink both axes, grow both, reduce to one pixel, and change only the height. With
  // the width kept at 7 the horizontal centres fall on whole pixels, where the kernel is 1 at
  // distance 0 and 0 at 1 and 2, so that pass copies the row.
  for (auto [w, h] : {std::pair{3, 2}, std::pair{19, 23}, std::pair{1, 1}, std::pair{7, 11}}) {
    Image out = ResizeCatmullRom(src, w, h);
    ASSERT_EQ(out.width(), w);
    ASSERT_EQ(out.height(), h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) EXPECT_EQ(out.At(x, y), (Rgba{10, 120, 250, 255}));
    }
  }
}

TEST(ResampleTest, TransparentPixelsDoNotBleedColour) {
  // Columns 2 and 3 are left as the constructor made them; the last check below needs them to be
  // all zero.
  Image src(4, 1);
  src.Set(0, 0, Rgba{255, 0, 0, 255});
  src.Set(1, 0, Rgba{255, 0, 0, 255});
  Image out = ResizeCatmullRom(src, 9, 3);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 9; ++x) {
      Rgba p = out.At(x, y);
      EXPECT_LE(p.r, p.a);
      EXPECT_EQ(p.g, 0);
      EXPECT_EQ(p.b, 0);
    }
  }
  // Output column 8 is centred at 8.5 * 4/9 - 0.5 = 3.28, so its taps start at source column 2 and
  // stop at 3, the last. Neither red pixel is read, and the result is exactly zero.
  EXPECT_EQ(out.At(8, 1), (Rgba{0, 0, 0, 0}));
}

TEST(ResampleTest, SameSizeIsACopyAndBadSizesAreEmpty) {
  Image src = Row({1, 2, 3});
  Image same = ResizeCatmullRom(src, 3, 1);
  EXPECT_TRUE(std::equal(same.pixels().begin(), same.pixels().end(), src.pixels().begin()));
  EXPECT_TRUE(ResizeCatmullRom(src, 0, 4).empty());
  EXPECT_TRUE(ResizeCatmullRom(Image(), 4, 4).empty());
}

TEST(ResampleTest, EveryInstructionSetGivesTheSamePixels) {
  Image src(37, 29);
  for (int y = 0; y < 29; ++y) {
    for (int x = 0; x < 37; ++x) {
      // Alpha stays within 128..255, so it is never a zero divisor, and each colour taken modulo
      // it is below it.
      uint8_t a = static_cast<uint8_t>(128 + (x * 7 + y * 3) % 128);
      src.Set(x, y, Rgba{static_cast<uint8_t>((x * 13) % a), static_cast<uint8_t>((y * 29) % a),
                         static_cast<uint8_t>((x * y) % a), a});
    }
  }
  // The width shrinks from 37 to 16 and the height grows from 29 to 61, so one run covers both the
  // widened and the plain support. Fused multiply-add may round the float sums differently; it is
  // the final bytes that must agree.
  Image want = internal::ResizeCatmullRomWith(internal::Isa::kDefault, src, 16, 61);
  for (internal::Isa isa : internal::SupportedIsas()) {
    SCOPED_TRACE(internal::IsaName(isa));
    Image got = internal::ResizeCatmullRomWith(isa, src, 16, 61);
    EXPECT_TRUE(std::equal(got.pixels().begin(), got.pixels().end(), want.pixels().begin()));
  }
}


Image Pattern(int w, int h) {
  Image src(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t a = static_cast<uint8_t>(128 + (x * 7 + y * 3) % 128);
      src.Set(x, y, Rgba{static_cast<uint8_t>((x * 13) % a), static_cast<uint8_t>((y * 29) % a),
                         static_cast<uint8_t>((x * y) % a), a});
    }
  }
  return src;
}

// `win` is in the coordinates of the scaled picture, not of the source, and must lie inside dst_w
// x dst_h, or the scaler returns an empty image and the size checks fail. `name` becomes part of
// the test's name, so it must be unique and alphanumeric.
struct WindowCase {
  const char* name;
  int src_w, src_h, dst_w, dst_h;
  Window win;
};

class ResampleWindowTest : public testing::TestWithParam<WindowCase> {};

TEST_P(ResampleWindowTest, IsThatPartOfTheWholeScaledPicture) {
  const WindowCase& c = GetParam();
  Image src = Pattern(c.src_w, c.src_h);
  // Made with the widest instruction set, while the parts below use each set in turn, so a
  // mismatch may come from the windowing or from the set.
  Image whole = ResizeCatmullRom(src, c.dst_w, c.dst_h);
  for (internal::Isa isa : internal::SupportedIsas()) {
    SCOPED_TRACE(internal::IsaName(isa));
    Image part = internal::ResizeCatmullRomWindowWith(isa, src, c.dst_w, c.dst_h, c.win);
    ASSERT_EQ(part.width(), c.win.width);
    ASSERT_EQ(part.height(), c.win.height);
    for (int y = 0; y < c.win.height; ++y) {
      for (int x = 0; x < c.win.width; ++x) {
        const int wx = static_cast<int>(c.win.x) + x;
        const int wy = static_cast<int>(c.win.y) + y;
        ASSERT_EQ(part.At(x, y), whole.At(wx, wy)) << x << "," << y;
      }
    }
  }
}

// GrowCorner ends exactly at the far corner (40 + 17 = 57, 30 + 15 = 45), where taps are cut off
// at the last source pixel. SameSizeCopies takes the path that copies the window without
// resampling.
INSTANTIATE_TEST_SUITE_P(
    Windows, ResampleWindowTest,
    testing::Values(WindowCase{"ShrinkCentre", 131, 97, 41, 30, {5, 3, 30, 24}},
                    WindowCase{"GrowCorner", 13, 11, 57, 45, {40, 30, 17, 15}},
                    WindowCase{"ShrinkOneAxisGrowTheOther", 200, 9, 23, 70, {0, 20, 23, 30}},
                    WindowCase{"Whole", 31, 17, 20, 25, {0, 0, 20, 25}},
                    WindowCase{"SameSizeCopies", 31, 17, 31, 17, {3, 4, 10, 9}}),
    [](const auto& info) { return info.param.name; });

TEST(ResampleTest, WindowOfAHugeScaleNeedsOnlyTheWindow) {
  // A 1 x 3000 strip whose short side is scaled to 224: the whole result
  // would be 224 x 672000 (600 MB); its centre square costs 224 x 224.
  Image strip(1, 3000);
  for (int y = 0; y < 3000; ++y) strip.Set(0, y, Rgba{static_cast<uint8_t>(y % 256), 0, 0, 255});
  // 335888 is (672000 - 224) / 2. At 1/224 source row per output row, the window's vertical taps
  // read just source rows 1498 to 1501.
  Image part = ResizeCatmullRomWindow(strip, 224, 672000, {0, 335888, 224, 224});
  ASSERT_EQ(part.width(), 224);
  ASSERT_EQ(part.height(), 224);
  // Every column is the same (the strip has one), and the rows follow the
  // strip's ramp around its middle (source row 1500 -> 1500 % 256 = 220).
  EXPECT_EQ(part.At(0, 112), part.At(223, 112));
  // Window row 112 is output row 336000, centred at 336000.5 / 224 - 0.5 = 1499.502, between ramp
  // values 219 and 220, hence the tolerance of 1.
  EXPECT_NEAR(part.At(0, 112).r, 220, 1);
}

TEST(ResampleTest, WindowOutsideTheScaledPictureIsEmpty) {
  Image src = Pattern(10, 10);
  // One column too far: with a width of 6 the largest origin that fits is 20 - 6 = 14.
  EXPECT_TRUE(ResizeCatmullRomWindow(src, 20, 20, {15, 0, 6, 5}).empty());
  EXPECT_TRUE(ResizeCatmullRomWindow(src, 20, 20, {-1, 0, 5, 5}).empty());
  EXPECT_TRUE(ResizeCatmullRomWindow(src, 20, 20, {0, 0, 0, 5}).empty());
  EXPECT_TRUE(ResizeCatmullRomWindow(Image(), 20, 20, {0, 0, 5, 5}).empty());
}

}  // namespace
}  // namespace tavik::image
