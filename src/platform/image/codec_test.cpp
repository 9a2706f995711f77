/*
 * Checks the picture codecs mostly against ffmpeg and ffprobe, so a mistake shared by our own
 * encoder and decoder still shows. Decoder tests let ffmpeg write a file, run Decode on its bytes
 * and compare the pixels with hand-computed values or with ffmpeg's decoding. Encoder tests go the
 * other way: our output is written to a temporary directory and the tools read it. The remaining
 * tests cover signatures, size limits and damaged input, partly with PNG headers assembled byte by
 * byte. Our pixels are premultiplied while ffmpeg's rgba is straight, so the two are compared
 * directly where the picture is opaque.
 */
#include "platform/image/codec.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::image {
namespace {

using namespace std::string_literals;
using testsupport::FFprobe;

// Builds the string byte by byte, so zero bytes are kept and values above 127 need no cast at the
// call site.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A picture file made by ffmpeg from raw pixels of `pix_fmt`, stored in the
// format `codec` writes (so the file's layout comes from outside our code).
Result<std::string> FFmpegPicture(std::string_view ext, std::string_view pix_fmt, int w, int h,
                                  std::string_view raw, std::vector<std::string> codec_args,
                                  std::string_view out_pix_fmt = "") {
  // Raw pixels carry no header, so the options before -i must give ffmpeg the pixel format and
  // size; the options after it describe the output file.
  auto in = testsupport::DataFixture(".raw", raw);
  if (!in) return in;
  std::vector<std::string> args = {"-f", "rawvideo", "-pix_fmt", std::string(pix_fmt), "-s",
                                   std::to_string(w) + "x" + std::to_string(h), "-i", *in,
                                   "-frames:v", "1"};
  args.insert(args.end(), codec_args.begin(), codec_args.end());
  // Left out when empty, in which case ffmpeg picks the output pixel format itself.
  if (!out_pix_fmt.empty()) args.insert(args.end(), {"-pix_fmt", std::string(out_pix_fmt)});
  return testsupport::FFmpegFixture(ext, args);
}

Image Solid(int w, int h, Rgba c) {
  Image img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) img.Set(x, y, c);
  }
  return img;
}

// One row of pixels per case: the test passes a height of 1, so raw holds exactly width pixels in
// pix_fmt.
struct PngCase {
  const char* name;
  const char* pix_fmt;       // of the raw input and of the PNG
  int width;
  std::string raw;
  const char* out_pix_fmt;   // what ffprobe must report for the file
  // Premultiplied, computed by hand; empty: ffmpeg's own decoding of the
  // file (a palette's entries are what ffmpeg chose).
  std::vector<Rgba> want;
};

// Each parameter is one PNG colour type or bit depth, all of which must come out of Decode as the
// same 8-bit premultiplied RGBA.
class PngDecodeTest : public testing::TestWithParam<PngCase> {};

TEST_P(PngDecodeTest, GivesPremultipliedRgba) {
  const PngCase& c = GetParam();
  auto file = FFmpegPicture(".png", c.pix_fmt, c.width, 1, c.raw, {"-c:v", "png"}, c.out_pix_fmt);
  ASSERT_TRUE(file) << file.error().message();
  auto probe = FFprobe(*file, "stream=pix_fmt");
  ASSERT_TRUE(probe) << probe.error().message();
  // ffmpeg may convert to another pixel format when it writes. Without this check a case could
  // pass while testing a different PNG kind from the one it names.
  ASSERT_EQ((*probe)["pix_fmt"], c.out_pix_fmt) << "fixture is not the PNG kind under test";
  auto data = ReadFile(*file);
  ASSERT_TRUE(data);
  auto img = Decode(*data);
  ASSERT_TRUE(img) << img.error().message();
  ASSERT_EQ(img->width(), c.width);
  ASSERT_EQ(img->height(), 1);
  std::vector<Rgba> want = c.want;
  if (want.empty()) {
    auto ref = testsupport::DecodeWithFFmpeg(*file, "rgba");
    ASSERT_TRUE(ref) << ref.error().message();
    // Steps through the reference four bytes at a time; the bound i + 3 < size keeps all four
    // reads of a pixel inside the buffer.
    for (size_t i = 0; i + 3 < ref->size(); i += 4) {
      auto b = [&](size_t k) { return static_cast<uint8_t>((*ref)[i + k]); };
      // The reference is straight alpha and the expected values are premultiplied. They are equal
      // only at full alpha, so any other alpha would make the comparison meaningless.
      ASSERT_EQ(b(3), 255);
      want.push_back(Rgba{b(0), b(1), b(2), b(3)});
    }
  }
  // Runs over the expected pixels, not the image width, so a case may list only the leading ones:
  // Mono1 is 8 wide but checks its first 4.
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    Rgba got = img->At(static_cast<int>(i), 0);
    EXPECT_EQ(got, want[i]) << int{got.r} << "," << int{got.g} << "," << int{got.b} << ","
                              << int{got.a};
  }
}

