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
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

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
  friend class WriteCheck;
  explicit SchemaValidator(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

// Checks one value against a schema while a Writer writes it, so that large
// output this program writes need not be parsed again to be checked:
//
//   std::string text;
//   json::Writer w(text);
//   json::WriteCheck check(validator, text);
//   w.Observe(&check);
//   ... write one value ...
//   if (!w.error() && check.Conforms()) ...  // Validate(Parse(text)) passes
//
// Conforms() is true only when one complete value was written and
// SchemaValidator::Validate would accept what Parse makes of the text. False
// says no more than "not shown": parse and validate the text for the
// verdict and its message. Strings under a "pattern" or "enum", values under
// an "enum" are parsed from the bytes just written and validated whole;
// Raw text is never vouched for. The validator and `out` must outlive it.
// One thread at a time.
class WriteCheck final : public WriteObserver {
 public:
  WriteCheck(const SchemaValidator& validator, const std::string& out);

  void Wrote(Token token, size_t start, std::string_view text, double number) override;
  [[nodiscard]] bool Conforms() const;

 private:
  struct Frame {
    const SchemaValidator::Node* node;
    bool object;
    size_t count = 0;                              // elements so far
    const SchemaValidator::Node* member = nullptr;  // the schema of the value after the last key
    std::vector<bool> seen;                        // by required name
  };
  // The schema of the value that begins now; false when none may.
  bool Next(const SchemaValidator::Node*& node);
  void BeginValue(Token token, size_t start, std::string_view text, double number);
  bool WholeValueConforms(const SchemaValidator::Node& node, size_t start) const;

  std::shared_ptr<const SchemaValidator::Node> root_;
  const std::string& out_;
  std::vector<Frame> stack_;
  // Inside a value checked no deeper than its kind, or checked whole once
  // it ends (`whole`, from `whole_start`): how many containers are open.
  size_t skip_ = 0;
  const SchemaValidator::Node* whole_ = nullptr;
  size_t whole_start_ = 0;
  bool began_ = false;  // the top-level value has begun
  bool ended_ = false;  // and is complete
  bool failed_ = false;
};

}  // namespace tavik::json
