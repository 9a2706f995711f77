// Go-verb formatting, for the many messages the system writes as Go formats.
//
//   Sprintf("读取 %s 失败: %d 次", path, n)
//   Errorf("%s: %w: %w", path, ErrFileChanged, cause)   // both causes kept
//   Quote("a\tb")                                       // "\"a\\tb\""  (Go's %q)
//
// Verbs: %s %v %d %q %x %X %f %g %e %t %w %%, with an optional width,
// precision and the flags '-', '0', '+', ' ', '#'. %w takes an Error and
// prints its message; with Errorf each %w operand becomes a wrapped cause.
// A verb that does not fit its operand prints Go's "%!d(string=x)" form; a
// missing operand prints "%!d(MISSING)". Durations print as Go's Duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tavik {

// One operand of Sprintf. Built implicitly from the usual types.
class FmtArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kError, kDuration, kNil };

  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}
  FmtArg(const char* s) : kind_(s ? Kind::kString : Kind::kNil), s_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::kBool), u_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  FmtArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  FmtArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double d) : kind_(Kind::kDouble), d_(d) {}
  FmtArg(float d) : kind_(Kind::kDouble), d_(static_cast<double>(d)) {}
  FmtArg(const Error& e) : kind_(Kind::kError), e_(&e) {}
  template <typename Rep, typename Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration),
        i_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return e_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* e_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::initializer_list<FmtArg> args);
// Like SprintfArgs; every %w operand is appended to `wrapped`.
std::string SprintfArgsCollect(std::string_view format, std::initializer_list<FmtArg> args,
                               std::vector<Error>* wrapped);

template <typename... Args>
[[nodiscard]] std::string Sprintf(std::string_view format, const Args&... args) {
  return SprintfArgs(format, {FmtArg(args)...});
}

// Go's fmt.Errorf: the message as formatted, each %w operand a cause.
template <typename... Args>
[[nodiscard]] Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> wrapped;
  std::string msg = SprintfArgsCollect(format, {FmtArg(args)...}, &wrapped);
  return Error(std::move(msg), std::move(wrapped));
}

// Go's strconv.Quote: double-quoted with Go escapes; printable Unicode kept,
// invalid UTF-8 bytes as \x.. .
std::string Quote(std::string_view s);
// `s` with each ASCII control byte (below 0x20, and 0x7f) written as Quote
// writes it ("\n", "\t", "\x00"), everything else as it is: for a text from
// outside, such as a refused path, that a message shows unquoted.
std::string EscapeControlBytes(std::string_view s);
// Go's strconv.Unquote for double-quoted, back-quoted and single-rune forms.
Result<std::string> Unquote(std::string_view s);

// Go's %v of a float64 (strconv.FormatFloat(f, 'g', -1, 64)): the shortest
// digits that round-trip, in exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "0.0001", "1e-05").
std::string FormatFloat(double v);
// The shortest round-trip digits, in exponent form ("1e-07", "1e+21") when the
// decimal exponent is below min_exp or at least max_exp. JSON writers use
// (-6, 21).
std::string FormatFloatShortest(double v, int min_exp, int max_exp);
// The same for a float32: the shortest digits that round-trip as a float.
std::string FormatFloatShortest(float v, int min_exp, int max_exp);

}  // namespace tavik