// Example for Rgba8: red 0xff at alpha 0x80 gives 255 * 257 * 128 / 255 = 32896, and 32896 >> 8 =
// 128. Opaque kinds keep their colours and gain alpha 255. The Palette case feeds RGB pixels, has
// ffmpeg write pal8 and leaves the expected list empty, which selects the ffmpeg reference.
INSTANTIATE_TEST_SUITE_P(
    Kinds, PngDecodeTest,
    testing::Values(
        PngCase{"Rgba8", "rgba", 2, Bytes({0xff, 0, 0, 0x80, 0, 0, 0, 0}), "rgba",
                {{128, 0, 0, 128}, {0, 0, 0, 0}}},
        PngCase{"Rgb8", "rgb24", 2, Bytes({0x33, 0x66, 0x99, 1, 2, 3}), "rgb24",
                {{0x33, 0x66, 0x99, 255}, {1, 2, 3, 255}}},
        PngCase{"Gray8", "gray", 2, Bytes({0x80, 0xff}), "gray",
                {{128, 128, 128, 255}, {255, 255, 255, 255}}},
        PngCase{"GrayAlpha8", "ya8", 2, Bytes({0xff, 0x80, 0x40, 0xff}), "ya8",
                {{128, 128, 128, 128}, {64, 64, 64, 255}}},
        // 16-bit samples premultiply at 16 bits: 0xffff * 0x8080 / 0xffff >> 8.
        PngCase{"Rgb16", "rgb48be", 2, Bytes({0xff, 0xff, 0x80, 0x00, 0, 0, 1, 0, 2, 0, 3, 0}),
                "rgb48be", {{255, 128, 0, 255}, {1, 2, 3, 255}}},
        PngCase{"Rgba16", "rgba64be", 1, Bytes({0, 0, 0, 0, 0xff, 0xff, 0x80, 0x80}), "rgba64be",
                {{0, 0, 128, 128}}},
        // One bit per pixel, 1 is white: 0b10100000.
        PngCase{"Mono1", "monob", 8, Bytes({0xa0}), "monob",
                {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}}},
        PngCase{"Palette", "rgb24", 2, Bytes({0, 0xff, 0, 0xff, 0, 0xff}), "pal8", {}}),
    [](const auto& info) { return info.param.name; });

// Lossless mode allows exact comparison. The first pixel, straight (255, 0, 0, 128), must come
// back as (128, 0, 0, 128), while the opaque green one is unchanged.
TEST(WebPDecodeTest, LosslessWithAlphaIsExactAndPremultiplied) {
  auto file = FFmpegPicture(".webp", "rgba", 2, 1, Bytes({0xff, 0, 0, 0x80, 0, 0xff, 0, 0xff}),
                            {"-c:v", "libwebp", "-lossless", "1"});
  ASSERT_TRUE(file) << file.error().message();
  auto data = ReadFile(*file);
  ASSERT_TRUE(data);
  // Decode chooses its decoder from the bytes, not the extension, so this proves the WebP path is
  // the one under test.
  ASSERT_EQ(Sniff(*data), Format::kWebP);
  auto img = Decode(*data);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->At(0, 0), (Rgba{128, 0, 0, 128}));
  EXPECT_EQ(img->At(1, 0), (Rgba{0, 255, 0, 255}));
}

// Lossy pictures go through each decoder's own colour conversion; ours and
// ffmpeg's must agree closely on the same file.
struct LossyCase {
  const char* name;
  const char* source;  // lavfi picture
  const char* ext;
  std::vector<std::string> args;
  // Largest difference allowed in any single channel of any pixel, on the 0 to 255 scale.
  int tolerance;
};

class LossyDecodeTest : public testing::TestWithParam<LossyCase> {};

