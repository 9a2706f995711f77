// Bounds for tests that wait on a condition. A bound is how long a slow
// machine may take, never a measure: the test goes on as soon as the
// condition holds. The sanitiser builds run several times slower, and a
// machine busy with other work slower again, so every bound is multiplied
// by one factor: 3 under AddressSanitizer, 5 under ThreadSanitizer, 1
// otherwise, or TAVIK_TEST_TIME_FACTOR (at least 1) when set.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return svc.requests().size() == 2; }, 30s));
//   process::Run(cmd, Context().WithTimeout(testsupport::Limit(2min)));
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tavik::testsupport {

inline double TimeFactor() {
  static const double factor = [] {
    if (const char* v = std::getenv("TAVIK_TEST_TIME_FACTOR")) {
      const double d = std::strtod(v, nullptr);
      if (d >= 1) return d;
    }
#if defined(__SANITIZE_THREAD__)
    return 5.0;
#elif defined(__SANITIZE_ADDRESS__)
    return 3.0;
#else
    return 1.0;
#endif
  }();
  return factor;
}

// `d` times the factor.
template <class Rep, class Period>
std::chrono::milliseconds Limit(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(d) * TimeFactor());
}

// Polls `done` every `every` until it holds (true) or Limit(limit) passed
// (false, after a last try).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + Limit(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace tavik::testsupport
