#include "obs/internal/labels.h"

#include <utility>
#include <vector>

#include "base/utf8.h"

namespace tavik::obs::internal {

void escapeLabel(std::string& out, std::string_view value) {
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

void renderLabels(std::string& out, std::span<const std::string_view> labels) {
  out.clear();
  const size_t n = labels.size() / 2;
  if (n == 0) return;
  using Pair = std::pair<std::string_view, std::string_view>;
  // Series seldom have more than a few labels: sort on the stack.
  constexpr size_t kInline = 8;
  Pair inline_pairs[kInline];
  std::vector<Pair> heap_pairs;
  Pair* pairs = inline_pairs;
  if (n > kInline) {
    heap_pairs.resize(n);
    pairs = heap_pairs.data();
  }
  for (size_t i = 0; i < n; ++i) {
    Pair p{labels[2 * i], labels[2 * i + 1]};
    size_t j = i;
    for (; j > 0 && p.first < pairs[j - 1].first; --j) pairs[j] = pairs[j - 1];
    pairs[j] = p;
  }
  out.push_back('{');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.append(pairs[i].first);
    out += "=\"";
    if (utf8::Valid(pairs[i].second)) {
      escapeLabel(out, pairs[i].second);
    } else {
      escapeLabel(out, utf8::Repair(pairs[i].second));
    }
    out.push_back('"');
  }
  out.push_back('}');
}

std::string withLE(std::string_view key, std::string_view le) {
  std::string out;
  out.reserve(key.size() + le.size() + 8);
  if (key.empty()) {
    out += "{";
  } else {
    out.append(key.substr(0, key.size() - 1));
    out += ",";
  }
  out += "le=\"";
  out.append(le);
  out += "\"}";
  return out;
}

}  // namespace tavik::obs::internal