TEST_P(LossyDecodeTest, MatchesFFmpegsDecoding) {
  const LossyCase& c = GetParam();
  std::vector<std::string> args = {"-f", "lavfi", "-i", c.source, "-frames:v", "1"};
  // These follow the input options, so ffmpeg applies them to the output file.
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto file = testsupport::FFmpegFixture(c.ext, args);
  ASSERT_TRUE(file) << file.error().message();
  auto data = ReadFile(*file);
  ASSERT_TRUE(data);
  auto img = Decode(*data);
  ASSERT_TRUE(img) << img.error().message();
  auto ref = testsupport::DecodeWithFFmpeg(*file, "rgba");
  ASSERT_TRUE(ref) << ref.error().message();
  ASSERT_EQ(img->width(), 64);
  ASSERT_EQ(img->height(), 48);
  // Equal sizes are required before the loop below, which indexes both buffers with the same i.
  // For 64x48 that is 64 * 48 * 4 = 12288 bytes.
  ASSERT_EQ(ref->size(), img->pixels().size());
  int worst = 0;
  for (size_t i = 0; i < ref->size(); ++i) {
    // Both bytes are widened to int first, so the difference can go negative before abs; the
    // reference byte passes through uint8_t because char may be signed.
    int d = std::abs(int{img->pixels()[i]} - int{static_cast<uint8_t>((*ref)[i])});
    worst = std::max(worst, d);
  }
  EXPECT_LE(worst, c.tolerance);
}

// Tolerances follow how much conversion is involved: grey has no chroma and gets 2,
// full-resolution chroma gets 4, and subsampled chroma gets 10.
INSTANTIATE_TEST_SUITE_P(
    Formats, LossyDecodeTest,
    testing::Values(
        LossyCase{"Jpeg444", "testsrc2=size=64x48:rate=1", ".jpg", {"-pix_fmt", "yuvj444p", "-q:v", "2"}, 4},
        LossyCase{"JpegGray", "testsrc2=size=64x48:rate=1", ".jpg", {"-pix_fmt", "gray", "-q:v", "2"}, 2},
        // Smooth content: the two decoders upsample 4:2:0 chroma differently,
        // which only shows at sharp colour edges.
        LossyCase{"WebPLossy", "testsrc2=size=64x48:rate=1,boxblur=8", ".webp",
                  {"-c:v", "libwebp", "-quality", "90"}, 10}),
    [](const auto& info) { return info.param.name; });

// The first quantisation table's DC entry and the start-of-frame markers,
// read by hand from the JPEG stream.
struct JpegLayout {
  // -1 means no table seen yet, which also makes Inspect keep the first table and ignore later
  // ones.
  int dc_quant = -1;
  bool baseline = false;
  bool progressive = false;
};

// Walks the marker segments from just after the two-byte start-of-image marker. Each segment is
// 0xff, a marker byte and a big-endian length. The length counts its own two bytes but not the
// marker, so the next segment starts 2 + len further on: a length of 67 moves i by 69.
JpegLayout Inspect(std::string_view jpg) {
  JpegLayout out;
  size_t i = 2;
  while (i + 4 <= jpg.size() && static_cast<uint8_t>(jpg[i]) == 0xff) {
    uint8_t marker = static_cast<uint8_t>(jpg[i + 1]);
    size_t len = static_cast<uint8_t>(jpg[i + 2]) << 8 | static_cast<uint8_t>(jpg[i + 3]);
    // In a quantisation table segment the byte at i + 4 holds the precision and table number, so
    // the first entry follows at i + 5. Entries are in zigzag order, which puts DC first.
    if (marker == 0xdb && out.dc_quant < 0) out.dc_quant = static_cast<uint8_t>(jpg[i + 5]);
    if (marker == 0xc0) out.baseline = true;
    if (marker == 0xc2) out.progressive = true;
    // Entropy-coded data follows the start-of-scan segment and has no length fields, so the walk
    // must end here.
    if (marker == 0xda) break;
    i += 2 + len;
  }
  return out;
}

struct QualityCase {
  int quality;
  int dc_quant;  // IJG scaling of the standard luminance table's 16
};

class JpegQualityTest : public testing::TestWithParam<QualityCase> {};

