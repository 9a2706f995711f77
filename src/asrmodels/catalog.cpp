/*
 * Turns the embedded catalog.json into a list of Model rows and answers queries on it. List and
 * Lookup both go through Rows, which finds the embedded text, has ParseCatalog convert it row by
 * row through ParseRow and keeps the result in a function-local static. Errors travel upwards as
 * Results, each level putting its own context in front, until Rows prints them. Dir works without
 * the rows: it builds a path from its arguments once SafeRelative has accepted the id.
 */
#include "asrmodels/catalog.h"

#include <cstdio>
#include <cstdlib>

#include <boost/json.hpp>

#include "base/embedded.h"
#include "base/format.h"
#include "base/path.h"

namespace tavik::embedded {
extern const std::vector<File> asrmodels_catalog;
}

namespace tavik::asrmodels {
namespace {

namespace bjson = boost::json;

Result<std::string> GetString(const bjson::object& o, std::string_view key) {
  const bjson::value* v = o.if_contains(key);
  // A missing key reads as an empty string, but an explicit null fails the type check below.
  if (v == nullptr) return std::string();
  if (!v->is_string()) return Fail(Sprintf("%s: not a string", key));
  return std::string(v->get_string());
}

Result<std::vector<std::string>> GetStrings(const bjson::object& o, std::string_view key) {
  std::vector<std::string> out;
  const bjson::value* v = o.if_contains(key);
  // Unlike in GetString, null counts as absent here and gives an empty list.
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(Sprintf("%s: not an array", key));
  for (const bjson::value& e : v->get_array()) {
    if (!e.is_string()) return Fail(Sprintf("%s: not an array of strings", key));
    out.emplace_back(e.get_string());
  }
  return out;
}

// Stops at the first value of the wrong type. No key is mandatory: an empty object gives a Model
// with its defaults.
Result<Model> ParseRow(const bjson::object& o) {
  Model m;
  struct {
    std::string_view key;
    std::string* field;
  } texts[] = {{"id", &m.id},         {"name", &m.name},       {"family", &m.family},
               {"source", &m.source}, {"variant", &m.variant}, {"unavailable_reason", &m.unavailable_reason},
               {"url", &m.url}};
  for (const auto& t : texts) {
    auto s = GetString(o, t.key);
    if (!s) return Fail(s.error());
    *t.field = std::move(*s);
  }
  struct {
    std::string_view key;
    std::vector<std::string>* field;
  } lists[] = {{"languages", &m.languages}, {"required", &m.required}, {"extra_args", &m.extra_args}};
  for (const auto& l : lists) {
    auto s = GetStrings(o, l.key);
    if (!s) return Fail(s.error());
    *l.field = std::move(*s);
  }
  if (const bjson::value* v = o.if_contains("streaming"); v != nullptr) {
    if (!v->is_bool()) return Fail("streaming: not a boolean");
    m.streaming = v->get_bool();
  }
  if (const bjson::value* v = o.if_contains("files"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return Fail("files: not an object");
    for (const auto& kv : v->get_object()) {
      if (!kv.value().is_string()) return Fail("files: not an object of strings");
      m.files.insert_or_assign(std::string(kv.key()), std::string(kv.value().get_string()));
    }
  }
  if (const bjson::value* v = o.if_contains("size"); v != nullptr) {
    // Boost.JSON holds an integer as int64 if it fits, then as uint64, then as double, so
    // 9223372036854775808 is out of range. 5.0 is a double and ends there too.
    if (v->is_int64()) {
      m.size = v->get_int64();
    } else if (v->is_uint64() || v->is_double()) {
      return Fail("size: out of range");
    } else {
      return Fail("size: not an integer");
    }
  }
  return m;
}

const std::vector<Model>& Rows() {
  static const std::vector<Model> rows = [] {
    // Starts as a failure, so the abort below also covers a list without a catalog.json entry.
    Result<std::vector<Model>> parsed = Fail("catalog.json: not embedded");
    for (const embedded::File& f : embedded::asrmodels_catalog) {
      if (f.name == "catalog.json") parsed = internal::ParseCatalog(f.data);
    }
    if (!parsed) {
      // Built in: only a broken build gets here, and nothing can run without it.
      std::fprintf(stderr, "asrmodels: built-in catalog.json: %s\n", parsed.error().what());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return rows;
}

}  // namespace

namespace internal {

Result<std::vector<Model>> ParseCatalog(std::string_view text) {
  boost::system::error_code ec;
  bjson::value doc = bjson::parse(bjson::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(Sprintf("catalog.json: %s", ec.message()));
  if (!doc.is_array()) return Fail("catalog.json: not an array");
  std::vector<Model> rows;
  for (const bjson::value& v : doc.get_array()) {
    // rows holds the rows accepted so far, so after two good ones the bad one is reported as row
    // 3.
    if (!v.is_object()) return Fail(Sprintf("catalog.json row %d: not an object", rows.size() + 1));
    auto m = ParseRow(v.get_object());
    if (!m) return Fail(Sprintf("catalog.json row %d: %s", rows.size() + 1, m.error().message()));
    rows.push_back(std::move(*m));
  }
  return rows;
}

bool SafeRelative(std::string_view p) {
  if (p.empty() || p == ".") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (p.front() == '/') return false;
  if (path::Clean(p) != p) return false;
  // Looks for a whole ".." component, so "..a" passes.
  return p != ".." && !p.starts_with("../");
}

}  // namespace internal

std::vector<Model> List() { return Rows(); }

std::optional<Model> Lookup(std::string_view id) {
  for (const Model& m : Rows()) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

std::string Dir(std::string_view data_dir, std::string_view id) {
  // SafeRelative accepts "exp/encoder.onnx", so the slash test is what limits the id to one
  // component.
  if (data_dir.empty() || id.find('/') != std::string_view::npos || !internal::SafeRelative(id)) {
    return "";
  }
  return path::Join({data_dir, "models", "asr", id});
}

}  // namespace tavik::asrmodels
