// A JSON document tree: null, booleans, numbers (64-bit integers kept exact,
// apart from doubles), UTF-8 strings, arrays and objects whose members keep
// the order in which they were inserted or read.
//
//   Value v = Object{{"name", "clip"}, {"size", 42}, {"tags", Array{"a", "b"}}};
//   if (const Value* size = v.Find("size")) n = size->ToInt64().value_or(0);
//   v["added"] = true;                      // appended at the end
//
// Values are plain data: thread-compatible, copied deeply.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavik::json {

class Value;
struct Member;
using Array = std::vector<Value>;

// A number kept as the text it was read as ("1.50", "1e2"), for files that
// must be written back with their numbers unchanged.
struct RawNumber {
  std::string text;
  friend bool operator==(const RawNumber&, const RawNumber&) = default;
};

// An object: members in order, keys unique. Lookup is linear, which suits
// the small objects of replies and settings.
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  // Special members are out of line: Member is incomplete here.
  Object();
  Object(std::initializer_list<Member> members);
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  [[nodiscard]] Value* Find(std::string_view key);
  [[nodiscard]] const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  // The member's value, inserted as null at the end when absent.
  Value& operator[](std::string_view key);
  // Replaces the value of an existing key in place, else appends.
  void Set(std::string key, Value value);
  // Removes the key; false when it was absent.
  bool Erase(std::string_view key);

  size_t size() const;
  bool empty() const;
  void reserve(size_t n);
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  // Members compare as a set: the same keys with equal values, in any order.
  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class ObjectBuilder;
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : uint8_t {
    kNull, kBool, kInt, kUint, kDouble, kString, kArray, kObject, kRawNumber
  };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool b) noexcept : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) noexcept : v_(static_cast<int64_t>(i)) {}
  // Unsigned values that fit are stored as kInt, so 5u and 5 are equal.
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) noexcept {
    if (static_cast<uint64_t>(u) <= static_cast<uint64_t>(INT64_MAX)) {
      v_ = static_cast<int64_t>(u);
    } else {
      v_ = static_cast<uint64_t>(u);
    }
  }
  Value(double d) noexcept : v_(d) {}
  Value(float f) noexcept : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // REQUIRES: `n.text` is a JSON number.
  Value(RawNumber n) : v_(std::move(n)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const {
    return kind() == Kind::kInt || kind() == Kind::kUint || kind() == Kind::kDouble ||
           kind() == Kind::kRawNumber;
  }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Typed access; nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* if_uint() const { return std::get_if<uint64_t>(&v_); }
  const double* if_double() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  const RawNumber* if_raw_number() const { return std::get_if<RawNumber>(&v_); }

  // A number as int64 when it is a whole number in range (a double only
  // when it is exactly integral); nothing otherwise.
  std::optional<int64_t> ToInt64() const;
  // Any number as a double (large integers round).
  std::optional<double> ToDouble() const;
  // A raw number as the int, uint or double value it denotes; any other
  // value as it is.
  Value Normalized() const;
  // The text of a string, else empty.
  std::string_view AsString() const;

  // Object member lookup; nullptr when this is not an object or lacks it.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // Member access that makes this an object first when it is null.
  Value& operator[](std::string_view key);

  // Structural equality; objects ignore member order, numbers compare by
  // kind and value (1 and 1.0 differ).
  friend bool operator==(const Value& a, const Value& b);

  // Name of a kind as JSON calls it: "null", "boolean", "number", "string",
  // "array", "object".
  static std::string_view KindName(Kind k);

 private:
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object,
               RawNumber>
      v_;
};

struct Member {
  std::string key;
  Value value;
};

inline bool operator==(const Member& a, const Member& b) {
  return a.key == b.key && a.value == b.value;
}

}  // namespace tavik::json