TEST_P(JpegQualityTest, WritesBaselineWithScaledTables) {
  // The picture content does not matter, since the tables depend on the quality alone.
  auto jpg = EncodeJPEG(Solid(16, 16, kWhite), {.quality = GetParam().quality});
  ASSERT_TRUE(jpg) << jpg.error().message();
  JpegLayout layout = Inspect(*jpg);
  EXPECT_TRUE(layout.baseline);
  EXPECT_FALSE(layout.progressive);
  EXPECT_EQ(layout.dc_quant, GetParam().dc_quant);
}

// scale = 5000 / q below 50, 200 - 2q from 50; entry = (16 * scale + 50) / 100.
INSTANTIATE_TEST_SUITE_P(Qualities, JpegQualityTest,
                         testing::Values(QualityCase{85, 5}, QualityCase{75, 8},
                                         QualityCase{50, 16}, QualityCase{100, 1},
                                         QualityCase{10, 80}));

struct SubsamplingCase {
  const char* name;
  Subsampling subsampling;
  // The name ffprobe gives the layout; the yuvj forms are full-range YCbCr, as JPEG stores it.
  const char* pix_fmt;
};

class JpegSubsamplingTest : public testing::TestWithParam<SubsamplingCase> {};

// Writes the encoder's output to disk and lets ffprobe name the chroma layout, so the mapping from
// Subsampling to the library's constants is checked from outside.
TEST_P(JpegSubsamplingTest, FFprobeSeesTheLayout) {
  testsupport::TempDir dir;
  auto jpg = EncodeJPEG(Solid(32, 16, Rgba{10, 200, 30, 255}),
                        {.quality = 85, .subsampling = GetParam().subsampling});
  ASSERT_TRUE(jpg);
  std::string path = dir.Join("out.jpg");
  ASSERT_TRUE(WriteFile(path, *jpg));
  auto probe = FFprobe(path, "stream=codec_name,pix_fmt,width,height");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["codec_name"], "mjpeg");
  EXPECT_EQ((*probe)["pix_fmt"], GetParam().pix_fmt);
  EXPECT_EQ((*probe)["width"], "32");
  EXPECT_EQ((*probe)["height"], "16");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, JpegSubsamplingTest,
    testing::Values(SubsamplingCase{"Default420", Subsampling::k420, "yuvj420p"},
                    SubsamplingCase{"Full444", Subsampling::k444, "yuvj444p"},
                    SubsamplingCase{"Half422", Subsampling::k422, "yuvj422p"},
                    SubsamplingCase{"Gray", Subsampling::kGray, "gray"}),
    [](const auto& info) { return info.param.name; });

// The encoder stores the premultiplied colour as it stands and does not blend over a background.
// Black at alpha 160 must stay near 0; blending over white would have given about 95.
TEST(JpegEncodeTest, DropsAlphaKeepingPremultipliedColour) {
  testsupport::TempDir dir;
  // Left half the label box colour (black at alpha 160), right half white.
  Image img(16, 16);
  for (int y = 0; y < 16; ++y) {
    // The edge at x = 8 falls on an 8x8 block boundary, and with 4:4:4 chroma each block is one
    // flat colour. The tight bounds below therefore hold without ringing from the edge.
    for (int x = 0; x < 16; ++x) img.Set(x, y, x < 8 ? Rgba{0, 0, 0, 160} : kWhite);
  }
  auto jpg = EncodeJPEG(img, {.quality = 95, .subsampling = Subsampling::k444});
  ASSERT_TRUE(jpg);
  std::string path = dir.Join("a.jpg");
  ASSERT_TRUE(WriteFile(path, *jpg));
  auto ref = testsupport::DecodeWithFFmpeg(path, "rgb24");
  ASSERT_TRUE(ref) << ref.error().message();
  // The reference is packed rgb24, 16 pixels per row and 3 bytes per pixel.
  auto px = [&](int x, int y, int c) { return int{static_cast<uint8_t>((*ref)[(y * 16 + x) * 3 + c])}; };
  for (int c = 0; c < 3; ++c) {
    EXPECT_LE(px(2, 8, c), 3);
    EXPECT_GE(px(13, 8, c), 252);
  }
}

TEST(JpegEncodeTest, EmptyImageFails) { EXPECT_FALSE(EncodeJPEG(Image())); }

