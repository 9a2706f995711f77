/*
 * Compiles a JSON Schema subset into a tree of nodes and checks values against it in two ways.
 * SchemaValidator walks a parsed value and returns the first violation with its path; the same
 * tree also guides a parse that can leave out content the check does not read. WriteCheck follows
 * a writer's tokens, keeps a stack of open containers, and parses a piece of the output again
 * where tokens cannot decide. Its answer counts once the last token is in. Rules changed on one
 * route need the matching change on the other.
 */
#include "platform/json/schema_validator.h"

#include <re2/re2.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace tavik::json {

namespace {

// Bits are combined into a mask of admitted types. kAllTypes, 127, doubles as "no type
// restriction" and lets callers skip the check, so an added type must widen its shift too.
enum TypeBit : unsigned {
  kNullBit = 1u << 0,
  kBooleanBit = 1u << 1,
  kIntegerBit = 1u << 2,
  kNumberBit = 1u << 3,
  kStringBit = 1u << 4,
  kArrayBit = 1u << 5,
  kObjectBit = 1u << 6,
  kAllTypes = (1u << 7) - 1,
};

// This order is also the order of names in error messages: a schema with ["string","null"] is
// reported as "null or string".
constexpr std::array<std::pair<std::string_view, unsigned>, 7> kTypeNames = {{
    {"null", kNullBit},
    {"boolean", kBooleanBit},
    {"integer", kIntegerBit},
    {"number", kNumberBit},
    {"string", kStringBit},
    {"array", kArrayBit},
    {"object", kObjectBit},
}};

// Keywords with no effect on validation.
constexpr std::array<std::string_view, 12> kAnnotations = {
    "description", "title", "default",  "examples", "$schema",   "$id",
    "$comment",    "format", "deprecated", "readOnly", "writeOnly", "contentMediaType",
};

// Falls back to "?" so that a value that cannot be serialized still gets an error message.
std::string Quoted(const Value& v) {
  Result<std::string> s = Serialize(v);
  return s ? *s : std::string("?");
}

std::string QuotedString(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// JSON Pointer escapes: "~" as "~0", "/" as "~1".
void AppendPointerToken(std::string& path, std::string_view token) {
  path += '/';
  // Escaping in a single pass keeps the "~" of an inserted "~1" from being escaped again; "a/b" is
  // appended as "/a~1b".
  for (char c : token) {
    if (c == '~') {
      path += "~0";
    } else if (c == '/') {
      path += "~1";
    } else {
      path += c;
    }
  }
}

bool IsIntegral(const Value& v) {
  if (v.if_int() || v.if_uint()) return true;
  // A double counts as an integer when it has no fraction, so 2.0 passes and 1.5 does not.
  // Infinity equals its own trunc, hence the separate finite test.
  if (const double* d = v.if_double()) return std::isfinite(*d) && std::trunc(*d) == *d;
  return false;
}

// Equality as JSON Schema has it: numbers by value (1 equals 1.0), objects
// by their members in any order.
bool SchemaEqual(const Value& a, const Value& b) {
  // Numbers are settled before the kind test because equal ones may be stored differently, such as
  // 1 and 1.0.
  if (a.is_number() && b.is_number()) {
    Value x = a.Normalized();
    Value y = b.Normalized();
    if (x.if_double() || y.if_double()) return x.ToDouble() == y.ToDouble();
    // A uint against an int counts as unequal, which relies on Normalized storing equal whole
    // numbers in the same form.
    if (x.if_uint() || y.if_uint()) return x.if_uint() && y.if_uint() && *x.if_uint() == *y.if_uint();
    return *x.if_int() == *y.if_int();
  }
  if (a.kind() != b.kind()) return false;
  if (const Array* xa = a.if_array()) {
    const Array& ya = *b.if_array();
    if (xa->size() != ya.size()) return false;
    for (size_t i = 0; i < xa->size(); ++i) {
      if (!SchemaEqual((*xa)[i], ya[i])) return false;
    }
    return true;
  }
  if (const Object* xo = a.if_object()) {
    const Object& yo = *b.if_object();
    // The loop looks up members of a in b, so it is the size test that catches extra members of b:
    // {"a":1} against {"a":1,"b":2}.
    if (xo->size() != yo.size()) return false;
    for (const Member& m : *xo) {
      const Value* other = yo.Find(m.key);
      if (other == nullptr || !SchemaEqual(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::string_view InstanceKind(const Value& v) {
  if (v.is_number()) return IsIntegral(v.Normalized()) ? "integer" : "number";
  return Value::KindName(v.kind());
}

std::string WantedTypes(unsigned mask) {
  std::string out;
  for (const auto& [name, bit] : kTypeNames) {
    if ((mask & bit) == 0) continue;
    if (!out.empty()) out += " or ";
    out += name;
  }
  return out;
}

}  // namespace

// One compiled schema, owning its subschemas. The defaults restrict nothing, so {} and true both
// compile to an untouched node. As a ParseGuide it also tells the parser which parts of a value to
// keep.
struct SchemaValidator::Node final : internal::ParseGuide {
  bool accept_nothing = false;  // the schema false
  unsigned types = kAllTypes;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  std::vector<std::string> required;
  // Turned off by "additionalProperties": false; a schema there leaves this on and fills
  // additional.
  bool additional_allowed = true;
  std::unique_ptr<Node> additional;  // when a schema
  std::unique_ptr<Node> items;
  std::optional<size_t> min_items;
  // An engaged but empty list matches nothing, so "enum": [] rejects whatever it is applied to.
  std::optional<std::vector<Value>> enum_values;
  std::unique_ptr<RE2> pattern;
  // Whether validation looks past the kind of the value (and a number's
  // value): into its members, elements or text.
  bool deep = false;

  // Null means the key is not declared; a declared property has a node even when its schema is {}.
  const Node* Property(std::string_view key) const {
    for (const auto& [name, node] : properties) {
      if (name == key) return node.get();
    }
    return nullptr;
  }

  // What a guided parse must keep of a value `node` validates: all of it
  // for an enum, which compares whole values; nothing past its kind when
  // validation stops there or no schema applies.
  static const ParseGuide* GuideOf(const Node* node) {
    if (node == nullptr || !node->deep) return nullptr;
    if (node->enum_values) return &internal::KeepAll();
    return node;
  }
  const ParseGuide* Member(std::string_view key) const override {
    const Node* child = Property(key);
    // A member no schema allows fails on its key alone.
    if (child == nullptr && additional_allowed) child = additional.get();
    return GuideOf(child);
  }
  const ParseGuide* Element() const override { return GuideOf(items.get()); }
};

namespace {

using Node = SchemaValidator::Node;

// Declared ahead because CompileKeyword and CompileNode call each other for nested schemas. where
// is the JSON Pointer of the schema being compiled, empty at the root.
Result<std::unique_ptr<Node>> CompileNode(const Value& schema, const std::string& where);

Result<unsigned> CompileTypes(const Value& type, const std::string& where) {
  auto bit_of = [&](const Value& name) -> Result<unsigned> {
    for (const auto& [n, bit] : kTypeNames) {
      if (name.AsString() == n && name.is_string()) return bit;
    }
    return Fail(where + ": unknown type " + Quoted(name));
  };
  if (type.is_string()) return bit_of(type);
  const Array* list = type.if_array();
  // An empty list would give mask 0, which admits no value, so it is refused.
  if (list == nullptr || list->empty()) return Fail(where + ": \"type\" must be a name or a list of names");
  // ["null","array"] becomes 1 | 32 = 33; a repeated name changes nothing.
  unsigned mask = 0;
  for (const Value& name : *list) {
    Result<unsigned> bit = bit_of(name);
    if (!bit) return Fail(bit.error());
    mask |= *bit;
  }
  return mask;
}

// Stores one keyword in its node field or fails with the place in the schema. Unknown keywords are
// errors, since ignoring one would accept values the schema meant to refuse.
Result<void> CompileKeyword(Node& node, const Member& m, const std::string& where) {
  const std::string at = where + "/" + m.key;
  if (m.key == "type") {
    Result<unsigned> types = CompileTypes(m.value, at);
    if (!types) return Fail(types.error());
    node.types = *types;
  } else if (m.key == "properties") {
    const Object* props = m.value.if_object();
    if (props == nullptr) return Fail(at + ": must be an object");
    for (const Member& p : *props) {
      // Property names are arbitrary and need pointer escaping, unlike the fixed keyword names in
      // at.
      std::string sub = at;
      AppendPointerToken(sub, p.key);
      Result<std::unique_ptr<Node>> child = CompileNode(p.value, sub);
      if (!child) return Fail(child.error());
      node.properties.emplace_back(p.key, std::move(*child));
    }
  } else if (m.key == "required") {
    const Array* names = m.value.if_array();
    if (names == nullptr) return Fail(at + ": must be a list of names");
    for (const Value& n : *names) {
      if (!n.is_string()) return Fail(at + ": must be a list of names");
      node.required.emplace_back(n.AsString());
    }
  } else if (m.key == "additionalProperties") {
    // A boolean is kept as a flag rather than compiled to a node, so a forbidden key is reported
    // by name at its parent object.
    if (const bool* b = m.value.if_bool()) {
      node.additional_allowed = *b;
    } else {
      Result<std::unique_ptr<Node>> child = CompileNode(m.value, at);
      if (!child) return Fail(child.error());
      node.additional = std::move(*child);
    }
  } else if (m.key == "items") {
    if (m.value.is_array()) return Fail(at + ": tuple items are not supported");
    Result<std::unique_ptr<Node>> child = CompileNode(m.value, at);
    if (!child) return Fail(child.error());
    node.items = std::move(*child);
  } else if (m.key == "minItems") {
    std::optional<int64_t> n = m.value.Normalized().ToInt64();
    // Negatives are refused before the cast, where -1 would wrap to a huge minimum.
    if (!n || *n < 0) return Fail(at + ": must be a whole number of at least 0");
    node.min_items = static_cast<size_t>(*n);
  } else if (m.key == "enum") {
    const Array* values = m.value.if_array();
    if (values == nullptr) return Fail(at + ": must be a list");
    node.enum_values = *values;
  } else if (m.key == "pattern") {
    if (!m.value.is_string()) return Fail(at + ": must be a string");
    RE2::Options opts;
    // RE2 would otherwise log a bad pattern; here its error text goes into the returned failure.
    opts.set_log_errors(false);
    auto re = std::make_unique<RE2>(std::string(m.value.AsString()), opts);
    if (!re->ok()) return Fail(at + ": " + re->error());
    node.pattern = std::move(re);
  } else {
    for (std::string_view a : kAnnotations) {
      if (m.key == a) return {};
    }
    return Fail((where.empty() ? std::string("/") : where) + ": unsupported schema keyword " +
                QuotedString(m.key));
  }
  return {};
}

Result<std::unique_ptr<Node>> CompileNode(const Value& schema, const std::string& where) {
  auto node = std::make_unique<Node>();
  if (const bool* b = schema.if_bool()) {
    // The early return leaves deep false: the schema false rejects a value without looking at it.
    node->accept_nothing = !*b;
    return node;
  }
  const Object* o = schema.if_object();
  if (o == nullptr) return Fail((where.empty() ? "/" : where) + ": a schema must be an object or a boolean");
  for (const Member& m : *o) {
    if (Result<void> r = CompileKeyword(*node, m, where); !r) return Fail(r.error());
  }
  // Computed after the loop because it depends on the combined keywords. types is left out, as
  // checking it needs just the kind or a number's value. A new keyword that looks inside a value
  // must be added here; otherwise a guided parse may drop what it needs and WriteCheck skips the
  // container.
  node->deep = !node->accept_nothing &&
               (!node->properties.empty() || !node->required.empty() || !node->additional_allowed ||
                node->additional || node->items || node->min_items || node->enum_values || node->pattern);
  return node;
}

Error Violation(const std::string& path, std::string_view what) {
  return Error((path.empty() ? std::string("/") : path) + ": " + std::string(what));
}

// Follows JSON Schema in treating integers as numbers: "number" admits 2 and 1.5, "integer" admits
// 2 and 2.0 but not 1.5.
bool TypeAdmits(unsigned types, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return types & kNullBit;
    case Value::Kind::kBool:
      return types & kBooleanBit;
    case Value::Kind::kString:
      return types & kStringBit;
    case Value::Kind::kArray:
      return types & kArrayBit;
    case Value::Kind::kObject:
      return types & kObjectBit;
    default:
      if (types & kNumberBit) return true;
      return (types & kIntegerBit) && IsIntegral(v.Normalized());
  }
}

// Stops at the first violation. path is one buffer shared by the whole recursion: callers append a
// token before descending and cut it off again afterwards. Keywords for another kind of value are
// ignored, so a pattern does not reject a number.
Result<void> ValidateNode(const Node& node, const Value& v, std::string& path) {
  if (node.accept_nothing) return Fail(Violation(path, "no value is allowed here"));
  if (node.types != kAllTypes && !TypeAdmits(node.types, v)) {
    std::string got(InstanceKind(v));
    // Includes the number itself, as in "/n: got number 1.5, want integer", since the kind alone
    // may not explain the refusal.
    if (v.is_number()) got += " " + Quoted(v.Normalized());
    return Fail(Violation(path, "got " + got + ", want " + WantedTypes(node.types)));
  }
  if (node.enum_values) {
    bool found = false;
    for (const Value& e : *node.enum_values) {
      if (SchemaEqual(e, v)) {
        found = true;
        break;
      }
    }
    if (!found) {
      std::string list;
      for (const Value& e : *node.enum_values) {
        if (!list.empty()) list += ", ";
        list += Quoted(e);
      }
      return Fail(Violation(path, Quoted(v) + " is not one of " + list));
    }
  }
  if (const std::string* s = v.if_string()) {
    // PartialMatch is unanchored, so pattern "b" accepts "abc"; a schema needs ^ and $ to
    // constrain the whole string.
    if (node.pattern && !RE2::PartialMatch(*s, *node.pattern)) {
      return Fail(Violation(path, QuotedString(*s) + " does not match pattern " +
                                      QuotedString(node.pattern->pattern())));
    }
    return {};
  }
  if (const Array* a = v.if_array()) {
    if (node.min_items && a->size() < *node.min_items) {
      return Fail(Violation(path, "has " + std::to_string(a->size()) + " items, want at least " +
                                      std::to_string(*node.min_items)));
    }
    if (node.items) {
      const size_t base = path.size();
      for (size_t i = 0; i < a->size(); ++i) {
        AppendPointerToken(path, std::to_string(i));
        Result<void> r = ValidateNode(*node.items, (*a)[i], path);
        // Restored before the result is tested, so path is right on both exits; the error already
        // holds its own copy. With "/hits", element 1 extends it to "/hits/1" and this cuts it
        // back to 5 characters.
        path.resize(base);
        if (!r) return r;
      }
    }
    return {};
  }
  if (const Object* o = v.if_object()) {
    // Missing names are looked for before any member is checked, so they are reported ahead of a
    // bad member value.
    for (const std::string& name : node.required) {
      if (!o->Contains(name)) return Fail(Violation(path, "missing required property " + QuotedString(name)));
    }
    const size_t base = path.size();
    for (const Member& m : *o) {
      const Node* child = node.Property(m.key);
      if (child == nullptr) {
        if (!node.additional_allowed) {
          return Fail(Violation(path, "property " + QuotedString(m.key) + " is not allowed"));
        }
        child = node.additional.get();
      }
      // Undeclared but allowed, with no schema for extras: the value can be anything.
      if (child == nullptr) continue;
      AppendPointerToken(path, m.key);
      Result<void> r = ValidateNode(*child, m.value, path);
      path.resize(base);
      if (!r) return r;
    }
  }
  return {};
}

}  // namespace

Result<SchemaValidator> SchemaValidator::Compile(const Value& schema) {
  Result<std::unique_ptr<Node>> root = CompileNode(schema, "");
  if (!root) return Fail(Error("json schema: " + root.error().message()));
  // The tree is const from here on and held by shared_ptr, so it can be shared without copying
  // nodes.
  return SchemaValidator(std::shared_ptr<const Node>(std::move(*root)));
}

Result<void> SchemaValidator::Validate(const Value& v) const {
  std::string path;
  return ValidateNode(*root_, v, path);
}

// The result may lack content this schema does not examine, so it suits Validate on the same
// validator rather than reading data from. A root that is not deep gives a null guide.
Result<Value> SchemaValidator::ParseForValidation(std::string_view text) const {
  return internal::ParseGuided(text, Node::GuideOf(root_.get()));
}

namespace {

// Deeper output is left to the parse, whose own depth limit then applies.
constexpr size_t kMaxCheckedDepth = 256;

}  // namespace

// out is the buffer being written. It is read again later by offset, so it must outlive the check
// and keep its earlier text in place.
WriteCheck::WriteCheck(const SchemaValidator& validator, const std::string& out)
    : root_(validator.root_), out_(out) {}

// Requires ended_ so that unfinished output does not pass. False does not prove a violation: raw
// text, keys with invalid UTF-8 and nesting past the limit also set failed_.
bool WriteCheck::Conforms() const { return !failed_ && ended_ && stack_.empty() && skip_ == 0; }

// Parses from start to the current end of the buffer, so it has to run right after the value's
// last character is written, before a comma or bracket follows.
bool WriteCheck::WholeValueConforms(const Node& node, size_t start) const {
  Result<Value> v = Parse(std::string_view(out_).substr(start));
  if (!v) return false;
  std::string path;
  return ValidateNode(node, *v, path).has_value();
}

// Finds the schema for the value about to start; a null node means that none applies. Returns
// false for a second top-level value.
bool WriteCheck::Next(const Node*& node) {
  if (stack_.empty()) {
    if (began_) return false;
    began_ = true;
    node = root_.get();
    return true;
  }
  Frame& f = stack_.back();
  // Array elements are counted here, as they begin, for the minItems test at the closing bracket.
  ++f.count;
  node = f.object ? f.member : f.node->items.get();
  return true;
}

void WriteCheck::Wrote(Token token, size_t start, std::string_view text, double number) {
  if (failed_) return;
  const bool begins = token == Token::kBeginObject || token == Token::kBeginArray;
  const bool ends = token == Token::kEndObject || token == Token::kEndArray;
  // skip_ counts open containers in a part not checked token by token. For {"a":[]} it goes 1, 2,
  // 1, 0, and at 0 the skipped value has ended. Scalars and keys inside leave it alone.
  if (skip_ > 0) {
    // Raw text may not even be JSON; only the parse can tell.
    if (token == Token::kRaw || (begins && ++skip_ + stack_.size() > kMaxCheckedDepth)) {
      failed_ = true;
    } else if (ends && --skip_ == 0) {
      TellContainersOnly(false);
      // whole_ is set when an enum awaits the finished container; it is null when the contents did
      // not matter.
      if (whole_ != nullptr && !WholeValueConforms(*whole_, whole_start_)) failed_ = true;
      whole_ = nullptr;
      if (stack_.empty()) ended_ = true;
    }
    return;
  }
  if (token == Token::kKey) {
    // A key the writer repairs is another key to the parse.
    if (stack_.empty() || !stack_.back().object || !utf8::Valid(text)) {
      failed_ = true;
      return;
    }
    Frame& f = stack_.back();
    const Node* child = f.node->Property(text);
    if (child == nullptr) {
      if (!f.node->additional_allowed) {
        failed_ = true;
        return;
      }
      child = f.node->additional.get();
    }
    // Runs on after a match because a name listed twice in required has two flags, and both must
    // be set.
    for (size_t i = 0; i < f.node->required.size(); ++i) {
      if (f.node->required[i] == text) f.seen[i] = true;
    }
    // Remembered for the value that follows this key; null lets that value be anything.
    f.member = child;
    return;
  }
  if (ends) {
    if (stack_.empty()) {
      failed_ = true;
      return;
    }
    // Moved out first, since pop_back destroys the frame while its flags and count are still
    // needed.
    const Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.object) {
      for (bool seen : f.seen) failed_ = failed_ || !seen;
    } else if (f.node->min_items && f.count < *f.node->min_items) {
      failed_ = true;
    }
    if (stack_.empty()) ended_ = true;
    return;
  }
  BeginValue(token, start, text, number);
}

// Settles a scalar at once. A container is pushed as a frame, skipped, or held back until its end
// for a full parse.
void WriteCheck::BeginValue(Token token, size_t start, std::string_view, double number) {
  const Node* node = nullptr;
  if (token == Token::kRaw || !Next(node)) {
    failed_ = true;
    return;
  }
  const bool container = token == Token::kBeginObject || token == Token::kBeginArray;
  if (node != nullptr && node->accept_nothing) {
    failed_ = true;
    return;
  }
  // What only the value's parse can answer: repaired strings against
  // patterns, whole values against enums.
  if (node != nullptr && (node->enum_values || (token == Token::kString && node->pattern))) {
    // An opening bracket has no complete text to parse yet, so the node and offset are kept until
    // Wrote sees the matching end. Type checking is left to that parse as well, hence the return
    // before the mask test below.
    if (container) {
      skip_ = 1;
      TellContainersOnly(true);
      whole_ = node;
      whole_start_ = start;
    } else if (!WholeValueConforms(*node, start)) {
      failed_ = true;
    } else if (stack_.empty()) {
      ended_ = true;
    }
    return;
  }
  if (node != nullptr && node->types != kAllTypes) {
    bool admitted = false;
    switch (token) {
      case Token::kNull:
        admitted = node->types & kNullBit;
        break;
      case Token::kBool:
        admitted = node->types & kBooleanBit;
        break;
      case Token::kString:
        admitted = node->types & kStringBit;
        break;
      case Token::kBeginObject:
        admitted = node->types & kObjectBit;
        break;
      case Token::kBeginArray:
        admitted = node->types & kArrayBit;
        break;
      // Number handling here must agree with TypeAdmits, or output could conform while being
      // written and fail Validate.
      case Token::kInteger:
        admitted = node->types & (kIntegerBit | kNumberBit);
        break;
      default:  // a number as written in its shortest form, which reads back as the same value
        admitted = (node->types & kNumberBit) ||
                   ((node->types & kIntegerBit) && std::isfinite(number) && std::trunc(number) == number);
    }
    if (!admitted) {
      failed_ = true;
      return;
    }
  }
  if (!container) {
    if (stack_.empty()) ended_ = true;
    return;
  }
  // The container's type has already been admitted and nothing inside can matter, so its contents
  // are just counted through. skip_ starts at 1 for the bracket now open.
  if (node == nullptr || !node->deep) {
    skip_ = 1;
    TellContainersOnly(true);
    return;
  }
  if (stack_.size() >= kMaxCheckedDepth) {
    failed_ = true;
    return;
  }
  Frame f{.node = node, .object = token == Token::kBeginObject};
  // Flags run parallel to required by index, one per entry, and must all be true when the object
  // closes.
  if (f.object) f.seen.assign(node->required.size(), false);
  stack_.push_back(std::move(f));
}

}  // namespace tavik::json
