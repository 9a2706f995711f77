// What the stand-alone benchmark programs share: ending on a failed step,
// scratch space, and the median of timed runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/temp_dir.h"

namespace tavik::benchsupport {

// A step the measurement cannot go on without failed: says which and why,
// and ends the program.
[[noreturn]] inline void Die(std::string_view what, std::string_view why) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(what.size()), what.data(), int(why.size()), why.data());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, std::string_view what) {
  if (!r) Die(what, r.error().message());
  return std::move(*r);
}

inline void Must(Result<void> r, std::string_view what) {
  if (!r) Die(what, r.error().message());
}

// A fresh directory "<prefix>XXXXXX" below the system's temporary one,
// removed with its contents when the returned object goes.
inline TempDir ScratchDir(std::string_view prefix) {
  return Must(TempDir::Make(SystemTempDir(), prefix), "scratch directory");
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace tavik::benchsupport
