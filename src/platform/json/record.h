// Records described once, converted to and from JSON and described as JSON
// Schema from that one description.
//
//   struct SearchArgs {
//     std::vector<std::string> folders;
//     std::string query;
//     std::string mode;
//     std::optional<int64_t> limit;
//   };
//   BOOST_DESCRIBE_STRUCT(SearchArgs, (), (folders, query, mode, limit))
//   // Optional, found by argument-dependent lookup beside the record:
//   inline json::FieldTable JsonFields(const SearchArgs*) {
//     return {{"query", {.description = "检索词"}},
//             {"mode", {.omit_empty = true, .enum_values = {"auto", "keyword"}}},
//             {"limit", {.name = "max_hits", .omit_empty = true}}};
//   }
//
//   Result<std::string> text = json::Marshal(args);     // keys in member order
//   Result<SearchArgs> back = json::Unmarshal<SearchArgs>(text);
//   Result<json::Value> schema = json::SchemaOf<SearchArgs>();
//
// A member's JSON key is its own name unless the table gives one. Members
// not listed in BOOST_DESCRIBE_STRUCT take no part.
//
// Types: bool; integers (decoding checks the range; a fractional number is
// refused); float and double; std::string; json::Value (anything);
// std::vector<T> (always an array when encoded; null decodes as empty);
// std::optional<T> (null when empty: optional<vector<T>> tells null from []);
// std::map<std::string, T> (keys in byte order); described records, nested.
// Other types can join by specialising Codec<T>.
//
// Decoding starts from the target's current contents: absent keys leave a
// member as it is (a value-initialised target so reads them as zero),
// unknown keys are ignored, and null leaves scalars and records unchanged
// while it empties lists, maps and optionals. Errors name the path of the
// bad member: `json: cannot unmarshal string into field "hits[1].score" of
// type number`.
//
// omit_empty leaves a member out when it is false, 0, "", an empty list or
// map, an empty optional or a null Value (an optional list also when it
// holds an empty list). Records are never empty.
//
// Schema: a record is {"type": "object", "properties", "required",
// "additionalProperties": false}, required listing every member without
// omit_empty; strings, integers, numbers and booleans are "string",
// "integer", "number", "boolean"; a list is {"type": ["null", "array"],
// "items"}; an optional adds "null" to its type; a map is an object with
// "additionalProperties"; a json::Value has no constraint. A field's
// description and enum values go on its property (enum values on the items
// of a list). A record that contains itself cannot be described (error).
//
// Thread-safe: the per-type tables are built once, on first use.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/error.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace tavik::json {

struct FieldOptions {
  std::string_view name = {};                      // JSON key; the member's name when empty
  bool omit_empty = false;                         // left out of the output when empty
  std::string_view description = {};               // the schema's "description"
  std::vector<std::string_view> enum_values = {};  // the schema's "enum"
};

// One row of a record's field table: a described member and its options.
struct Field {
  std::string_view member;
  FieldOptions options;
};
using FieldTable = std::vector<Field>;

// Converts one type. Specialisations provide:
//   static constexpr std::string_view kName;     // for messages: "integer", ...
//   static void Encode(Writer&, const T&);
//   static bool Empty(const T&);
//   static Result<void> Decode(const Value&, T&, internal::DecodeState&);
//   static Result<Value> Schema(internal::SchemaState&);
template <typename T>
struct Codec;

namespace internal {

struct ResolvedField {
  std::string name;
  bool omit_empty = false;
  std::string description;
  std::vector<std::string> enum_values;
};

// Builds the options of each described member, in order. A table row that
// names no member is a programming error and aborts with a message.
std::vector<ResolvedField> ResolveFields(const char* mangled_type,
                                         const std::vector<std::string_view>& members,
                                         const FieldTable& table);

// The path of the member being decoded, for messages.
class DecodeState {
 public:
  void PushKey(std::string_view key) { path_.push_back(Elem{key, 0, false}); }
  void PushIndex(size_t i) { path_.push_back(Elem{{}, i, true}); }
  void Pop() { path_.pop_back(); }
  [[nodiscard]] Error TypeError(const Value& found, std::string_view want) const;
  [[nodiscard]] Error RangeError(const Value& found, std::string_view want) const;

