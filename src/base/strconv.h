// Number parsing with Go's strconv semantics and error texts, for values read
// from configuration and model files whose messages quote the parse error.
//
//   auto n = strconv::Atoi(" 7");   // fails: strconv.Atoi: parsing " 7": invalid syntax
//   if (!n && Is(n.error(), strconv::ErrRange)) ...
//
// Decimal only for integers; floats accept Go's decimal forms, "inf",
// "infinity" (optionally signed) and "nan", and hexadecimal mantissas with a
// 'p' exponent. Underscore digit separators are not accepted.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavik::strconv {

inline const Error ErrSyntax = Error::Sentinel("invalid syntax");
inline const Error ErrRange = Error::Sentinel("value out of range");

// Go's strconv.Atoi on a 64-bit int: an optional sign and decimal digits,
// nothing else (no surrounding white space).
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);

// Go's strconv.ParseFloat(s, 32): the nearest float. A value that rounds
// beyond the float range fails with ErrRange; one that rounds to zero is zero.
[[nodiscard]] Result<float> ParseFloat32(std::string_view s);

// Go's strconv.ParseFloat(s, 64).
[[nodiscard]] Result<double> ParseFloat64(std::string_view s);

}  // namespace tavik::strconv
