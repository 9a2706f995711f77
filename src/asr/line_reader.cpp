/*
 * Takes lines one at a time off the front of a borrowed view, measuring each before its carriage
 * return is dropped.
 */
#include "asr/line_reader.h"

namespace tavik::asr::internal {

std::optional<std::string_view> LineReader::Next() {
  if (too_long_ || rest_.empty()) return std::nullopt;
  size_t lf = rest_.find('\n');
  std::string_view line = rest_.substr(0, lf);
  if (line.size() >= max_line_) {
    too_long_ = true;
    return std::nullopt;
  }
  // Without a line feed the whole rest is consumed, so the next call ends the reading.
  rest_.remove_prefix(lf == std::string_view::npos ? rest_.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace tavik::asr::internal