 private:
  struct Elem {
    std::string_view key;
    size_t index;
    bool is_index;
  };
  std::string Where() const;
  std::vector<Elem> path_;
};

// Records whose schema is being built, to refuse recursion.
class SchemaState {
 public:
  [[nodiscard]] bool Enter(const void* record);
  void Leave() { open_.pop_back(); }

 private:
  std::vector<const void*> open_;
};

// Adds the field's description and enum values to a property schema.
void AnnotateProperty(Value& schema, const ResolvedField& field);
// The schema with "null" added to its type.
Value Nullable(Value schema);
Error RecursiveRecordError(const char* mangled_type);
std::string NumberText(const Value& v);

template <typename T>
concept FieldTableProvider = requires(const T* p) {
  { JsonFields(p) } -> std::convertible_to<FieldTable>;
};

template <typename T>
using Members =
    boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <typename T>
const std::vector<ResolvedField>& FieldsOf() {
  static const std::vector<ResolvedField> fields = [] {
    std::vector<std::string_view> members;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { members.push_back(d.name); });
    FieldTable table;
    if constexpr (FieldTableProvider<T>) table = JsonFields(static_cast<const T*>(nullptr));
    return ResolveFields(typeid(T).name(), members, table);
  }();
  return fields;
}

template <typename T>
struct IsContainer : std::false_type {};
template <typename T>
struct IsContainer<std::vector<T>> : std::true_type {};
template <typename T>
struct IsContainer<std::map<std::string, T>> : std::true_type {};

}  // namespace internal

template <>
struct Codec<bool> {
  static constexpr std::string_view kName = "boolean";
  static void Encode(Writer& w, bool v) { w.Bool(v); }
  static bool Empty(bool v) { return !v; }
  static Result<void> Decode(const Value& v, bool& out, internal::DecodeState& st) {
    if (v.is_null()) return {};
    if (const bool* b = v.if_bool()) {
      out = *b;
      return {};
    }
    return Fail(st.TypeError(v, kName));
  }
  static Result<Value> Schema(internal::SchemaState&) { return Value(Object{{"type", "boolean"}}); }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view kName = "integer";
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static bool Empty(T v) { return v == 0; }
  static Result<void> Decode(const Value& v, T& out, internal::DecodeState& st) {
    if (v.is_null()) return {};
    if (v.if_raw_number()) return Decode(v.Normalized(), out, st);
    if (const int64_t* i = v.if_int()) {
      if (!std::in_range<T>(*i)) return Fail(st.RangeError(v, kName));
      out = static_cast<T>(*i);
      return {};
    }
    if (const uint64_t* u = v.if_uint()) {
      if (!std::in_range<T>(*u)) return Fail(st.RangeError(v, kName));
      out = static_cast<T>(*u);
      return {};
    }
    return Fail(st.TypeError(v, kName));
  }
  static Result<Value> Schema(internal::SchemaState&) { return Value(Object{{"type", "integer"}}); }
};

