// Series keys: the rendered label text of a series.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavik::obs::internal {

// `{a="1",b="2"}` from the flat list b, 2, a, 1: pairs sorted by key (bytes,
// stable for equal keys), values repaired to UTF-8 and escaped; "" when
// fewer than two texts. Replaces the contents of `out`.
void renderLabels(std::string& out, std::span<const std::string_view> labels);
// Backslash, double quote and newline escaped; nothing else changed.
void escapeLabel(std::string& out, std::string_view value);
// `key` with le="<le>" added as the last label.
std::string withLE(std::string_view key, std::string_view le);

}  // namespace tavik::obs::internal
