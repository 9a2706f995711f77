// Frame files and grid composition. Private to media; exposed for its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/image/image.h"

namespace tavik::media::internal {

// The files of `dir` whose names begin "frame_" and end ".jpg" (exactly,
// case-sensitive), directories excepted, joined with `dir`, sorted as texts.
[[nodiscard]] Result<std::vector<std::string>> ListFrames(const std::string& dir);

// Removes `dir` with its contents and creates it again (0755).
[[nodiscard]] Result<void> EmptyDir(const std::string& dir);

// The grid image of frames[first .. first + count): the first frame's size
// is the cell size, cells fill cols x rows row by row, frame i of the whole
// list is labelled with the time i * interval.
// REQUIRES: 0 < count <= cols * rows, first + count <= frames.size().
[[nodiscard]] Result<image::Image> ComposeGrid(const std::vector<std::string>& frames,
                                               size_t first, size_t count, int cols, int rows,
                                               double interval);

// Whole seconds of `seconds`, cut towards zero, as "%02d:%02d:%02d"; hours
// are not wrapped.
std::string FormatTS(double seconds);

// The label of the cell at (x, y) of size w x h: a black box at alpha 160
// reaching the cell's bottom row and ending 3 pixels left of its right edge,
// with `text` in white 3 pixels inside it. Every write stays inside both the
// image and the cell, however small the cell is.
void DrawTimestamp(image::Image& img, int x, int y, int w, int h, std::string_view text);

}  // namespace tavik::media::internal
