// Decoding from a PullReader straight into a record, with no tree between:
//
//   json::PullReader r(text);
//   SearchArgs args{};
//   if (json::DecodeDirect(r, args) && r.AtEnd()) ...  // as Unmarshal would fill it
//   else ...  // Unmarshal the text: its answer, error and all, is the one to give
//
// True only when `out` holds what Decode makes of Parse's tree of the
// value; false when the reader fails or when Decode might answer otherwise
// (a type it would refuse, a number out of a member's range, a key given
// twice in a record), and `out` is then half filled. Types without a
// direct form here (maps, json::Value, records with their own Codec) are
// read as a span, parsed and decoded by their Codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/pull.h"
#include "platform/json/record.h"

namespace tavik::json {

template <typename T>
bool DecodeDirect(PullReader& r, T& out);

namespace internal {

template <typename T>
struct Direct {
  static bool Decode(PullReader& r, T& out) {
    std::string_view span;
    if (!r.Skip(&span)) return false;
    Result<Value> v = Parse(span);
    if (!v) return false;
    DecodeState st;
    return Codec<T>::Decode(*v, out, st).has_value();
  }
};

template <>
struct Direct<bool> {
  static bool Decode(PullReader& r, bool& out) {
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    return r.Bool(out);
  }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Direct<T> {
  static bool Decode(PullReader& r, T& out) {
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    std::string_view text;
    if (!r.Number(text)) return false;
    int64_t i = 0;
    uint64_t u = 0;
    if (ReadsWholly(text, i) && std::in_range<T>(i)) {
      out = static_cast<T>(i);
      return true;
    }
    if (ReadsWholly(text, u) && std::in_range<T>(u)) {
      out = static_cast<T>(u);
      return true;
    }
    return false;  // out of range, a fraction or an exponent: Decode refuses it
  }
};

template <std::floating_point T>
struct Direct<T> {
  static bool Decode(PullReader& r, T& out) {
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    std::string_view text;
    if (!r.Number(text)) return false;
    // As the tree holds it: an integer's exact value, rounded once.
    double d = 0;
    int64_t i = 0;
    uint64_t u = 0;
    if (ReadsWholly(text, i)) {
      d = static_cast<double>(i);
    } else if (ReadsWholly(text, u)) {
      d = static_cast<double>(u);
    } else if (!ReadsWholly(text, d)) {
      return false;
    }
    if constexpr (std::is_same_v<T, float>) {
      if (d > 3.4028234663852886e38 || d < -3.4028234663852886e38) return false;
    }
    out = static_cast<T>(d);
    return true;
  }
};

template <>
struct Direct<std::string> {
  static bool Decode(PullReader& r, std::string& out) {
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    std::string_view s;
    if (!r.String(s)) return false;
    out.assign(s);
    return true;
  }
};

template <typename T>
struct Direct<std::vector<T>> {
  static bool Decode(PullReader& r, std::vector<T>& out) {
    out.clear();
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    if (!r.BeginArray()) return false;
    while (r.NextElement()) {
      if (!DecodeDirect(r, out.emplace_back())) return false;
    }
    return !r.failed();
  }
};

template <typename T>
struct Direct<std::optional<T>> {
  static bool Decode(PullReader& r, std::optional<T>& out) {
    if (r.Peek() == PullReader::Kind::kNull) {
      out.reset();
      return r.Null();
    }
    if (!out) out.emplace();
    return DecodeDirect(r, *out);
  }
};

// A record with the generic Codec; one with a Codec of its own falls to
// the span form above.
template <typename T>
concept DescribedRecord = requires { typename Codec<T>::ByMembers; };

template <DescribedRecord T>
struct Direct<T> {
  static bool Decode(PullReader& r, T& out) {
    if (r.Peek() == PullReader::Kind::kNull) return r.Null();
    if (!r.BeginObject()) return false;
    const std::vector<ResolvedField>& fields = FieldsOf<T>();
    // A record has a handful of members; a key given twice is Parse's to
    // merge (the last wins), so it is left to the tree.
    uint64_t seen = 0;
    if (fields.size() > 64) return false;
    std::string_view key;
    while (r.NextMember(key)) {
      size_t index = fields.size();
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (!r.Skip()) return false;  // unknown keys are ignored
        continue;
      }
      if (seen & (uint64_t{1} << index)) return false;
      seen |= uint64_t{1} << index;
      bool ok = false;
      size_t i = 0;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) {
        if (i++ == index) ok = DecodeDirect(r, out.*d.pointer);
      });
      if (!ok) return false;
    }
    return !r.failed();
  }
};

}  // namespace internal

template <typename T>
bool DecodeDirect(PullReader& r, T& out) {
  return internal::Direct<T>::Decode(r, out);
}

}  // namespace tavik::json
