/*
 * Holds the parts of the record codecs that do not depend on the record's type, so the templates
 * can share them. ResolveFields merges member names with the options table once per type. While
 * decoding, DecodeState keeps the path that its error messages print. While a schema is built,
 * SchemaState stops recursion, and Nullable and AnnotateProperty adjust the schema of a single
 * type or property.
 */
#include "platform/json/record.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"

namespace tavik::json::internal {

namespace {

// __cxa_demangle returns a malloc buffer, hence std::free as the deleter. If it fails, the mangled
// name is used as it is.
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

// The result has one entry per member in the order given, and the codecs index it with a running
// counter, so that order must not change.
std::vector<ResolvedField> ResolveFields(const char* mangled_type,
                                         const std::vector<std::string_view>& members,
                                         const FieldTable& table) {
  std::vector<ResolvedField> out(members.size());
  for (size_t i = 0; i < members.size(); ++i) out[i].name = std::string(members[i]);
  for (const Field& row : table) {
    size_t i = 0;
    while (i < members.size() && members[i] != row.member) ++i;
    if (i == members.size()) {
      // A table that names a member the record does not describe would
      // silently drop its options; refuse it where it is first used.
      std::fprintf(stderr, "json: field table of %s names unknown member %.*s\n",
                   Demangle(mangled_type).c_str(), static_cast<int>(row.member.size()),
                   row.member.data());
      std::abort();
    }
    ResolvedField& f = out[i];
    if (!row.options.name.empty()) f.name = std::string(row.options.name);
    f.omit_empty = row.options.omit_empty;
    f.description = std::string(row.options.description);
    for (std::string_view e : row.options.enum_values) f.enum_values.emplace_back(e);
  }
  return out;
}

// Gives an empty string for a value that is not a number.
std::string NumberText(const Value& v) {
  if (const int64_t* i = v.if_int()) return std::to_string(*i);
  if (const uint64_t* u = v.if_uint()) return std::to_string(*u);
  if (const double* d = v.if_double()) return FormatDouble(*d);
  if (const RawNumber* r = v.if_raw_number()) return r->text;
  return "";
}

// The keys "hits" and "score" around index 1 become hits[1].score: a dot goes before a key unless
// it comes first, and never before an index.
std::string DecodeState::Where() const {
  if (path_.empty()) return "value";
  std::string p;
  for (const Elem& e : path_) {
    if (e.is_index) {
      p += "[" + std::to_string(e.index) + "]";
    } else {
      if (!p.empty()) p.push_back('.');
      p.append(e.key);
    }
  }
  return "field " + Quote(p);
}

Error DecodeState::TypeError(const Value& found, std::string_view want) const {
  std::string what(Value::KindName(found.kind()));
  if (found.is_number()) what += " " + NumberText(found);
  return Error(Sprintf("json: cannot unmarshal %s into %s of type %s", what, Where(), want));
}

Error DecodeState::RangeError(const Value& found, std::string_view want) const {
  return Error(Sprintf("json: cannot unmarshal number %s into %s of type %s (out of range)",
                       NumberText(found), Where(), want));
}

// Codec passes the address of a type's field table as its identity. A refused record is not
// pushed, so Leave must follow only a true result. Leaving lets sibling members share a record
// type.
bool SchemaState::Enter(const void* record) {
  for (const void* r : open_) {
    if (r == record) return false;
  }
  open_.push_back(record);
  return true;
}

Error RecursiveRecordError(const char* mangled_type) {
  return Error(Sprintf("json: cannot describe recursive record %s", Demangle(mangled_type)));
}

// "string" becomes ["null", "string"], while ["null", "array"] stays as it is.
Value Nullable(Value schema) {
  Value* type = schema.Find("type");
  if (type == nullptr) return schema;  // unconstrained already admits null
  if (type->is_string()) {
    *type = Array{"null", *type};
  } else if (Array* types = type->if_array()) {
    bool has_null = false;
    for (const Value& t : *types) has_null = has_null || t == Value("null");
    if (!has_null) types->insert(types->begin(), Value("null"));
  }
  return schema;
}

void AnnotateProperty(Value& schema, const ResolvedField& field) {
  if (!schema.is_object()) return;
  if (!field.description.empty()) {
    // Description first: it is what a reader of a tool list looks for.
    Object annotated{{"description", field.description}};
    for (Member& m : *schema.if_object()) annotated.Set(std::move(m.key), std::move(m.value));
    schema = std::move(annotated);
  }
  if (field.enum_values.empty()) return;
  Array values;
  for (const std::string& e : field.enum_values) values.push_back(Value(e));
  // Taken only after the rebuild above, which replaces the schema's contents and would leave an
  // earlier pointer into them dangling.
  Value* target = &schema;
  if (const Value* type = schema.Find("type");
      type && type->if_array() && schema.Find("items") != nullptr) {
    // For ["null", "array"] the enum limits each item, not the list itself.
    bool is_list = false;
    for (const Value& t : *type->if_array()) is_list = is_list || t == Value("array");
    if (is_list) target = schema.Find("items");
  }
  (*target)["enum"] = Value(std::move(values));
}

}  // namespace tavik::json::internal
