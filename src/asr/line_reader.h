// Lines of a program's captured output, read as a line reader with a bounded
// buffer reads them, so that one runaway line ends the reading instead of
// being taken apart.
//
//   internal::LineReader lines(text, 64 * 1024);
//   while (std::optional<std::string_view> line = lines.Next()) ...
//   if (lines.too_long()) ...
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tavik::asr {

// A line that does not fit the reader's buffer.
inline const Error ErrLineTooLong = Error::Sentinel("bufio.Scanner: token too long");

namespace internal {

// Splits at line feeds and drops one carriage return before each (also on a
// last line without a line feed); a text ending in a line feed has no empty
// last line. A line of `max_line` bytes or more, its line feed not counted
// and its carriage return counted, ends the reading: Next returns nothing
// from then on and too_long() is true. Borrows `text`.
class LineReader {
 public:
  LineReader(std::string_view text, size_t max_line) : rest_(text), max_line_(max_line) {}

  std::optional<std::string_view> Next();
  bool too_long() const { return too_long_; }

 private:
  std::string_view rest_;
  size_t max_line_;
  bool too_long_ = false;
};

}  // namespace internal
}  // namespace tavik::asr
