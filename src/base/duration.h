// Go's time.Duration text: "1h2m3.5s", "750ms", "0s"; and its parser limited
// to the units ns, us (µs, μs), ms, s, m, h (no days).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Go's Duration.Round: `d` to the nearest multiple of `m`, halfway values
// away from zero; `m` of zero or less leaves `d` as it is. Saturates instead
// of overflowing.
Duration RoundDuration(Duration d, Duration m);

// Errors read as Go's: `time: invalid duration "x"`, `time: missing unit in
// duration "1"`, `time: unknown unit "d" in duration "1d"`.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

}  // namespace tavik