// A fully opaque picture must be stored without an alpha channel, and its pixels must survive
// exactly. Because alpha is 255 throughout, the image's premultiplied bytes equal the straight
// RGBA that ffmpeg returns and can be compared whole.
TEST(PngEncodeTest, OpaqueImageIsRgbAndExact) {
  testsupport::TempDir dir;
  Image img(3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) img.Set(x, y, Rgba{static_cast<uint8_t>(x * 100), static_cast<uint8_t>(y * 200), 7, 255});
  }
  auto png = EncodePNG(img);
  ASSERT_TRUE(png);
  std::string path = dir.Join("o.png");
  ASSERT_TRUE(WriteFile(path, *png));
  auto probe = FFprobe(path, "stream=pix_fmt");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["pix_fmt"], "rgb24");
  auto ref = testsupport::DecodeWithFFmpeg(path, "rgba");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, std::string(reinterpret_cast<const char*>(img.pixels().data()), img.pixels().size()));
}

// PNG holds straight alpha, so the encoder has to divide alpha out: 128 at alpha 128 is stored as
// 255. Decoding multiplies it back to 128, which the last check confirms.
TEST(PngEncodeTest, TranslucentImageStoresStraightAlpha) {
  testsupport::TempDir dir;
  Image img(2, 1);
  img.Set(0, 0, Rgba{128, 0, 0, 128});
  img.Set(1, 0, Rgba{0, 0, 0, 0});
  auto png = EncodePNG(img);
  ASSERT_TRUE(png);
  std::string path = dir.Join("t.png");
  ASSERT_TRUE(WriteFile(path, *png));
  auto ref = testsupport::DecodeWithFFmpeg(path, "rgba");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, Bytes({255, 0, 0, 128, 0, 0, 0, 0}));
  auto back = DecodePNG(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->At(0, 0), (Rgba{128, 0, 0, 128}));
}

struct SniffCase {
  const char* name;
  std::string data;
  Format want;
};

class SniffTest : public testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, ReadsTheSignature) { EXPECT_EQ(Sniff(GetParam().data), GetParam().want); }

// The s suffix keeps embedded zero bytes, which a plain literal converted to std::string would end
// at. Wave shares the RIFF prefix with WebP and differs only from byte 8, and ShortRiff ends
// before that field.
INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffTest,
    testing::Values(SniffCase{"Jpeg", "\xff\xd8\xff\xe0rest"s, Format::kJPEG},
                    SniffCase{"Png", "\x89PNG\r\n\x1a\n\0\0"s, Format::kPNG},
                    SniffCase{"WebP", "RIFF\x10\0\0\0WEBPVP8 "s, Format::kWebP},
                    SniffCase{"Wave", "RIFF\x10\0\0\0WAVEfmt "s, Format::kUnknown},
                    SniffCase{"Gif", "GIF89a\x01\0\x01\0"s, Format::kUnknown},
                    SniffCase{"Empty", "", Format::kUnknown},
                    SniffCase{"ShortRiff", "RIFF", Format::kUnknown}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, UnknownContentIsErrFormat) {
  auto r = Decode("GIF89a\x01\0\x01\0\x80\0\0"s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrFormat));
}

// Covers input that has a valid signature but ends too early; each decoder must report an error
// even without strict.
TEST(DecodeTest, TruncatedFilesFail) {
  auto png = EncodePNG(Solid(40, 40, Rgba{1, 2, 3, 255}));
  ASSERT_TRUE(png);
  // 8 bytes are the signature alone and 30 end inside the header chunk's checksum. The closing
  // IEND chunk takes 12 bytes, so dropping 13 also cuts the last byte of the chunk before it.
  for (size_t cut : {size_t{8}, size_t{30}, png->size() / 2, png->size() - 13}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(Decode(std::string_view(*png).substr(0, cut)));
  }
  auto jpg = EncodeJPEG(Solid(40, 40, Rgba{1, 2, 3, 255}));
  ASSERT_TRUE(jpg);
  // 20 bytes end before the frame header, so no dimensions are known and even the lenient decoder
  // has nothing to fill in.
  EXPECT_FALSE(Decode(std::string_view(*jpg).substr(0, 20)));
  // Sniffs as WebP, but its VP8 chunk has length zero and holds no picture.
  EXPECT_FALSE(Decode("RIFF\x10\0\0\0WEBPVP8 \0\0\0\0"s));
}


