// Tolerant readers for the numbers platforms send sometimes as numbers and
// sometimes as text, the money conversions into micro-units, and the nonce
// of signed requests and OAuth states.
//
//   int64_t shows = flexInt64(row["show_cnt"]);      // 12, "12" or 12.0 alike
//   int64_t cost = yuanToMicros(row["cost"]);        // "12.34" → 12,340,000
//
// Values come from ParseReply, where numbers keep their text, so integers of
// any length stay exact. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/value.h"

namespace tavik::adsync {

// The leading base-10 integer of the trimmed text (optional sign, digits;
// the rest ignored); 0 when there is none or it is out of range.
int64_t parseInt64(std::string_view s);
// The trimmed text as a float; 0 when it is not a number.
double parseFloat64(std::string_view s);
// An exact decimal text in micro-units, the fraction cut after six digits
// (not rounded); 0 when unreadable.
int64_t parseDecimalMicros(std::string_view s);

// A number truncated towards zero (an integer text exactly), a text by
// parseInt64, true 1, anything else 0. Null pointers read as absent.
int64_t flexInt64(const json::Value* v);
inline int64_t flexInt64(const json::Value& v) { return flexInt64(&v); }
// A number as it is, a text by parseFloat64, anything else 0.
double flexFloat64(const json::Value* v);
inline double flexFloat64(const json::Value& v) { return flexFloat64(&v); }
// A text as it is; a number as its own text when it kept one, else an
// integral value in plain decimal and any other in the shortest exact
// decimal without exponent; anything else "".
std::string flexString(const json::Value* v);
inline std::string flexString(const json::Value& v) { return flexString(&v); }

// flexFloat64 × 1,000,000 and × 10,000, rounded half away from zero;
// amounts beyond the 64-bit range saturate.
int64_t yuanToMicros(const json::Value* v);
inline int64_t yuanToMicros(const json::Value& v) { return yuanToMicros(&v); }
int64_t fenToMicros(const json::Value* v);
inline int64_t fenToMicros(const json::Value& v) { return fenToMicros(&v); }

// 16 lowercase hexadecimal digits from the system's random source; the
// time in nanoseconds in hexadecimal should that fail.
std::string randomNonce();

}  // namespace tavik::adsync
