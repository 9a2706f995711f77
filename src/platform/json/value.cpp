#include "platform/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace tavik::json {

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

Object::Object(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Set, not push_back, so a repeated key keeps its first place and takes its last value: a=1,
  // b=2, a=3 gives a=3, b=2.
  for (const Member& m : members) Set(m.key, m.value);
}

Value* Object::Find(std::string_view key) {
  for (Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Value* Object::Find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Object::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  // May move all members, so pointers and references from an earlier Find or operator[] must not
  // be used after an insertion.
  members_.push_back(Member{std::string(key), Value()});
  return members_.back().value;
}

void Object::Set(std::string key, Value value) {
  if (Value* v = Find(key)) {
    *v = std::move(value);
    return;
  }
  members_.push_back(Member{std::move(key), std::move(value)});
}

bool Object::Erase(std::string_view key) {
  auto it = std::find_if(members_.begin(), members_.end(),
                         [&](const Member& m) { return m.key == key; });
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
void Object::reserve(size_t n) { members_.reserve(n); }
Object::iterator Object::begin() { return members_.begin(); }
Object::iterator Object::end() { return members_.end(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }

bool operator==(const Object& a, const Object& b) {
  // With equal sizes and unique keys, finding each key of a in b is enough; b can have no extra
  // one.
  if (a.size() != b.size()) return false;
  for (const Member& m : a) {
    const Value* other = b.Find(m.key);
    if (other == nullptr || !(*other == m.value)) return false;
  }
  return true;
}

Value Value::Normalized() const {
  const RawNumber* raw = if_raw_number();
  if (raw == nullptr) return *this;
  const char* b = raw->text.data();
  const char* e = b + raw->text.size();
  int64_t i = 0;
  // Reading must reach the end of the text: "1e2" stops after the 1, so it falls through both
  // integer tries to the double 100.
  if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Value(i);
  uint64_t u = 0;
  if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Value(u);
  double d = 0;
  std::from_chars(b, e, d);
  return Value(d);
}

std::optional<int64_t> Value::ToInt64() const {
  if (kind() == Kind::kRawNumber) return Normalized().ToInt64();
  switch (kind()) {
    case Kind::kInt:
      return std::get<int64_t>(v_);
    case Kind::kDouble: {
      double d = std::get<double>(v_);
      // The bounds are exact doubles: -2^63 is representable, 2^63 is not.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        // An out-of-range cast would be undefined. NaN never equals its own trunc and infinities
        // fail the bounds, so neither gets here.
        return static_cast<int64_t>(d);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;  // kUint is above INT64_MAX by construction
  }
}

std::optional<double> Value::ToDouble() const {
  switch (kind()) {
    case Kind::kRawNumber:
      return Normalized().ToDouble();
    case Kind::kInt:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::kUint:
      return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::kDouble:
      return std::get<double>(v_);
    default:
      return std::nullopt;
  }
}

std::string_view Value::AsString() const {
  // The view points into this value and lasts only while the string is unchanged.
  if (const std::string* s = if_string()) return *s;
  return {};
}

const Value* Value::Find(std::string_view key) const {
  const Object* o = if_object();
  return o ? o->Find(key) : nullptr;
}

Value* Value::Find(std::string_view key) {
  Object* o = if_object();
  return o ? o->Find(key) : nullptr;
}

Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object();
  // Throws std::bad_variant_access when the value is neither null nor an object.
  return std::get<Object>(v_)[key];
}

// Variants compare the held alternative first, then its value; raw numbers compare as text, so
// "1.50" and "1.5" differ.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::string_view Value::KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDouble:
    case Kind::kRawNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "unknown";
}

}  // namespace tavik::json
