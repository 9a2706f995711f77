/*
 * Sends the same instances down three routes that must agree: Validate on a full parse, Validate
 * on the pruned tree from ParseForValidation, and a WriteCheck listening to a Writer. RunCases
 * drives this from tables that pair an instance with its expected message. The remaining tests
 * cover what such tables can't express: schemas that Compile refuses, writer calls made without a
 * parsed Value behind them, and the exact tree the guided parse keeps. Schemas come from SchemaOf
 * over the structs below or from JSON literals.
 */
#include "platform/json/schema_validator.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/json/record.h"

namespace tavik::json::schema_testing {

// Has no field table, so all three members are required: a near without tags must fail. A null
// tags still conforms, since the schema of a vector admits null as well as an array.
struct Clip {
  std::string video_id;
  double start = 0;
  std::vector<std::string> tags;
};
// Boost.Describe knows only the members listed here, so a new field must be added to this list
// before code built on the descriptors can see it.
BOOST_DESCRIBE_STRUCT(Clip, (), (video_id, start, tags))

struct Query {
  // Absent from the field table below, which makes it the one required member: {} fails for want
  // of it.
  std::vector<std::string> folders;
  std::string mode;
  int64_t limit = 0;
  bool exact = false;
  std::optional<Clip> near;
  // Keys are free but each value must be an integer, so an error path can contain any key text.
  std::map<std::string, int> weights;
  // Admits any JSON value, nested ones included.
  Value extra;
};
BOOST_DESCRIBE_STRUCT(Query, (), (folders, mode, limit, exact, near, weights, extra))

inline FieldTable JsonFields(const Query*) {
  // omit_empty takes a property out of the required list, so {"folders": ["/a"]} alone conforms.
  // enum_values limits mode to the two names, which the error message lists in this order.
  return {{"mode", {.omit_empty = true, .enum_values = {"auto", "keyword"}}},
          {"limit", {.omit_empty = true}},
          {"exact", {.omit_empty = true}},
          {"near", {.omit_empty = true}},
          {"weights", {.omit_empty = true}},
          {"extra", {.omit_empty = true}}};
}

// Bad JSON in a test's own literal is recorded as a failure and yields null, so the caller goes on
// without reading an empty Result.
Value MustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Holds views only, so the text must live until RunCases returns. Messages joined with + inside
// the call's braces do, because those temporaries last to the end of the full expression.
struct Case {
  std::string_view instance;
  std::string_view error;  // "" when the instance conforms
};

// Whether a WriteCheck vouches for `v` as a Writer writes it.
bool CheckedWhileWritten(const SchemaValidator& validator, const Value& v) {
  std::string text;
  Writer w(text);
  WriteCheck check(validator, text);
  // Must come before the first write, as the check has to hear the value from its beginning.
  w.Observe(&check);
  w.Write(v);
  EXPECT_FALSE(w.error());
  return check.Conforms();
}

// Each case through the whole parse, through the guided one and through the
// check while writing, which must answer alike.
void RunCases(const SchemaValidator& validator, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    // Stricter than the contract of WriteCheck, where false means only "not shown": for a plain
    // tree written by Write, every conforming instance in the tables must be vouched for.
    EXPECT_EQ(CheckedWhileWritten(validator, MustParse(c.instance)), c.error.empty());
    Result<Value> pruned = validator.ParseForValidation(c.instance);
    // A failed ASSERT leaves RunCases, skipping the remaining cases, but the calling test carries
    // on.
    ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
    // Both trees must give the same message to the letter, so pruning has to keep whatever a
    // message quotes or counts.
    for (const Value& v : {MustParse(c.instance), *pruned}) {
      Result<void> r = validator.Validate(v);
      if (c.error.empty()) {
        // The streamed part is evaluated only on failure, so error() is not called on a successful
        // result.
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST(SchemaValidatorTest, ChecksWhatRecordSchemasSay) {
  Result<Value> schema = SchemaOf<Query>();
  ASSERT_TRUE(schema.has_value());
  Result<SchemaValidator> v = SchemaValidator::Compile(*schema);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // 5.0 passes as an integer and 2.5 does not. In the last case the key "b/c~" appears in the path
  // as "b~1c~0", because a JSON Pointer writes ~ as ~0 and / as ~1.
  RunCases(*v, {
      {R"({"folders": ["/a"]})", ""},
      {R"({"folders": null})", ""},
      {R"({"folders": [], "mode": "keyword", "limit": 5, "exact": true})", ""},
      {R"({"folders": ["/a"], "limit": 5.0})", ""},
      {R"({"folders": ["/a"], "extra": {"any": [1, "x"]}})", ""},
      {R"({"folders": ["/a"], "near": null})", ""},
      {R"({"folders": ["/a"], "near": {"video_id": "x", "start": 1, "tags": null}})", ""},
      {R"({})", R"(/: missing required property "folders")"},
      {R"([])", "/: got array, want object"},
      {R"({"folders": "/a"})", "/folders: got string, want null or array"},
      {R"({"folders": [1]})", "/folders/0: got integer 1, want string"},
      {R"({"folders": [], "limit": 2.5})", "/limit: got number 2.5, want integer"},
      {R"({"folders": [], "limit": "5"})", "/limit: got string, want integer"},
      {R"({"folders": [], "mode": "fuzzy"})", R"(/mode: "fuzzy" is not one of "auto", "keyword")"},
      {R"({"folders": [], "colour": "red"})", R"(/: property "colour" is not allowed)"},
      {R"({"folders": [], "near": {"video_id": "x", "start": 1}})",
       R"(/near: missing required property "tags")"},
      {R"({"folders": [], "near": {"video_id": "x", "start": "1", "tags": []}})",
       "/near/start: got string, want number"},
      {R"({"folders": [], "weights": {"a": 1, "b/c~": 0.5}})", "/weights/b~1c~0: got number 0.5, want integer"},
  });
}

TEST(SchemaValidatorTest, ChecksTighteningsAndOverrides) {
  // folders and hits name "array" alone, so null is refused there, while segments lists "null"
  // too. The pattern reads \\S because the raw literal is still JSON, where the backslash needs
  // its own escape; messages quote it in the same escaped form.
  Value schema = MustParse(R"({
    "type": "object",
    "properties": {
      "folders": {"type": "array", "minItems": 1, "items": {"type": "string", "pattern": "\\S"}},
      "video_id": {"type": "string", "pattern": "^[0-9a-f]{64}$"},
      "hits": {"type": "array", "items": {"type": "object"}},
      "segments": {"type": ["null", "array"], "items": {"type": "object"}},
      "anything": {},
      "never": false
    },
    "additionalProperties": false
  })");
  Result<SchemaValidator> v = SchemaValidator::Compile(schema);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const std::string id(64, 'a');
  // Still 64 characters long, so only the capital letter at the end can break the pattern.
  const std::string id_upper = std::string(63, 'a') + "A";
  const std::string vid = R"({"video_id": ")" + id + R"("})";
  // Dropping one character leaves 63, and the next string has 65; together they pin the length
  // from both sides.
  const std::string vid63 = R"({"video_id": ")" + id.substr(1) + R"("})";
  const std::string vid65 = R"({"video_id": ")" + id + R"(a"})";
  const std::string vid_upper = R"({"video_id": ")" + id_upper + R"("})";
  // Starts with the quote that closes the offending value, so a case puts only the path, an
  // opening quote and the value in front.
  const std::string want_pattern = R"(" does not match pattern "^[0-9a-f]{64}$")";
  RunCases(*v, {
      {R"({"folders": ["/a", " b "]})", ""},
      {R"({"folders": null})", "/folders: got null, want array"},
      {R"({"folders": []})", "/folders: has 0 items, want at least 1"},
      {R"({"folders": ["/a", "  "]})", R"(/folders/1: "  " does not match pattern "\\S")"},
      {R"({"folders": ["\t\n"]})", R"(/folders/0: "\t\n" does not match pattern "\\S")"},
      // RE2's \S is ASCII: an ideographic space is not white space to it.
      {"{\"folders\": [\"\u3000\"]}", ""},
      {vid, ""},
      {vid63, "/video_id: \"" + id.substr(1) + want_pattern},
      {vid65, "/video_id: \"" + id + "a" + want_pattern},
      {vid_upper, "/video_id: \"" + id_upper + want_pattern},
      {R"({"hits": [{}, {"a": 1}]})", ""},
      {R"({"hits": [{}, 3]})", "/hits/1: got integer 3, want object"},
      {R"({"hits": null})", "/hits: got null, want array"},
      {R"({"segments": null})", ""},
      {R"({"segments": [[]]})", "/segments/0: got array, want object"},
      {R"({"anything": [null, {"x": true}]})", ""},
      {R"({"never": 1})", "/never: no value is allowed here"},
  });
}

TEST(SchemaValidatorTest, EnumComparesNumbersByValue) {
  // The parsed schema is a temporary that is gone after this statement, so the validator must not
  // point into it.
  Result<SchemaValidator> v = SchemaValidator::Compile(MustParse(R"({"enum": [1, "1", [2.0], {"a": null}]})"));
  ASSERT_TRUE(v.has_value());
  // By-value comparison reaches into arrays: [2] matches [2.0]. Value's own operator== would not
  // do, as it tells 1 from 1.0. The number 1 and the string "1" remain distinct entries, and the
  // message prints 2.0 as 2.
  RunCases(*v, {
      {"1.0", ""},
      {"\"1\"", ""},
      {"[2]", ""},
      {R"({"a": null})", ""},
      {"2", R"(/: 2 is not one of 1, "1", [2], {"a":null})"},
      {"true", R"(/: true is not one of 1, "1", [2], {"a":null})"},
  });
}

TEST(SchemaValidatorTest, CompileRefusesWhatItCannotCheck) {
  struct Bad {
    std::string_view schema;
    std::string_view error;
  };
  // The path in each message points into the schema, not into an instance. A single unsupported
  // keyword inside a property is enough to fail the whole Compile.
  for (const Bad& c : {
           Bad{R"({"type": "object", "properties": {"n": {"type": "integer", "minimum": 0}}})",
               R"(json schema: /properties/n: unsupported schema keyword "minimum")"},
           Bad{R"({"$ref": "#/$defs/x"})", R"(json schema: /: unsupported schema keyword "$ref")"},
           Bad{R"({"type": "text"})", R"(json schema: /type: unknown type "text")"},
           Bad{R"({"type": []})", R"(json schema: /type: "type" must be a name or a list of names)"},
           Bad{R"({"pattern": "(("})", "json schema: /pattern: missing ): (("},
           Bad{R"({"items": [{}]})", "json schema: /items: tuple items are not supported"},
           Bad{R"({"minItems": -1})", "json schema: /minItems: must be a whole number of at least 0"},
           Bad{R"("object")", "json schema: /: a schema must be an object or a boolean"},
       }) {
    SCOPED_TRACE(c.schema);
    Result<SchemaValidator> v = SchemaValidator::Compile(MustParse(c.schema));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error);
  }
  // Annotations alone leave a schema without constraints, which still compiles.
  EXPECT_TRUE(SchemaValidator::Compile(MustParse(R"({"description": "x", "title": "t", "default": 1})"))
                  .has_value());
}

TEST(SchemaValidatorTest, PatternMatchesUtf8Characters) {
  Result<SchemaValidator> v = SchemaValidator::Compile(MustParse(R"({"pattern": "^.{2}$"})"));
  ASSERT_TRUE(v.has_value());
  // The two characters take six bytes in UTF-8, so {2} must count characters. The number 7
  // conforms because a pattern applies to strings only.
  RunCases(*v, {{R"("视频")", ""}, {R"("视频x")", R"(/: "视频x" does not match pattern "^.{2}$")"}, {"7", ""}});
}

// What only the writer sees: strings and keys before their repair, raw
// text, floats, values cut short. Whatever the check vouches for, Validate
// accepts as parsed from the same text.
TEST(SchemaValidatorTest, WriteCheckVouchesOnlyForWhatValidateAccepts) {
  const SchemaValidator v = *SchemaValidator::Compile(MustParse(R"({
    "type": "object", "required": ["n"], "additionalProperties": false,
    "properties": {
      "n": {"type": "integer"},
      "tag": {"type": "string", "pattern": "^[a-z]+$"},
      "free": {},
      "rows": {"type": "array", "minItems": 1, "items": {"type": "object"}}
    }
  })"));
  struct WriteCase {
    std::string_view name;
    std::function<void(Writer&)> write;
    // False does not imply an invalid text: the array given to Raw under "free" would validate,
    // yet must not be vouched for.
    bool vouched;
  };
  // 1e21 lies beyond the 64-bit range but has no fraction, so it counts as an integer, as does
  // 16777216.0f; 0.1f does not.
  const WriteCase cases[] = {
      {"integer", [](Writer& w) { w.BeginObject().Key("n").Int(3).EndObject(); }, true},
      {"whole float", [](Writer& w) { w.BeginObject().Key("n").Float(16777216.0f).EndObject(); }, true},
      {"fractional float", [](Writer& w) { w.BeginObject().Key("n").Float(0.1f).EndObject(); }, false},
      {"whole double in exponent form", [](Writer& w) { w.BeginObject().Key("n").Double(1e21).EndObject(); }, true},
      {"string under a pattern",
       [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("tag").String("abc").EndObject(); }, true},
      {"string the writer repairs out of its pattern",
       [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("tag").String("ab\xff").EndObject(); }, false},
      {"key the writer repairs", [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("n\xff").Int(1).EndObject(); },
       false},
      {"raw text, however valid", [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("free").Raw("[1]").EndObject(); },
       false},
      {"missing required", [](Writer& w) { w.BeginObject().Key("free").Null().EndObject(); }, false},
      {"a repeated key, wrong the second time",
       [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("n").String("1").EndObject(); }, false},
      {"unknown key", [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("other").Int(1).EndObject(); }, false},
      {"too few rows",
       [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("rows").BeginArray().EndArray().EndObject(); }, false},
      {"a row that is no object",
       [](Writer& w) { w.BeginObject().Key("n").Int(1).Key("rows").BeginArray().Int(1).EndArray().EndObject(); },
       false},
      {"rows whose insides no schema looks at",
       [](Writer& w) {
         // The schema asks only that a row be an object, so neither the nesting nor the string in
         // need of repair may cost the verdict.
         w.BeginObject().Key("n").Int(1).Key("rows").BeginArray().BeginObject().Key("x").BeginArray().Int(1);
         w.BeginObject().Key("y").String("\xff").EndObject().EndArray().EndObject().EndArray().EndObject();
       },
       true},
      // Inside the rows the check hears only of containers; after them, of
      // every token again.
      {"a member after the rows, out of its pattern",
       [](Writer& w) {
         w.BeginObject().Key("n").Int(1).Key("rows").BeginArray().BeginObject().Key("x").String("y").EndObject();
         w.EndArray().Key("tag").String("AB").EndObject();
       },
       false},
      {"raw text inside a row",
       [](Writer& w) {
         // No schema looks at x, but raw text must be noticed at any depth.
         w.BeginObject().Key("n").Int(1).Key("rows").BeginArray().BeginObject().Key("x").Raw("1").EndObject();
         w.EndArray().EndObject();
       },
       false},
      {"cut short", [](Writer& w) { w.BeginObject().Key("n").Int(1); }, false},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    Writer w(text);
    // A check follows one top-level value, so each case needs its own text, writer and check.
    WriteCheck check(v, text);
    w.Observe(&check);
    c.write(w);
    EXPECT_EQ(check.Conforms(), c.vouched) << text;
    // A false answer promises nothing about the text, so there is nothing further to compare.
    if (!check.Conforms()) continue;
    Result<Value> parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_TRUE(v.Validate(*parsed).has_value()) << text;
  }
}

// The guided parse builds only what the schema looks at, yet reads the
// whole text: a fault anywhere, skipped parts included, is Parse's error.
TEST(SchemaValidatorTest, ParseForValidationKeepsTheOutlineAndChecksEverything) {
  // A row matters only by its kind, tag by its characters and pick by its whole content, so the
  // three are kept to different depths. Other keys are allowed here, since additionalProperties is
  // not set.
  const SchemaValidator v = *SchemaValidator::Compile(MustParse(R"({
    "type": "object", "required": ["rows"],
    "properties": {
      "rows": {"type": "array", "items": {"type": "object"}},
      "tag": {"type": "string", "pattern": "^t"},
      "pick": {"enum": [{"a": [1, 2]}]},
      "n": {"type": "integer"}
    }
  })"));
  struct Shape {
    std::string_view text;
    std::string_view kept;
  };
  // Several texts break the schema, because this parse only prunes and leaves the verdict to
  // Validate. The 2.5 stays, as Validate needs it to refuse n, and a repeated "rows" keeps the
  // later array. The list type is spelled out because bare inner braces would give the loop no
  // type to deduce.
  for (const Shape& c : std::initializer_list<Shape>{
           {R"({"rows":[{"a":"x","b":[1,{"c":null}]},{}],"tag":"tx","n":3})",
            R"({"rows":[{},{}],"tag":"tx","n":3})"},
           {R"({"pick":{"a":[1,2]},"other":{"deep":[true]},"n":2.5})", R"({"pick":{"a":[1,2]},"other":{},"n":2.5})"},
           {R"({"rows":[],"rows":[{"x":1}]})", R"({"rows":[{}]})"},
           {R"([{"x":1},"s",7])", R"([{},"",7])"},
           {R"("text")", R"("text")"},
       }) {
    SCOPED_TRACE(c.text);
    Result<Value> kept = v.ParseForValidation(c.text);
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    // Ignores member order but tells 3 from 3.0, so numbers must keep their kind.
    EXPECT_EQ(*kept, MustParse(c.kept));
  }
  // All but the text after the closing bracket have their fault inside a row, the part that is not
  // built.
  for (std::string_view bad : {
           R"({"rows":[{"a":"x",}]})",
           R"({"rows":[{"a":1e999}]})",
           "{\"rows\":[{\"a\":\"\xff\"}]}",
           R"({"rows":[{"a":[1,2}]})",
           R"({"rows":[{"a":1}]} x)",
           R"({"rows":[{"a":)",
       }) {
    SCOPED_TRACE(bad);
    Result<Value> whole = Parse(bad);
    Result<Value> kept = v.ParseForValidation(bad);
    ASSERT_FALSE(whole.has_value());
    ASSERT_FALSE(kept.has_value());
    // Equal messages show that the skipping path reports the same fault as the full parse.
    EXPECT_EQ(kept.error().message(), whole.error().message());
  }
}

}  // namespace tavik::json::schema_testing
