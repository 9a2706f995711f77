// HTTP header fields, in the order they were added; names compare without
// ASCII case, values are kept as they are.
//
//   Headers h;
//   h.Set("Content-Type", "text/plain");
//   h.Add("Vary", "Origin");
//   std::string_view type = h.Get("content-type");   // "text/plain"
//
// Plain data: thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavik::http {

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every field of this name by one (at the place of the first).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// True when a comma-separated header value lists `token` (ASCII case
// ignored), as in Connection: keep-alive, Upgrade.
bool HasToken(std::string_view value, std::string_view token);

}  // namespace tavik::http