// The CRC-32 that PNG uses, one bit at a time with the reflected polynomial. The register starts
// as all ones and is inverted at the end. The digits 123456789 give 0xcbf43926.
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (char ch : bytes) {
    crc ^= static_cast<uint8_t>(ch);
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian, as PNG stores its integers: 100000 becomes 00 01 86 a0.
std::string Be32(uint32_t v) {
  return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff),
                static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
}

// The length counts the body alone, while the checksum covers type and body. Both must be right,
// or libpng would reject the chunk before the declared size is looked at.
std::string PngChunk(std::string_view type, std::string_view body) {
  std::string typed = std::string(type) + std::string(body);
  return Be32(static_cast<uint32_t>(body.size())) + typed + Be32(Crc32(typed));
}

// A signature, an IHDR declaring width x height (8-bit RGBA) and the start of
// an IDAT: all a decoder reads before it needs pixel memory.
std::string PngDeclaring(uint32_t width, uint32_t height) {
  // Two 4-byte sides and five single bytes make the 13-byte IHDR body: bit depth 8, colour type 6
  // for RGBA, then default compression, filter and no interlacing.
  std::string ihdr = Be32(width) + Be32(height) + Bytes({8, 6, 0, 0, 0});
  return "\x89PNG\r\n\x1a\n"s + PngChunk("IHDR", ihdr) + PngChunk("IDAT", "\x78\x9c"s);
}

TEST(DecodeTest, DeclaredSizeOverTheLimitIsRefusedBeforeDecoding) {
  // 10^10 pixels would be 40 GB of RGBA.
  auto r = Decode(PngDeclaring(100000, 100000), {.max_pixels = 64'000'000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooLarge)) << r.error().message();
  // Matches the whole text, which fixes the order of the sides and the limit in the message.
  EXPECT_EQ(r.error().message(), "image: 图像过大: 100000x100000 超过 64000000 像素");
}

// A zero side must fail even without a pixel limit. Empty input never reaches a decoder: it
// matches no signature and so gives ErrFormat.
TEST(DecodeTest, ZeroSizeIsRefused) {
  EXPECT_FALSE(Decode(PngDeclaring(0, 0)));
  EXPECT_FALSE(Decode(PngDeclaring(0, 10)));
  auto empty = Decode("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrFormat));
}

struct LimitCase {
  const char* name;
  const char* ext;
  std::vector<std::string> args;
};

// The picture is 41x23, or 943 pixels. A limit of 943 must pass and 942 must fail. Neither side is
// a multiple of 8, so counting padded blocks instead of declared pixels would break the first
// check.
class DecodeLimitTest : public testing::TestWithParam<LimitCase> {};

// The limit is inclusive and applies to every format alike.
TEST_P(DecodeLimitTest, LimitIsOnTheDeclaredPixelCount) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1,scale=41:23",
                                   "-frames:v", "1"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  auto file = testsupport::FFmpegFixture(GetParam().ext, args);
  ASSERT_TRUE(file) << file.error().message();
  auto data = ReadFile(*file);
  ASSERT_TRUE(data);
  auto fits = Decode(*data, {.max_pixels = 41 * 23});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->width(), 41);
  auto over = Decode(*data, {.max_pixels = 41 * 23 - 1});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrTooLarge)) << over.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeLimitTest,
    testing::Values(LimitCase{"Jpeg", ".jpg", {"-q:v", "3"}},
                    LimitCase{"Png", ".png", {}},
                    LimitCase{"WebP", ".webp", {"-c:v", "libwebp"}}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, StrictRefusesACutJpegThatLenientFillsGrey) {
  auto file = testsupport::FFmpegFixture(
      ".jpg", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "1", "-q:v", "2"});
  ASSERT_TRUE(file) << file.error().message();
  auto jpg = ReadFile(*file);
  ASSERT_TRUE(jpg);
  // Two thirds of the file keeps the headers and part of the scan, so the dimensions are known but
  // the lower rows are missing.
  std::string_view cut = std::string_view(*jpg).substr(0, jpg->size() * 2 / 3);
  auto lenient = Decode(cut);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(lenient->height(), 240);
  EXPECT_FALSE(Decode(cut, {.strict = true}));
  // The uncut file must pass, which shows that strict rejects the damage and not the picture
  // itself.
  EXPECT_TRUE(Decode(*jpg, {.strict = true}));
}

}  // namespace
}  // namespace tavik::image
