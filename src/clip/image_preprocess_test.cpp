/*
 * Compares the preprocessing with a Python reference script, with its own step-by-step route and
 * with values worked out by hand, then checks which files are refused and with what message. The
 * pictures come from ffmpeg, drawn from generated patterns or raw bytes, so the tests need ffmpeg
 * and Python to run. Damaged files are cut from whole ones, and those with extreme declared sizes
 * are assembled chunk by chunk.
 */
#include "clip/image_preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "platform/image/codec.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"
#include "tests/support/raw_values.h"

namespace tavik::clip {
namespace {

using namespace std::string_literals;

// TAVIK_SOURCE_DIR must name the directory that holds tests/, or the script is not found.
const std::string kReference = std::string(TAVIK_SOURCE_DIR) + "/tests/support/image_reference.py";

// The largest difference, failing on the first few values beyond `tol`.
double ExpectNear(const std::vector<float>& got, const std::vector<float>& want, double tol) {
  // A size mismatch is reported without stopping. The loop below then covers the common length, so
  // neither vector is read past its end.
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  int reported = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    const double d = std::abs(static_cast<double>(got[i]) - want[i]);
    worst = std::max(worst, d);
    // The counter rises only for values beyond tol. After five reports the rest stay silent,
    // though worst still takes them into account.
    if (d > tol && reported++ < 5) {
      ADD_FAILURE() << "value " << i << ": " << got[i] << " vs " << want[i];
    }
  }
  return worst;
}

// Recipe for one generated picture: ext goes to the fixture as the file extension, codec holds the
// ffmpeg arguments that follow the input, and name labels failures.
struct PictureCase {
  const char* name;
  const char* ext;
  const char* source;  // lavfi graph of one picture
  std::vector<std::string> codec;
};

Result<std::string> Picture(const PictureCase& c) {
  // The test pattern sources run without end, so the limit of one frame is what makes ffmpeg stop
  // and gives a still picture.
  std::vector<std::string> args = {"-f", "lavfi", "-i", c.source, "-frames:v", "1"};
  args.insert(args.end(), c.codec.begin(), c.codec.end());
  return testsupport::FFmpegFixture(c.ext, args);
}

// Odd sizes in every format: shrinking and growing, portrait and landscape,
// a picture already at the input size or at its shorter side (no
// resampling), straight alpha, grey JPEG, and a thin strip whose scaled
// picture is far longer than its crop.
const std::vector<PictureCase> kPictures = {
    {"JpegLandscape", ".jpg", "testsrc2=size=1280x720:rate=1,scale=1281:721", {"-q:v", "3"}},
    {"PngPortrait", ".png", "testsrc2=size=320x1000:rate=1,scale=301:1003", {}},
    {"WebPLossyGrown", ".webp", "testsrc2=size=96x64:rate=1,scale=97:61",
     {"-c:v", "libwebp", "-quality", "80"}},
    {"WebPLosslessAlpha", ".webp",
     "testsrc2=size=320x256:rate=1,scale=333:257,format=rgba,"
     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(X+2*Y,256)'",
     {"-c:v", "libwebp", "-lossless", "1"}},
    {"PngAlphaCropOnly", ".png",
     "testsrc2=size=448x224:rate=1,format=rgba,"
     "geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='mod(3*X+Y,256)'",
     {}},
    {"JpegGreyAtInputSize", ".jpg", "testsrc2=size=224x224:rate=1,format=gray", {"-q:v", "2"}},
    {"PngThinStrip", ".png", "testsrc2=size=16x400:rate=1,scale=9:401", {}},
};

TEST(ClipPreprocessTest, MatchesTheNumpyReferenceOnFFmpegPictures) {
  std::vector<std::string> paths;
  for (const PictureCase& c : kPictures) {
    auto path = Picture(c);
    ASSERT_TRUE(path) << c.name << ": " << path.error().message();
    paths.push_back(*path);
  }
  testsupport::TempDir out;
  std::vector<std::string> args = {"clip", "224", out.path()};
  args.insert(args.end(), paths.begin(), paths.end());
  ASSERT_TRUE(testsupport::RunPython(kReference, args));
  // The script's outputs are named by position (0.f32, 1.f32 and so on), so paths must keep the
  // order of kPictures for the index to match picture, name and reference.
  for (size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(kPictures[i].name);
    Result<image::Image> img = decodeImage(paths[i]);
    ASSERT_TRUE(img) << img.error().message();
    std::vector<float> got = preprocess(*img, 224, kCLIPMean, kCLIPStd);
    std::vector<float> want = testsupport::ReadValues<float>(out.Join(std::to_string(i) + ".f32"));
    ASSERT_EQ(want.size(), 3u * 224 * 224);
    // The tolerance is in normalised units. One step of an 8-bit channel is about 1 / 255 / 0.27 =
    // 0.0145 there, so a single pixel off by one level already fails.
    EXPECT_LE(ExpectNear(got, want, 1e-4), 1e-4);
  }
}

// The tall picture makes the crop matter: 301 x 1003 scales to 224 x 746, of which 261 rows are
// dropped above and 261 below. The final comparison has no tolerance, so resampling only the
// window must give the same values as resampling everything and cropping.
TEST(ClipPreprocessTest, StepsComposeToPreprocess) {
  auto path = Picture(kPictures[1]);
  ASSERT_TRUE(path) << path.error().message();
  Result<image::Image> img = decodeImage(*path);
  ASSERT_TRUE(img) << img.error().message();
  image::Image scaled = resizeShorter(*img, 224);
  ASSERT_EQ(scaled.width(), 224);
  ASSERT_EQ(scaled.height(), 746);  // ⌊1003 · 224 / 301⌋
  std::vector<float> steps = toNCHW(centerCrop(scaled, 224), 224, kCLIPMean, kCLIPStd);
  EXPECT_EQ(steps, preprocess(*img, 224, kCLIPMean, kCLIPStd));
}

struct SizeCase {
  int64_t w, h;
  int s;
  int64_t want_w, want_h;
};

TEST(ClipPreprocessTest, ShorterSideSizeTruncates) {
  // Rows with a large fraction tell truncation from rounding: 397.98 must become 397, not 398. For
  // 97 x 61, 97 * 224 / 61 = 356.2 would pass either way.
  const SizeCase cases[] = {
      {448, 224, 224, 448, 224},     // already at its shorter side
      {300, 1000, 224, 224, 746},    // ⌊1000 · 224 / 300⌋
      {1281, 721, 224, 397, 224},    // ⌊1281 · 224 / 721⌋ = 397.98…
      {224, 224, 224, 224, 224},
      {97, 61, 224, 356, 224},
      {1, 60'000'000, 224, 224, 13'440'000'000},  // beyond 32 bits
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    ScaledSize got = shorterSideSize(c.w, c.h, c.s);
    EXPECT_EQ(got.width, c.want_w);
    EXPECT_EQ(got.height, c.want_h);
  }
}

// A picture made by ffmpeg from raw RGBA bytes (straight alpha).
Result<std::string> RawPicture(std::string_view ext, int w, int h, const std::string& rgba) {
  auto raw = testsupport::DataFixture(".raw", rgba);
  // The failed Result is passed on as it is, so the caller's assertion prints the original
  // message.
  if (!raw) return raw;
  return testsupport::FFmpegFixture(ext, {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                          std::to_string(w) + "x" + std::to_string(h), "-i", *raw,
                                          "-frames:v", "1", "-pix_fmt", "rgba"});
}

TEST(ClipPreprocessTest, WhiteBlackAndHalfTransparentRed) {
  // Column 0 white, column 1 black, column 2 red at alpha 128, the rest
  // transparent white: at the input size nothing is resampled or cropped.
  std::string rgba;
  for (int y = 0; y < 224; ++y) {
    for (int x = 0; x < 224; ++x) {
      // The s suffix keeps the full four bytes of each pixel. A plain literal appended to the
      // string would end at its first zero byte and shift all pixels after it.
      rgba += x == 0   ? "\xff\xff\xff\xff"s
              : x == 1 ? "\0\0\0\xff"s
              : x == 2 ? "\xff\0\0\x80"s
                       : "\xff\xff\xff\0"s;
    }
  }
  auto path = RawPicture(".png", 224, 224, rgba);
  ASSERT_TRUE(path) << path.error().message();
  Result<image::Image> img = decodeImage(*path);
  ASSERT_TRUE(img) << img.error().message();
  std::vector<float> v = preprocess(*img, 224, kCLIPMean, kCLIPStd);
  const size_t plane = 224 * 224;
  for (size_t c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // All rows are alike, so row 100 stands for the picture: c * plane selects the channel and 100
    // * 224 the row within it.
    const size_t row = c * plane + 100 * 224;
    EXPECT_NEAR(v[row + 0], (1 - kCLIPMean[c]) / kCLIPStd[c], 1e-5);
    EXPECT_NEAR(v[row + 1], -kCLIPMean[c] / kCLIPStd[c], 1e-5);
    EXPECT_NEAR(v[row + 3], -kCLIPMean[c] / kCLIPStd[c], 1e-5);  // transparent counts as black
  }
  // Premultiplying scales red 255 at alpha 128 down to 128, so the value before normalisation is
  // 128 / 255 = 0.502 rather than 1. Green is 0 and stays 0, as the next check shows.
  EXPECT_NEAR(v[100 * 224 + 2], (128.0 / 255 - kCLIPMean[0]) / kCLIPStd[0], 1e-5);
  EXPECT_NEAR(v[plane + 100 * 224 + 2], -kCLIPMean[1] / kCLIPStd[1], 1e-5);
}

// Gives the error text, or the size of a picture that was decoded after all. That second text
// matches none of the expected messages, so the test fails and shows what was accepted.
std::string Refusal(const std::string& path) {
  Result<image::Image> img = decodeImage(path);
  if (img) return "decoded " + std::to_string(img->width()) + "x" + std::to_string(img->height());
  return img.error().message();
}

TEST(ClipPreprocessTest, RefusesWhatItCannotDecode) {
  testsupport::TempDir dir;
  const std::vector<std::string> still = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1",
                                          "-frames:v", "1"};
  auto gif = testsupport::FFmpegFixture(".gif", still);
  auto bmp = testsupport::FFmpegFixture(".bmp", still);
  auto jpg = Picture(kPictures[0]);
  auto png = Picture(kPictures[1]);
  ASSERT_TRUE(gif && bmp && jpg && png);
  // ffmpeg writes these as proper pictures; they are refused for their format, not for damage.
  for (const std::string& f : {*gif, *bmp}) {
    EXPECT_EQ(Refusal(f), "clip: 解码图片 " + f + ": image: unknown format");
  }
  for (const std::string& f : {*jpg, *png}) {
    auto whole = ReadFile(f);
    ASSERT_TRUE(whole);
    const std::string cut = dir.Join("cut" + std::string(f.ends_with(".jpg") ? ".jpg" : ".png"));
    // Half a file still has its beginning, so the format can be recognised and the failure has to
    // come from the missing data. The reason after the path is left open in the check.
    ASSERT_TRUE(WriteFile(cut, whole->substr(0, whole->size() / 2)));
    EXPECT_TRUE(Refusal(cut).starts_with("clip: 解码图片 " + cut + ": ")) << Refusal(cut);
  }
  const std::string empty = dir.Join("empty.png");
  ASSERT_TRUE(WriteFile(empty, ""));
  // An empty file can be read and fails in decoding, while the missing one below fails in reading,
  // hence the two different message prefixes.
  EXPECT_EQ(Refusal(empty), "clip: 解码图片 " + empty + ": image: unknown format");
  const std::string missing = dir.Join("missing.jpg");
  EXPECT_EQ(Refusal(missing), "clip: 读取图片 " + missing + ": open " + missing +
                                  ": no such file or directory");
}

// The bytes of a PNG that declares width x height and stops after the
// start of its pixel data.
std::string PngDeclaring(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // Bitwise CRC-32, the checksum PNG puts after each chunk. 0u - (c & 1u) is all ones when the low
  // bit is set and zero otherwise, so the polynomial is mixed in without a branch.
  auto crc = [](std::string_view bytes) {
    uint32_t c = 0xffffffffu;
    for (char ch : bytes) {
      c ^= static_cast<uint8_t>(ch);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // The length field counts the body alone, while the checksum covers type and body together;
  // mixing the two up would make the chunk invalid.
  auto chunk = [&](std::string_view type, const std::string& body) {
    std::string typed = std::string(type) + body;
    return be32(static_cast<uint32_t>(body.size())) + typed + be32(crc(typed));
  };
  return "\x89PNG\r\n\x1a\n"s + chunk("IHDR", be32(width) + be32(height) + "\x08\x06\0\0\0"s) +
         chunk("IDAT", "\x78\x9c"s);
}

TEST(ClipPreprocessTest, RefusesDeclaredSizesBeforeDecoding) {
  testsupport::TempDir dir;
  const std::string huge = dir.Join("huge.png");
  // Declares 10,000,000,000 pixels in a file of 47 bytes: signature 8, header chunk 25, data chunk
  // 14.
  ASSERT_TRUE(WriteFile(huge, PngDeclaring(100000, 100000)));
  Result<image::Image> r = decodeImage(huge);
  ASSERT_FALSE(r);
  // Is matches the sentinel beneath the added path text, so decodeImage has to wrap the cause and
  // not merely copy its message.
  EXPECT_TRUE(Is(r.error(), image::ErrTooLarge));
  EXPECT_EQ(r.error().message(),
            "clip: 解码图片 " + huge + ": image: 图像过大: 100000x100000 超过 64000000 像素");
  const std::string zero = dir.Join("zero.png");
  ASSERT_TRUE(WriteFile(zero, PngDeclaring(0, 0)));
  EXPECT_TRUE(Refusal(zero).starts_with("clip: 解码图片 " + zero + ": ")) << Refusal(zero);
}

TEST(ClipPreprocessTest, EmptyPictureGivesBlack) {
  std::vector<float> v = preprocess(image::Image(), 4, kCLIPMean, kCLIPStd);
  // 3 * 4 * 4 = 48 values. Index 0 is the first red one and 47 the last blue one, so the two
  // checks use different means and deviations.
  ASSERT_EQ(v.size(), 48u);
  EXPECT_FLOAT_EQ(v[0], static_cast<float>(-kCLIPMean[0] / kCLIPStd[0]));
  EXPECT_FLOAT_EQ(v[47], static_cast<float>(-kCLIPMean[2] / kCLIPStd[2]));
}

}  // namespace
}  // namespace tavik::clip
