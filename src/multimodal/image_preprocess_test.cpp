/*
 * Checks the patch table against fixed numbers and against a reference computed in Python. The
 * size rule is tested alone; pictures made by ffmpeg then go through reading, decoding, scaling
 * and patch layout, and are compared with the files the script wrote for the same paths. The other
 * tests pin single cases: no resampling, full transparency, an empty image, and the exact error
 * texts. ffmpeg and Python must both be runnable, or the fixture assertions fail.
 */
#include "multimodal/image_preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/image/codec.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::multimodal {
namespace {

using namespace std::string_literals;

const std::string kImageReference = std::string(TAVIK_SOURCE_DIR) + "/tests/support/image_reference.py";

// Copies the file's bytes into values of T as they lie, so the writer must use this machine's byte
// order; trailing bytes short of one T are dropped. A read error is recorded as a test failure and
// gives an empty vector, which the caller's comparison then meets.
template <typename T>
std::vector<T> ReadValues(const std::string& path) {
  Result<std::string> bytes = ReadFile(path);
  if (!bytes) {
    ADD_FAILURE() << bytes.error().message();
    return {};
  }
  std::vector<T> out(bytes->size() / sizeof(T));
  std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
  return out;
}

struct TargetCase {
  int64_t w, h, tw, th, patches, soft_tokens;
};

TEST(GemmaImageTest, TargetSizeFillsTheBudgetInMultiplesOf48) {
  // Small pictures are enlarged: 10 x 10 has s of about 80.3, so each side gives 803, then 768.
  // For 3001 x 9, s is about 4.89 and the short side gives 43, which rounds to 0; the strip rule
  // then makes it 48 and caps 48 * 333 at 1488.
  const TargetCase cases[] = {
      {1000, 1000, 768, 768, 2304, 256}, {10, 10, 768, 768, 2304, 256},
      {1920, 1080, 1056, 576, 2376, 264}, {1080, 1920, 576, 1056, 2376, 264},
      {640, 480, 912, 672, 2394, 266},   {4000, 3000, 912, 672, 2394, 266},
      {100000, 10, 1488, 48, 279, 31},   {10, 100000, 48, 1488, 279, 31},
      {3001, 9, 1488, 48, 279, 31},      {1, 1, 768, 768, 2304, 256},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto [tw, th] = gemmaTargetSize(c.w, c.h);
    EXPECT_EQ(tw, c.tw);
    EXPECT_EQ(th, c.th);
    EXPECT_EQ((tw / 16) * (th / 16), c.patches);
    EXPECT_EQ((tw / 16) * (th / 16) / 9, c.soft_tokens);
    EXPECT_LE(tw * th, kPixelBudget);
  }
}

struct PictureCase {
  const char* name;
  const char* ext;
  const char* source;  // lavfi graph of one picture
  // Output options, placed after the input and the frame count; empty leaves the choice of encoder
  // to ffmpeg and the extension.
  std::vector<std::string> codec;
};

Result<std::string> Picture(const PictureCase& c) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", c.source, "-frames:v", "1"};
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  return testsupport::FFmpegFixture(c.ext, args);
}

// Odd sizes in every format, shrunk and grown, with alpha, at the target
// size already (no resampling), and a strip whose short side comes out 0.
const std::vector<PictureCase> kPictures = {
    {"JpegLandscape", ".jpg", "testsrc2=size=1280x720:rate=1,scale=1281:721", {"-q:v", "3"}},
    {"PngAlphaPortrait", ".png",
     "testsrc2=size=480x640:rate=1,scale=479:641,format=rgba,"
     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X+2*Y,256)'",
     {}},
    {"WebPLossyGrown", ".webp", "testsrc2=size=96x64:rate=1,scale=97:61",
     {"-c:v", "libwebp", "-quality", "80"}},
    {"WebPLosslessAlpha", ".webp",
     "testsrc2=size=320x256:rate=1,scale=333:257,format=rgba,"
     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(3*X+Y,256)'",
     {"-c:v", "libwebp", "-lossless", "1"}},
    {"PngAtTargetSize", ".png", "testsrc2=size=768x768:rate=1", {}},
    {"PngStrip", ".png", "testsrc2=size=3000x16:rate=1,scale=3001:9", {}},
};

TEST(GemmaImageTest, MatchesTheNumpyReferenceOnFFmpegPictures) {
  std::vector<std::string> paths;
  for (const PictureCase& c : kPictures) {
    auto path = Picture(c);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    paths.push_back(*path);
  }
  testsupport::TempDir out;
  // One run of the script covers every picture. Its outputs are looked up by position in the
  // argument list, so paths must keep the order of kPictures for the names and files to match.
  std::vector<std::string> args = {"gemma", out.path()};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSERT_TRUE(testsupport::RunPython(kImageReference, args));
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(kPictures[i].name);
    Result<VisionFeatures> got = PreprocessGemmaImage(paths[i]);
    ASSERT_TRUE(got) << got.error().message();
    const std::string stem = out.Join(std::to_string(i));
    std::ifstream meta(stem + ".txt");
    // The zeros matter when the text file cannot be opened: the reads then leave them as they are,
    // and the count checks fail instead of comparing garbage.
    int64_t tw = 0, th = 0, patches = 0, soft = 0;
    meta >> tw >> th >> patches >> soft;
    EXPECT_EQ(got->NumPatches, patches);
    EXPECT_EQ(got->SoftTokens, soft);
    EXPECT_EQ(got->Positions, ReadValues<int64_t>(stem + ".i64"));
    std::vector<float> want = ReadValues<float>(stem + ".f32");
    // This has to stop the test, because the loop below indexes got by the size of want.
    ASSERT_EQ(got->Pixels.size(), want.size());
    double worst = 0;
    for (size_t k = 0; k < want.size(); ++k) {
      worst = std::max(worst, std::abs(static_cast<double>(got->Pixels[k]) - want[k]));
    }
    // One 8-bit colour level is 1 / 255, about 0.0039, so this limit is roughly a fortieth of a
    // level and a pixel off by one whole level fails.
    EXPECT_LE(worst, 1e-4);
  }
}

