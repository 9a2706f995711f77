#include "obs/internal/labels.h"

#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace tavik::obs::internal {

namespace {

// Appends `value` repaired to UTF-8 and escaped. Label values are short and
// almost always plain ASCII: one scan decides, and a plain value is copied
// whole.
void AppendValue(std::string& out, std::string_view value) {
  bool plain = true, ascii = true;
  for (const char c : value) {
    if (c == '\\' || c == '"' || c == '\n') plain = false;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  }
  if (!ascii && !utf8::Valid(value)) {
    escapeLabel(out, utf8::Repair(value));
  } else if (plain) {
    out.append(value);
  } else {
    escapeLabel(out, value);
  }
}

}  // namespace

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
  // Pair i is labels[2i], labels[2i+1]; sort pair numbers rather than the
  // texts. Series seldom have more than a few labels: on the stack then.
  constexpr size_t kInline = 16;
  uint32_t inline_order[kInline];
  std::vector<uint32_t> heap_order;
  uint32_t* order = inline_order;
  if (n > kInline) {
    heap_order.resize(n);
    order = heap_order.data();
  }
  auto key = [&](uint32_t pair) { return labels[2 * size_t{pair}]; };
  // Insertion sort: stable, and the fastest for a handful of pairs.
  for (uint32_t i = 0; i < n; ++i) {
    size_t j = i;
    for (; j > 0 && key(i) < key(order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = i;
  }
  out.push_back('{');
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.append(key(order[i]));
    out += "=\"";
    AppendValue(out, labels[2 * size_t{order[i]} + 1]);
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
