// Number texts of settings and clock times. Not for other components.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavik::config::internal {

// A decimal integer with an optional sign and nothing else: "+8", "-3",
// "007". Nothing for blanks, other characters or a value outside int64.
[[nodiscard]] std::optional<int64_t> ParseInteger(std::string_view s);

// A floating-point number in decimal notation: optional sign, digits with an
// optional fraction (".5" and "5." too), optional exponent. Nothing for
// blanks, hexadecimal forms, infinities, not-a-number and values too large
// for a double (a NaN or infinite threshold would slip past every range
// check); a value too small for one reads as zero.
[[nodiscard]] std::optional<double> ParseNumber(std::string_view s);

}  // namespace tavik::config::internal
