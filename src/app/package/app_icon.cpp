/*
 * Builds the icon files for packaging by writing SVG text, handing it to external tools and
 * resampling the PNG that results. The brand mark is wrapped in a fixed frame and turned into one
 * large PNG, and buildICNS then resamples that PNG into an icon set for `iconutil`. A missing tool
 * is reported as a plain false, while a tool that runs and fails becomes an error carrying its
 * output. Files that serve only as tool input are put under a RemoveOnExit guard, so early returns
 * clean up too.
 */
#include "app/package/app_icon.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/package/apple_tools.h"
#include "app/package/step_helpers.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "brand/brand.h"
#include "platform/image/codec.h"
#include "platform/image/resample.h"
#include "platform/process/process.h"

namespace tavik::package {
namespace {

// The group is left open here and closed by AppIconSVGFrom. The numbers centre the mark: its own
// box is 18 units wide, 18 x 1.244 is about 22.4, and 4.8 + 22.4 + 4.8 fills the 32.
constexpr std::string_view kIconOpen =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">"
    "<rect width=\"32\" height=\"32\" rx=\"7.2\" fill=\"#111113\"/>"
    "<g transform=\"translate(4.8 4.8) scale(1.244)\">";

// A new folder "<prefix><random><suffix>" in the system's temporary directory.
Result<std::string> MakeTempDir(std::string_view prefix, std::string_view suffix) {
  const std::string base = SystemTempDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string dir = path::Join(base, std::string(prefix) + RandomHex(5) + std::string(suffix));
    // mkdir both tests and creates, so a name taken by another process shows up as EEXIST and only
    // costs another attempt. Other errors would repeat with any name and end the loop at once.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Fail(Error::FromErrno("mkdir", dir, errno));
  }
  return Fail(Errorf("mkdir %s: too many attempts", base));
}

}  // namespace

namespace internal {

// Keeps what lies between the first '>' and the last "</svg>", dropping the mark's own svg element
// so that the outer one sets size and viewBox. For `<svg a="1"><p/></svg>` open_end is 10 and
// close is 15, which leaves the 4 characters `<p/>`.
Result<std::string> AppIconSVGFrom(std::string_view mark) {
  size_t open_end = mark.find('>');
  size_t close = mark.rfind("</svg>");
  if (open_end == std::string_view::npos || close == std::string_view::npos || close < open_end) {
    return Fail("品牌 SVG 格式异常");
  }
  std::string inner = strings::ReplaceAll(mark.substr(open_end + 1, close - open_end - 1), "currentColor", "#d7d7d9");
  return std::string(kIconOpen) + inner + "</g></svg>";
}

}  // namespace internal

Result<std::string> appIconSVG() { return internal::AppIconSVGFrom(brand::MarkSVG()); }

Result<bool> renderAppIconPNG(const std::string& output) {
  if (!apple::Found("rsvg-convert")) {
    std::string_view builtin = brand::AppIconPNG();
    if (builtin.empty()) return false;
    // A failed write of the built-in image comes back as false, not as an error, so the caller
    // can't tell it from having no image.
    return WriteFile(output, builtin, 0644).has_value();
  }
  auto svg = appIconSVG();
  if (!svg) return Fail(svg.error());
  const std::string svg_path = output + ".svg";
  if (auto w = WriteFile(svg_path, *svg, 0644); !w) return Fail(w.error());
  RemoveOnExit remove_svg(svg_path);
  // Output is captured combined because the tool's complaint on stderr has to end up in the
  // failure message below.
  process::Outcome out = process::Run({.program = "rsvg-convert",
                                       .args = {"-w", "1024", "-h", "1024", svg_path, "-o", output},
                                       .output = process::Output::kCombined},
                                      {});
  if (!out.ok()) return Fail(ToolFailure("rsvg-convert 渲染图标", *out.error, out.stdout_text));
  return true;
}

Result<void> scalePNG(const std::string& source, const std::string& output, int size) {
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(bytes.error());
  auto src = image::DecodePNG(*bytes);
  if (!src) return Fail(Errorf("解码图标 PNG: %w", src.error()));
  // Premultiplied pixels resampled onto nothing are the source composited
  // over a transparent square.
  image::Image scaled = image::ResizeCatmullRom(*src, size, size);
  auto png = image::EncodePNG(scaled);
  if (!png) return Fail(png.error());
  return WriteFile(output, *png, 0666);
}

Result<bool> buildICNS(const std::string& source_png, const std::string& output) {
  if (!apple::Found("iconutil")) return false;
  // `iconutil` accepts only a folder whose name ends in ".iconset", hence the suffix.
  auto dir = MakeTempDir("tavik-", ".iconset");
  if (!dir) return Fail(dir.error());
  RemoveOnExit remove_dir(*dir);
  for (int base : {16, 32, 128, 256, 512}) {
    if (auto r = scalePNG(source_png, path::Join(*dir, Sprintf("icon_%dx%d.png", base, base)), base); !r) {
      return Fail(r.error());
    }
    if (auto r = scalePNG(source_png, path::Join(*dir, Sprintf("icon_%dx%d@2x.png", base, base)), base * 2); !r) {
      return Fail(r.error());
    }
  }
  apple::ToolRun r = apple::IconutilICNS(*dir, output);
  if (!r.ok()) return Fail(ToolFailure("iconutil 合成 icns", *r.error, r.output));
  return true;
}

}  // namespace tavik::package
