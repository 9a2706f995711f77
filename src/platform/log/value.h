// Attribute values of log records.
//
//   log::Info("已索引", {{"path", p}, {"files", 12}, {"took", 1500ms}});
//   log::Attr g = log::Group("db", {{"reads", 3}, {"writes", 1}});
//   log::Value v = log::Value::Lazy([&] { return log::Value(Expensive()); });
//
// A Value owns what it holds (texts are copied), so records may outlive the
// caller's variables. Values are immutable and safe to share between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tavik::log {

using TimePoint = std::chrono::system_clock::time_point;

struct Attr;

class Value {
 public:
  enum class Kind { kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kLazy };

  Value() : v_(std::string()) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(TimePoint t) : v_(t) {}
  // An error is logged as its message.
  Value(const tavik::Error& e) : v_(e.message()) {}

  // A group of attributes: text lines prefix their keys with "name.", JSON
  // lines nest them in an object. An empty group is left out of the line.
  static Value Group(std::vector<Attr> attrs);
  // A value computed only when a handler writes it.
  static Value Lazy(std::function<Value()> fn);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Each accessor requires the matching kind.
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  TimePoint time() const { return std::get<TimePoint>(v_); }
  const std::vector<Attr>& group() const;

  // The value with lazy values computed (a lazy value that keeps giving lazy
  // values is cut off after 100 rounds and gives an error text).
  Value Resolve() const;
  // The default text form: texts as they are, numbers in decimal (floats in
  // Go's %v form), durations as "1.5s", times as "2006-01-02 15:04:05.999 +0800
  // CST", groups as "[k=v k=v]".
  std::string String() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  using LazyPtr = std::shared_ptr<const std::function<Value()>>;
  // Alternatives in the order of Kind.
  std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds, TimePoint,
               GroupPtr, LazyPtr>
      v_;
};

struct Attr {
  Attr(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}
  Attr(const char* k, Value v) : key(k), value(std::move(v)) {}

  std::string key;
  Value value;
};

inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr(std::move(key), Value::Group(std::move(attrs)));
}

}  // namespace tavik::log
