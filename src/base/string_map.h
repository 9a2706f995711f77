// Hash and equality for string keys that accept any string_view, so a
// lookup by a slice of a larger text allocates nothing:
//
//   boost::unordered_flat_map<std::string, int, StringHash, StringEq> m;
//   m.find(std::string_view(text).substr(i, n));
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace tavik {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace tavik
