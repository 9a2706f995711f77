/*
 * Composes sampled frames into labelled grid JPEGs and works out which stretch of the video each
 * grid covers. GridsFromFrames cuts the frame list into runs of cols * rows, has ComposeGrid
 * decode and place each run, and writes the result before it starts the next, so one grid is held
 * in memory at a time. ComposeGrid stamps every cell with its time through FormatTS and
 * DrawTimestamp. GridRanges does the matching arithmetic on durations alone and touches no files.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "media/internal/frames.h"
#include "media/internal/run.h"
#include "media/media.h"
#include "platform/image/canvas.h"
#include "platform/image/codec.h"
#include "platform/image/font.h"

namespace tavik::media {

namespace {

constexpr int kGridQuality = 85;
constexpr image::Rgba kLabelBox{0, 0, 0, 160};
// Far more grids than a video gives at any sane interval (the longest probe
// result at the default 40-second spans is 250,000), and a bound on what a
// crafted duration or interval can make GridRanges allocate.
constexpr double kMaxGridRanges = 1 << 20;

Result<image::Image> DecodeFrame(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(Errorf("读取抽帧 %s: %w", path, data.error()));
  auto img = image::Decode(*data);
  if (!img) return Fail(Errorf("解码抽帧 %s: %w", path, img.error()));
  return img;
}

}  // namespace

namespace internal {

Result<image::Image> ComposeGrid(const std::vector<std::string>& frames, size_t first,
                                 size_t count, int cols, int rows, double interval) {
  auto head = DecodeFrame(frames[first]);
  if (!head) return Fail(head.error());
  const int w = head->width(), h = head->height();
  // Cells beyond count are never drawn and keep the new image's initial pixels, which show as
  // black.
  image::Image grid(cols * w, rows * h);
  image::Canvas canvas(grid);
  for (size_t i = 0; i < count; ++i) {
    // Declared outside the branch because frame may point at it until the cell is drawn. Cell 0
    // uses head directly and so is not decoded twice.
    image::Image decoded;
    const image::Image* frame = &*head;
    if (i > 0) {
      auto next = DecodeFrame(frames[first + i]);
      if (!next) return Fail(next.error());
      if (next->width() != w || next->height() != h) {
        return Fail(Errorf("帧尺寸不一致: %s", frames[first + i]));
      }
      decoded = std::move(*next);
      frame = &decoded;
    }
    // With 4 columns, i = 5 lands in column 1 of row 1, at (w, h).
    int x = static_cast<int>(i % static_cast<size_t>(cols)) * w;
    int y = static_cast<int>(i / static_cast<size_t>(cols)) * h;
    canvas.Draw(*frame, x, y);
    // Drawn after the frame, which would otherwise cover it. The index counts through the whole
    // list: frame 20 at 2 s reads 00:00:40, also as the first cell of the second grid.
    internal::DrawTimestamp(grid, x, y, w, h,
                            internal::FormatTS(static_cast<double>(first + i) * interval));
  }
  return grid;
}

}  // namespace internal

namespace {

Result<void> WriteGrid(const image::Image& grid, const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return Fail(Errorf("创建网格图 %s: %w", path, Error::FromErrno("open", path, errno)));
  auto jpg = image::EncodeJPEG(grid, {.quality = kGridQuality, .subsampling = image::Subsampling::k420});
  Result<void> result;
  if (!jpg) {
    result = Fail(Errorf("编码网格图 %s: %w", path, jpg.error()));
  } else {
    std::string_view rest = *jpg;
    // write may accept only part of the data, so the loop drops what was taken and goes on; an
    // interrupted call is simply repeated.
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Fail(Errorf("编码网格图 %s: %w", path, Error::FromErrno("write", path, errno)));
        break;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  fd.reset();  // a failure to close is not reported
  return result;
}

}  // namespace

namespace internal {

std::string FormatTS(double seconds) {
  // 3661.9 is cut to 3661 and prints as 01:01:01; 360000 prints as 100:00:00, since the width of
  // two is a minimum.
  auto t = static_cast<int64_t>(std::trunc(seconds));
  return Sprintf("%02d:%02d:%02d", t / 3600, (t % 3600) / 60, t % 60);
}

void DrawTimestamp(image::Image& img, int x, int y, int w, int h, std::string_view text) {
  const image::Font& font = image::Fixed7x13();
  const int text_w = static_cast<int>(text.size()) * font.advance;
  const int text_h = font.height;
  image::Canvas cell = image::Canvas(img).Clipped({x, y, x + w, y + h});
  // Eight characters at 7 pixels make text_w 56. In a 320x180 cell the box then covers columns 255
  // to 316 and rows 161 to 179, the right and bottom bounds being exclusive.
  cell.Fill({x + w - text_w - 9, y + h - text_h - 6, x + w - 3, y + h}, kLabelBox);
  // The y passed is the baseline, so the ascent is added to the top of the text.
  cell.DrawText(font, x + w - text_w - 6, y + h - text_h - 3 + font.ascent, text, image::kWhite);
}

}  // namespace internal

Result<std::vector<std::string>> GridsFromFrames(const std::vector<std::string>& frames,
                                                 const std::string& out_dir, int cols, int rows,
                                                 double interval) {
  if (!(interval > 0) || cols <= 0 || rows <= 0) {
    return Fail(Errorf("非法参数: interval=%v cols=%d rows=%d", interval, cols, rows));
  }
  if (frames.empty()) return Fail("抽帧未产出任何帧");
  // Emptying a relative directory such as "." would clear our working
  // directory; outputs are absolute here as everywhere in this layer.
  auto dir = internal::OutputPath(out_dir);
  if (!dir) return Fail(dir.error());
  // The frames must not lie inside this directory: they are decoded later and would be deleted
  // here.
  if (auto r = internal::EmptyDir(*dir); !r) return Fail(r.error());
  const size_t per_grid = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  std::vector<std::string> grids;
  // 21 frames at 20 per grid give runs starting at 0 and 20, the second with a count of 1.
  for (size_t first = 0, n = 1; first < frames.size(); first += per_grid, ++n) {
    size_t count = std::min(per_grid, frames.size() - first);
    auto grid = internal::ComposeGrid(frames, first, count, cols, rows, interval);
    if (!grid) return Fail(grid.error());
    std::string path = path::Join(*dir, Sprintf("grid_%03d.jpg", n));
    if (auto r = WriteGrid(*grid, path); !r) return Fail(r.error());
    grids.push_back(std::move(path));
  }
  return grids;
}

std::vector<Range> GridRanges(double duration, double interval, int cols, int rows) {
  std::vector<Range> ranges;
  // Widened before multiplying, so large int factors do not overflow.
  const int64_t cells = static_cast<int64_t>(cols) * rows;
  if (!(duration > 0) || !(interval > 0) || cells < 1) return ranges;
  if (!std::isfinite(duration) || !std::isfinite(interval)) return ranges;
  const double span = interval * static_cast<double>(cells);
  // Also what keeps the loop finite: a span this long against the duration
  // always moves the start on.
  const double count = std::ceil(duration / span);
  // interval * cells can overflow to infinity, and duration / span can too when the interval is
  // tiny. The negated comparison refuses an infinite or NaN count.
  if (!std::isfinite(span) || !(count <= kMaxGridRanges)) return ranges;
  // One spare place, because rounding in the summed starts can add a range beyond the computed
  // count.
  ranges.reserve(static_cast<size_t>(count) + 1);
  // Starts are added up step by step, not computed as k * span.
  for (double start = 0; start < duration; start += span) {
    // The last range is cut at the duration: 95 s in spans of 40 s ends with 80 to 95.
    ranges.push_back({start, std::min(start + span, duration)});
  }
  return ranges;
}

}  // namespace tavik::media
