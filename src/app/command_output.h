#pragma once

// Command output, written through and flushed at once so that a pipe or a
// terminal sees each line when it happens.

#include <cstdio>
#include <string_view>

namespace tavik::app {

inline void Out(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

inline void Out(std::string_view text) { Out(stdout, text); }

}  // namespace tavik::app
