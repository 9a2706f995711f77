/*
 * Checks the icon steps by their results: pixels of the rendered PNG, the text of the SVG, the
 * files in the icon set and the exact arguments given to the tools. The drawing tests use the real
 * `rsvg-convert`, while failures and `iconutil` are played by small shell scripts registered with
 * StandIns, which also records the calls. Directory listings after each run show that temporary
 * files are gone on success and on failure.
 */
#include "app/package/app_icon.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/package/testing/stand_ins.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "platform/image/codec.h"
#include "tests/support/process_state.h"
#include "tests/support/programs.h"

namespace tavik::package {
namespace {

using fakes::Call;
using fakes::StandIns;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Sorted because directory iteration has no fixed order. A folder that can't be read gives an
// empty list, so IsEmpty also holds for a missing folder.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses EXPECT and not ASSERT, since ASSERT can only be used in functions returning void. On
// failure the empty image makes the size checks of the caller fail as well.
image::Image DecodeFile(const std::string& path) {
  auto bytes = ReadFile(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto img = image::DecodePNG(*bytes);
  EXPECT_TRUE(img) << path;
  return img ? *img : image::Image();
}

// Colours within a small distance of what the drawing asks for, after
// anti-aliasing and PNG's un-premultiplying.
void ExpectColour(const image::Image& img, int x, int y, image::Rgba want) {
  image::Rgba got = img.At(x, y);
  // Puts the coordinates into each failure message, as one test calls this for several pixels.
  SCOPED_TRACE(testing::Message() << "at " << x << "," << y);
  EXPECT_NEAR(got.r, want.r, 2);
  EXPECT_NEAR(got.g, want.g, 2);
  EXPECT_NEAR(got.b, want.b, 2);
  EXPECT_NEAR(got.a, want.a, 2);
}

TEST(AppIconTest, RenderedIconFollowsTheDrawing) {
  ASSERT_TRUE(testsupport::RequireProgram("rsvg-convert"));
  testsupport::TempDir dir;
  auto rendered = renderAppIconPNG(dir.Join("icon.png"));
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_TRUE(*rendered);
  image::Image img = DecodeFile(dir.Join("icon.png"));
  ASSERT_EQ(img.width(), 1024);
  ASSERT_EQ(img.height(), 1024);
  // Outside the rounded corner.
  ExpectColour(img, 0, 0, {0, 0, 0, 0});
  // One drawing unit is 32 pixels here (1024 / 32), so the corner radius of 7.2 units is about 230
  // pixels and both extreme corners lie outside the square.
  ExpectColour(img, 1023, 1023, {0, 0, 0, 0});
  // The square near its top edge, above the mark (which starts 4.8 of 32
  // units down).
  ExpectColour(img, 512, 20, {0x11, 0x11, 0x13, 255});
  // Pixel 20 is 0.6 units from the edge, well short of the mark, which starts at 4.8 x 32, about
  // 154 pixels.
  ExpectColour(img, 20, 512, {0x11, 0x11, 0x13, 255});
  // Inside the mark's box: the head below the play triangle.
  ExpectColour(img, 512, 760, {0xd7, 0xd7, 0xd9, 255});
  // Only the PNG may remain; the ".svg" written beside it as converter input has to be gone.
  EXPECT_THAT(Listing(dir.path()), ElementsAre("icon.png"));
}

TEST(AppIconTest, WithoutTheConverterTheBuiltInImageIsWritten) {
  StandIns tools;
  // Hides an installed converter, so that the lookup fails and the built-in branch is taken on any
  // machine.
  tools.HideSystemPrograms();
  testsupport::TempDir dir;
  auto rendered = renderAppIconPNG(dir.Join("icon.png"));
  ASSERT_TRUE(rendered);
  EXPECT_TRUE(*rendered);
  // The built-in image is copied byte for byte, without decoding or scaling, which is why its size
  // stays 512 and not 1024.
  EXPECT_EQ(*ReadFile(dir.Join("icon.png")), brand::AppIconPNG());
  image::Image img = DecodeFile(dir.Join("icon.png"));
  EXPECT_EQ(img.width(), 512);
  EXPECT_EQ(img.height(), 512);

  // A folder that does not exist: not rendered, no error.
  auto missing = renderAppIconPNG(dir.Join("no/icon.png"));
  ASSERT_TRUE(missing);
  // On this branch a failed write is folded into false, unlike the converter branch tested next.
  EXPECT_FALSE(*missing);
  EXPECT_THAT(Listing(dir.path()), ElementsAre("icon.png"));
}

TEST(AppIconTest, MissingFolderWithTheConverterIsTheWriteError) {
  ASSERT_TRUE(testsupport::RequireProgram("rsvg-convert"));
  testsupport::TempDir dir;
  auto r = renderAppIconPNG(dir.Join("no/icon.png"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
  // The error names the ".svg", as that file is written before the converter starts and is the
  // first to hit the missing folder.
  EXPECT_THAT(r.error().message(), HasSubstr(dir.Join("no/icon.png.svg")));

  // A failing converter: its message, and the ".svg" still goes.
  StandIns tools;
  // This script replaces the real converter from here on; the first half of the test needed the
  // real one. It complains on stderr and exits with 4, and both facts must appear in the message.
  tools.Add("rsvg-convert", "echo 'cannot render' >&2; exit 4");
  r = renderAppIconPNG(dir.Join("icon.png"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rsvg-convert 渲染图标: exit status 4: cannot render\n");
  EXPECT_THAT(Listing(dir.path()), IsEmpty());
  std::vector<Call> calls = tools.CallsOf("rsvg-convert");
  ASSERT_EQ(calls.size(), 1u);
  // The whole argument list is compared, so a change to the size, the order or the path of the
  // input file shows up here.
  EXPECT_EQ(calls[0], (Call{"rsvg-convert", "-w", "1024", "-h", "1024", dir.Join("icon.png.svg"), "-o",
                            dir.Join("icon.png")}));
}

TEST(AppIconTest, DrawingAroundTheMark) {
  auto svg = appIconSVG();
  ASSERT_TRUE(svg);
  EXPECT_THAT(*svg, testing::StartsWith(
                        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
                        "<rect width=\"32\" height=\"32\" rx=\"7.2\" fill=\"#111113\"/>"
                        "<g transform=\"translate(4.8 4.8) scale(1.244)\"><path "));
  EXPECT_THAT(*svg, testing::EndsWith("fill=\"#d7d7d9\"/></g></svg>"));
  EXPECT_THAT(*svg, testing::Not(HasSubstr("currentColor")));
  // The scale of 1.244 in the frame fits a mark drawn in an 18-unit box. A new mark with another
  // viewBox would need a new scale and offset.
  EXPECT_THAT(brand::MarkSVG(), HasSubstr("viewBox=\"0 0 18 18\""));
  EXPECT_THAT(brand::MarkSVG(), HasSubstr("fill-rule=\"evenodd\""));

  // One case for each way to be malformed: no '>' at all, neither '>' nor a closing tag, and a
  // closing tag that stands before the first '>' has ended.
  for (std::string_view bad : {"<svg", "no tag at all", "</svg><svg>"}) {
    auto r = internal::AppIconSVGFrom(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "品牌 SVG 格式异常");
  }
  // A minimal mark shows the whole result: the outer tag with its attribute is dropped, the colour
  // replaced and the frame closed.
  EXPECT_EQ(*internal::AppIconSVGFrom("<svg a=\"1\"><p fill=\"currentColor\"/></svg>"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
            "<rect width=\"32\" height=\"32\" rx=\"7.2\" fill=\"#111113\"/>"
            "<g transform=\"translate(4.8 4.8) scale(1.244)\"><p fill=\"#d7d7d9\"/></g></svg>");
}

// A 300x100 picture: red on the left half, blue on the right.
std::string TwoHalves() {
  // The 3:1 shape matters: a scaler that kept the aspect ratio would fail the checks on a square
  // output.
  image::Image img(300, 100);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 300; ++x) img.Set(x, y, x < 150 ? image::Rgba{255, 0, 0, 255} : image::Rgba{0, 0, 255, 255});
  return *image::EncodePNG(img);
}

TEST(ScalePNGTest, EverySizeStretchedToTheSquare) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("src.png"), TwoHalves()));
  for (int size : {16, 32, 64, 128, 256, 512, 1024}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(scalePNG(dir.Join("src.png"), dir.Join("out.png"), size));
    image::Image img = DecodeFile(dir.Join("out.png"));
    ASSERT_EQ(img.width(), size);
    ASSERT_EQ(img.height(), size);
    // Samples at a quarter and three quarters of the width keep away from the blended seam in the
    // middle. At size 16 these are x = 4 and x = 12, with the seam at 8.
    ExpectColour(img, size / 4, size / 2, {255, 0, 0, 255});
    ExpectColour(img, size * 3 / 4, size / 2, {0, 0, 255, 255});
  }
  ASSERT_TRUE(WriteFile(dir.Join("not.png"), "GIF89a not a png"));
  auto r = scalePNG(dir.Join("not.png"), dir.Join("out.png"), 16);
  ASSERT_FALSE(r);
  // Decoding errors get a prefix, whereas the read error checked below passes through unchanged.
  EXPECT_THAT(r.error().message(), testing::StartsWith("解码图标 PNG: "));
  auto missing = scalePNG(dir.Join("none.png"), dir.Join("out.png"), 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.Join("none.png") + ": no such file or directory");
}

TEST(BuildICNSTest, IconSetOfTenFilesForIconutil) {
  testsupport::TempDir dir;
  StandIns tools;
  ASSERT_TRUE(MakeDirs(dir.Join("tmp")));
  // Sends the temporary folder into a directory of the test's own, so that anything left behind
  // can be listed.
  testsupport::ScopedEnv tmp("TMPDIR", dir.Join("tmp"));
  ASSERT_TRUE(WriteFile(dir.Join("src.png"), TwoHalves()));

  auto none = buildICNS(dir.Join("src.png"), dir.Join("tavik.icns"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Nothing was created, because the tool is looked up before the temporary folder is made.
  EXPECT_THAT(Listing(dir.Join("tmp")), IsEmpty());

  // The script copies the set aside, since buildICNS deletes its folder before returning. "$3" is
  // the folder and "$5" the output, matching indexes 3 and 5 of the recorded call, where index 0
  // is the program name.
  tools.Add("iconutil", "cp -r \"$3\" \"$STATE/set\" && printf icns > \"$5\"");
  auto made = buildICNS(dir.Join("src.png"), dir.Join("tavik.icns"));
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(*made);
  EXPECT_EQ(*ReadFile(dir.Join("tavik.icns")), "icns");
  std::vector<Call> calls = tools.CallsOf("iconutil");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 6u);
  EXPECT_EQ(calls[0][1], "-c");
  EXPECT_EQ(calls[0][2], "icns");
  EXPECT_THAT(calls[0][3], testing::MatchesRegex(dir.Join("tmp") + "/tavik-.+\\.iconset"));
  EXPECT_EQ(calls[0][4], "-o");
  EXPECT_EQ(calls[0][5], dir.Join("tavik.icns"));
  // The set folder is gone again.
  EXPECT_THAT(Listing(dir.Join("tmp")), IsEmpty());

  const std::string set = path::Join(tools.state(), "set");
  struct File {
    std::string name;
    int pixels;
  };
  // Written in the byte order that Listing sorts by, so the names compare directly: "128" comes
  // before "16", and '.' before '@'.
  const File want[] = {{"icon_128x128.png", 128},   {"icon_128x128@2x.png", 256}, {"icon_16x16.png", 16},
                       {"icon_16x16@2x.png", 32},   {"icon_256x256.png", 256},    {"icon_256x256@2x.png", 512},
                       {"icon_32x32.png", 32},      {"icon_32x32@2x.png", 64},    {"icon_512x512.png", 512},
                       {"icon_512x512@2x.png", 1024}};
  std::vector<std::string> names;
  for (const File& f : want) names.push_back(f.name);
  EXPECT_EQ(Listing(set), names);
  for (const File& f : want) {
    image::Image img = DecodeFile(path::Join(set, f.name));
    EXPECT_EQ(img.width(), f.pixels) << f.name;
    EXPECT_EQ(img.height(), f.pixels) << f.name;
  }

  // Replaces the working script to show that the set folder is also removed when the tool fails.
  tools.Add("iconutil", "echo 'bad set' >&2; exit 1");
  auto failed = buildICNS(dir.Join("src.png"), dir.Join("x.icns"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "iconutil 合成 icns: exit status 1: bad set\n");
  EXPECT_THAT(Listing(dir.Join("tmp")), IsEmpty());
}

}  // namespace
}  // namespace tavik::package