TEST(GemmaImageTest, PictureAtTargetSizeKeepsItsOwnPixelsAndPadsTheRest) {
  // Index 4 is the 768 x 768 PNG; an entry inserted before it in kPictures would change what is
  // tested here.
  auto path = Picture(kPictures[4]);
  ASSERT_TRUE(path) << path.error().message();
  auto bytes = ReadFile(*path);
  ASSERT_TRUE(bytes);
  auto img = image::Decode(*bytes);
  ASSERT_TRUE(img);
  VisionFeatures f = PreprocessGemmaImageFrom(*img);
  ASSERT_EQ(f.NumPatches, 2304);
  ASSERT_EQ(f.SoftTokens, 256);
  // Patch 49 is column 1 of patch row 1; its pixel (3, 5) is picture pixel
  // (16 + 5, 16 + 3).
  const image::Rgba px = img->At(21, 19);
  // A row holds 768 / 16 = 48 patches, so patch 49 is 48 + 1. Within it 3 * 16 + 5 = 53 pixels
  // come first, or 159 floats, which puts v at 49 * 768 + 159 = 37791.
  const float* v = f.Pixels.data() + 49 * 768 + (3 * 16 + 5) * 3;
  EXPECT_EQ(v[0], static_cast<float>(px.r) / 255.0f);
  // Comparing both red and blue catches a swapped channel order wherever the two differ.
  EXPECT_EQ(v[2], static_cast<float>(px.b) / 255.0f);
  EXPECT_EQ(f.Positions[2 * 49], 1);
  EXPECT_EQ(f.Positions[2 * 49 + 1], 1);
  for (int64_t p = 2304; p < kPatchRows; ++p) {
    ASSERT_EQ(f.Positions[2 * p], -1) << p;
    ASSERT_EQ(f.Positions[2 * p + 1], -1) << p;
  }
  EXPECT_TRUE(std::all_of(f.Pixels.begin() + 2304 * 768, f.Pixels.end(),
                          [](float x) { return x == 0; }));
  EXPECT_EQ(f.Pixels.size(), 2520u * 768);
  EXPECT_EQ(f.Positions.size(), 2520u * 2);
}

TEST(GemmaImageTest, TransparentPictureIsAllZero) {
  // Colour and alpha are all zero here, so this does not show what happens to a visible colour
  // under zero alpha.
  auto raw = testsupport::DataFixture(".raw", std::string(37 * 23 * 4, '\0'));
  ASSERT_TRUE(raw);
  auto png = testsupport::FFmpegFixture(".png", {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                                 "37x23", "-i", *raw, "-frames:v", "1",
                                                 "-pix_fmt", "rgba"});
  ASSERT_TRUE(png) << png.error().message();
  Result<VisionFeatures> f = PreprocessGemmaImage(*png);
  ASSERT_TRUE(f) << f.error().message();
  // An all-padding table would also be all zero, so this proves that real patches were written.
  EXPECT_GT(f->NumPatches, 0);
  EXPECT_TRUE(std::all_of(f->Pixels.begin(), f->Pixels.end(), [](float x) { return x == 0; }));
}

TEST(GemmaImageTest, EmptyPictureHasNoSoftTokens) {
  VisionFeatures f = PreprocessGemmaImageFrom(image::Image());
  EXPECT_EQ(f.NumPatches, 0);
  EXPECT_EQ(f.SoftTokens, 0);
  EXPECT_EQ(f.Positions, std::vector<int64_t>(2520 * 2, -1));
}

// Success gives the word "decoded", so a picture accepted by mistake shows up as a readable
// mismatch in the comparisons below.
std::string Refusal(const std::string& path) {
  Result<VisionFeatures> f = PreprocessGemmaImage(path);
  return f ? "decoded" : f.error().message();
}

TEST(GemmaImageTest, RefusesWhatItCannotDecode) {
  testsupport::TempDir dir;
  const std::vector<std::string> still = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1",
                                          "-frames:v", "1"};
  auto gif = testsupport::FFmpegFixture(".gif", still);
  auto bmp = testsupport::FFmpegFixture(".bmp", still);
  auto jpg = Picture(kPictures[0]);
  // The three results are dereferenced below, so a failed fixture must end the test here.
  ASSERT_TRUE(gif && bmp && jpg);
  for (const std::string& f : {*gif, *bmp}) {
    EXPECT_EQ(Refusal(f), "multimodal: 解码图片 " + f + ": image: unknown format");
  }
  auto whole = ReadFile(*jpg);
  ASSERT_TRUE(whole);
  const std::string cut = dir.Join("cut.jpg");
  // Half the file keeps the start that identifies the format, so this reaches the damaged-data
  // case and not the unknown-format one. Only the prefix of its message is compared, leaving the
  // decoder's wording free.
  ASSERT_TRUE(WriteFile(cut, whole->substr(0, whole->size() / 2)));
  EXPECT_TRUE(Refusal(cut).starts_with("multimodal: 解码图片 " + cut + ": ")) << Refusal(cut);
  const std::string missing = dir.Join("missing.png");
  // The path appears twice because the wrapper names it and the wrapped file error names it again.
  EXPECT_EQ(Refusal(missing), "multimodal: 读取图片 " + missing + ": open " + missing +
                                  ": no such file or directory");
}

}  // namespace
}  // namespace tavik::multimodal
