// The ?seconds= rules of the profiling pages, as Go's net/http/pprof reads
// them, kept within a day so deadlines never overflow.
#pragma once

#include <chrono>
#include <string_view>

namespace tavik::obs::internal {

// A positive decimal integer (optional "+"), else 30.
std::chrono::seconds ProfileSeconds(std::string_view text);
// A positive number as Go's ParseFloat reads it ("1.5", "2e-1", "inf"),
// else 1; out of range counts as not a number.
std::chrono::nanoseconds TraceSeconds(std::string_view text);

}  // namespace tavik::obs::internal
