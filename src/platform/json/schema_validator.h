// A JSON Schema validator for the schemas this program writes: those of
// SchemaOf, with the tools' overrides and tightenings on top.
//
//   Result<SchemaValidator> v = SchemaValidator::Compile(*SchemaOf<SearchArgs>());
//   if (Result<void> ok = v->Validate(args); !ok) ...
//   // "/folders/0: "  " does not match pattern "\\S""
//
// Keywords: "type" (a name or a list of names; "integer" admits numbers
// without a fraction, "number" admits integers), "properties", "required",
// "additionalProperties" (false, true or a schema), "items" (one schema for
// every element), "minItems", "enum" (numbers compare by value) and
// "pattern" (RE2 syntax, unanchored, over UTF-8). The schemas true and false
// are understood. Annotations ("description", "title", "default", "format",
// ...) are ignored; any other keyword, "$ref" among them, fails Compile, so a
// schema never passes values that its author meant to refuse.
//
// Validation stops at the first violation and names its place as a JSON
// Pointer ("/hits/3/score"; "/" for the whole value). RE2's \S, \s and \w are
// ASCII classes: "\S" is met by any character but ASCII white space.
//
// Immutable once compiled, cheap to copy (shared); Validate may run on any
// number of threads at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/json/value.h"

namespace tavik::json {

class SchemaValidator {
 public:
  [[nodiscard]] static Result<SchemaValidator> Compile(const Value& schema);

  // Nothing when `v` conforms, else the first violation.
  [[nodiscard]] Result<void> Validate(const Value& v) const;

  // Parses `text` keeping only what Validate looks at: in place of a value
  // it checks no deeper than its kind, an empty one of that kind (numbers
  // stay). Validate then answers for the result exactly as for Parse's;
  // parse errors are Parse's. For checking large texts this program wrote,
  // without building all of their tree.
  [[nodiscard]] Result<Value> ParseForValidation(std::string_view text) const;

  struct Node;

 private:
  explicit SchemaValidator(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace tavik::json
