/*
 * Keeps header fields in one flat vector and answers lookups by a linear scan through SameName, so
 * repeated names and their order survive. Get and Values hand out views into the stored strings,
 * which a later Set, Add, Del or Clear can leave dangling. HasToken works apart from the vector,
 * on a value its caller already holds.
 */
#include "platform/http/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace tavik::http {

namespace {
bool SameName(std::string_view a, std::string_view b) { return strings::EqualFoldAscii(a, b); }
}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameName(f.name, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (SameName(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return SameName(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back(Field{std::string(name), std::string(value)});
    return;
  }
  it->value = std::string(value);
  // Starts after the first match, which already has the new value, so only later duplicates go:
  // A=1, B=2, A=3 becomes A=9, B=2 after setting A to 9.
  auto rest = std::remove_if(it + 1, fields_.end(),
                             [&](const Field& f) { return SameName(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  auto rest = std::remove_if(fields_.begin(), fields_.end(),
                             [&](const Field& f) { return SameName(f.name, name); });
  fields_.erase(rest, fields_.end());
}

bool HasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    // With no comma left, npos makes substr take the whole rest, so the last item is compared too.
    if (strings::EqualFoldAscii(strings::TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace tavik::http