template <std::floating_point T>
struct Codec<T> {
  static constexpr std::string_view kName = "number";
  static void Encode(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>) {
      w.Float(v);
    } else {
      w.Double(static_cast<double>(v));
    }
  }
  static bool Empty(T v) { return v == 0; }
  static Result<void> Decode(const Value& v, T& out, internal::DecodeState& st) {
    if (v.is_null()) return {};
    std::optional<double> d = v.ToDouble();
    if (!d) return Fail(st.TypeError(v, kName));
    if constexpr (std::is_same_v<T, float>) {
      if (*d > 3.4028234663852886e38 || *d < -3.4028234663852886e38) {
        return Fail(st.RangeError(v, kName));
      }
    }
    out = static_cast<T>(*d);
    return {};
  }
  static Result<Value> Schema(internal::SchemaState&) { return Value(Object{{"type", "number"}}); }
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view kName = "string";
  static void Encode(Writer& w, const std::string& v) { w.String(v); }
  static bool Empty(const std::string& v) { return v.empty(); }
  static Result<void> Decode(const Value& v, std::string& out, internal::DecodeState& st) {
    if (v.is_null()) return {};
    if (const std::string* s = v.if_string()) {
      out = *s;
      return {};
    }
    return Fail(st.TypeError(v, kName));
  }
  static Result<Value> Schema(internal::SchemaState&) { return Value(Object{{"type", "string"}}); }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view kName = "any";
  static void Encode(Writer& w, const Value& v) { w.Write(v); }
  static bool Empty(const Value& v) { return v.is_null(); }
  static Result<void> Decode(const Value& v, Value& out, internal::DecodeState&) {
    out = v;
    return {};
  }
  static Result<Value> Schema(internal::SchemaState&) { return Value(Object()); }
};

template <typename T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view kName = "array";
  static void Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const T& e : v) Codec<T>::Encode(w, e);
    w.EndArray();
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
  static Result<void> Decode(const Value& v, std::vector<T>& out, internal::DecodeState& st) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    const Array* a = v.if_array();
    if (a == nullptr) return Fail(st.TypeError(v, kName));
    out.clear();
    out.resize(a->size());
    for (size_t i = 0; i < a->size(); ++i) {
      st.PushIndex(i);
      Result<void> r = Codec<T>::Decode((*a)[i], out[i], st);
      st.Pop();
      if (!r) return r;
    }
    return {};
  }
  static Result<Value> Schema(internal::SchemaState& st) {
    Result<Value> items = Codec<T>::Schema(st);
    if (!items) return items;
    return Value(Object{{"type", Array{"null", "array"}}, {"items", std::move(*items)}});
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view kName = Codec<T>::kName;
  static void Encode(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::Encode(w, *v);
    } else {
      w.Null();
    }
  }
  static bool Empty(const std::optional<T>& v) {
    if constexpr (internal::IsContainer<T>::value) {
      return !v || v->empty();
    } else {
      return !v;
    }
  }
  static Result<void> Decode(const Value& v, std::optional<T>& out, internal::DecodeState& st) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, st);
  }
  static Result<Value> Schema(internal::SchemaState& st) {
    Result<Value> inner = Codec<T>::Schema(st);
    if (!inner) return inner;
    return internal::Nullable(std::move(*inner));
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view kName = "object";
  static void Encode(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Codec<T>::Encode(w, e);
    }
    w.EndObject();
  }
  static bool Empty(const std::map<std::string, T>& v) { return v.empty(); }
  static Result<void> Decode(const Value& v, std::map<std::string, T>& out,
                             internal::DecodeState& st) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    const Object* o = v.if_object();
    if (o == nullptr) return Fail(st.TypeError(v, kName));
    for (const Member& m : *o) {
      st.PushKey(m.key);
      Result<void> r = Codec<T>::Decode(m.value, out[m.key], st);
      st.Pop();
      if (!r) return r;
    }
    return {};
  }
  static Result<Value> Schema(internal::SchemaState& st) {
    Result<Value> inner = Codec<T>::Schema(st);
    if (!inner) return inner;
    return Value(Object{{"type", "object"}, {"additionalProperties", std::move(*inner)}});
  }
};

template <typename T>
  requires boost::describe::has_describe_members<T>::value
struct Codec<T> {
  static constexpr std::string_view kName = "object";
  // Marks the member-by-member codec, which a record's own Codec replaces.
  using ByMembers = void;

  static void Encode(Writer& w, const T& v) {
    const auto& fields = internal::FieldsOf<T>();
    size_t i = 0;
    w.BeginObject();
    boost::mp11::mp_for_each<internal::Members<T>>([&](auto d) {
      const internal::ResolvedField& f = fields[i++];
      const auto& member = v.*d.pointer;
      using M = std::remove_cvref_t<decltype(member)>;
      if (f.omit_empty && Codec<M>::Empty(member)) return;
      w.Key(f.name);
      Codec<M>::Encode(w, member);
    });
    w.EndObject();
  }

  static bool Empty(const T&) { return false; }

  static Result<void> Decode(const Value& v, T& out, internal::DecodeState& st) {
    if (v.is_null()) return {};
    const Object* o = v.if_object();
    if (o == nullptr) return Fail(st.TypeError(v, kName));
    const auto& fields = internal::FieldsOf<T>();
    size_t i = 0;
    Result<void> result;
    boost::mp11::mp_for_each<internal::Members<T>>([&](auto d) {
      const internal::ResolvedField& f = fields[i++];
      if (!result) return;
      const Value* mv = o->Find(f.name);
      if (mv == nullptr) return;
      auto& member = out.*d.pointer;
      using M = std::remove_cvref_t<decltype(member)>;
      st.PushKey(f.name);
      result = Codec<M>::Decode(*mv, member, st);
      st.Pop();
    });
    return result;
  }

  static Result<Value> Schema(internal::SchemaState& st) {
    const auto& fields = internal::FieldsOf<T>();
    if (!st.Enter(&fields)) return Fail(internal::RecursiveRecordError(typeid(T).name()));
    Object properties;
    Array required;
    std::optional<Error> error;
    size_t i = 0;
    boost::mp11::mp_for_each<internal::Members<T>>([&](auto d) {
      const internal::ResolvedField& f = fields[i++];
      if (error) return;
      using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
      Result<Value> ps = Codec<M>::Schema(st);
      if (!ps) {
        error = ps.error();
        return;
      }
      internal::AnnotateProperty(*ps, f);
      properties.Set(f.name, std::move(*ps));
      if (!f.omit_empty) required.push_back(Value(f.name));
    });
    st.Leave();
    if (error) return Fail(*error);
    Object schema{{"type", "object"}};
    schema.Set("properties", std::move(properties));
    if (!required.empty()) schema.Set("required", std::move(required));
    schema.Set("additionalProperties", false);
    return Value(std::move(schema));
  }
};

// Writes `v` as the next value of `w`.
template <typename T>
void Encode(Writer& w, const T& v) {
  Codec<T>::Encode(w, v);
}

// `v` as JSON text. Fails only for NaN or infinite numbers.
template <typename T>
[[nodiscard]] Result<std::string> Marshal(const T& v, WriteOptions options = {}) {
  std::string out;
  Writer w(out, options);
  Codec<T>::Encode(w, v);
  if (w.error()) return Fail(*w.error());
  return out;
}

// Decodes a parsed value into `out` (see the header comment for the rules).
template <typename T>
[[nodiscard]] Result<void> Decode(const Value& v, T& out) {
  internal::DecodeState st;
  return Codec<T>::Decode(v, out, st);
}

// Parses `text` and decodes it into a value-initialised T.
template <typename T>
[[nodiscard]] Result<T> Unmarshal(std::string_view text, const ParseOptions& options = {}) {
  Result<Value> v = Parse(text, options);
  if (!v) return Fail(v.error());
  T out{};
  if (Result<void> r = Decode(*v, out); !r) return Fail(r.error());
  return out;
}

// `v` as a Value tree (as Marshal would write it).
template <typename T>
[[nodiscard]] Result<Value> ToValue(const T& v) {
  Result<std::string> text = Marshal(v);
  if (!text) return Fail(text.error());
  return Parse(*text);
}

// The JSON Schema of T.
template <typename T>
[[nodiscard]] Result<Value> SchemaOf() {
  internal::SchemaState st;
  return Codec<T>::Schema(st);
}

}  // namespace tavik::json
