/*
 * Checks how described structs become JSON text and schemas, and how text is decoded back into
 * them. The sample records come first, some with JsonFields tables that rename, omit or restrict
 * members; the tests then compare exact text, error messages and schema values. Full() supplies
 * one record with every member set, shared by the encoding and round-trip tests. The expected
 * literals depend on member order and table entries, so changing a record means changing its
 * strings too.
 */
#include "platform/json/record.h"

#include <gtest/gtest.h>

namespace tavik::json::testing_records {

// Has no field table, so its keys are the member names and its schema lists all four as required.
struct Hit {
  std::string video_id;
  double start = 0;
  float score = 0;
  std::vector<std::string> tags;
};
// Boost.Describe knows the members named here and no others, so a new field has to be added to
// this list as well as to the struct.
BOOST_DESCRIBE_STRUCT(Hit, (), (video_id, start, score, tags))

struct SearchOut {
  std::string query;
  std::string mode;
  int64_t total = 0;
  std::vector<Hit> hits;
  std::optional<std::vector<std::string>> warnings;
  std::optional<Hit> best;
  std::map<std::string, int> counts;
  // Free-form JSON: its schema comes out as {}, which accepts anything.
  Value extra;
  bool partial = false;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(SearchOut, (),
                      (query, mode, total, hits, warnings, best, counts, extra, partial, error))

inline FieldTable JsonFields(const SearchOut*) {
  // Entries go by the C++ member name, so total is the key here though JSON shows total_hits.
  // omit_empty has two effects: the key is dropped when the member is empty, and the schema leaves
  // it out of "required". Members with no entry, such as hits, keep the defaults.
  return {
      {"query", {.description = "检索词"}},
      {"mode", {.description = "检索方式", .enum_values = {"auto", "keyword", "semantic"}}},
      {"total", {.name = "total_hits"}},
      {"warnings", {.omit_empty = true}},
      {"best", {.omit_empty = true}},
      {"counts", {.omit_empty = true}},
      {"extra", {.omit_empty = true}},
      {"partial", {.omit_empty = true}},
      {"error", {.omit_empty = true}},
  };
}

// Narrow types give the range tests edges that a 64-bit integer or a double would not have.
struct Limits {
  int8_t small = 0;
  uint32_t count = 0;
  float ratio = 0;
};
BOOST_DESCRIBE_STRUCT(Limits, (), (small, count, ratio))

struct Filter {
  std::vector<std::string> kinds;
};
BOOST_DESCRIBE_STRUCT(Filter, (), (kinds))

inline FieldTable JsonFields(const Filter*) {
  return {{"kinds", {.omit_empty = true, .enum_values = {"grid", "shot"}}}};
}

// Contains itself through the vector, so a schema that wrote nested records out inline would have
// no end.
struct Node {
  std::string name;
  std::vector<Node> children;
};
BOOST_DESCRIBE_STRUCT(Node, (), (name, children))

}  // namespace tavik::json::testing_records

namespace tavik::json {
namespace {

using namespace testing_records;

SearchOut Full() {
  SearchOut out;
  out.query = "猫 <b>";
  out.mode = "keyword";
  out.total = 9007199254740993;  // beyond a double's exact integers
  out.hits = {{"ab", 1.5, 0.25f, {"x"}}, {"cd", 95, 1, {}}};
  // Engaged but empty, so omit_empty drops it from the expected text just as it would an unset
  // optional.
  out.warnings = std::vector<std::string>{};
  // 0.1f must come out as 0.1; printing it after widening to double would show
  // 0.10000000149011612.
  out.best = Hit{"ab", 0, 0.1f, {}};
  // Inserted with b first, but std::map iterates in key order, so the text has "a" before "b".
  out.counts = {{"b", 2}, {"a", 1}};
  out.extra = Object{{"k", Array{1, "v"}}};
  out.partial = true;
  out.error = "e";
  return out;
}

TEST(RecordTest, EncodesInMemberOrderWithTableNames) {
  EXPECT_EQ(Marshal(Full()).value(),
            R"({"query":"猫 <b>","mode":"keyword","total_hits":9007199254740993,)"
            R"("hits":[{"video_id":"ab","start":1.5,"score":0.25,"tags":["x"]},)"
            R"({"video_id":"cd","start":95,"score":1,"tags":[]}],)"
            R"("best":{"video_id":"ab","start":0,"score":0.1,"tags":[]},)"
            R"("counts":{"a":1,"b":2},"extra":{"k":[1,"v"]},"partial":true,"error":"e"})");
}

// The empty values dropped here are unset optionals, an empty map, a null Value, false and "".
TEST(RecordTest, OmitEmptyLeavesOutEmptyMembersOnly) {
  // Members without omit_empty stay even when empty; lists are [] not null.
  EXPECT_EQ(Marshal(SearchOut{}).value(), R"({"query":"","mode":"","total_hits":0,"hits":[]})");
}

TEST(RecordTest, RoundTripsThroughText) {
  SearchOut in = Full();
  // Indentation changes whitespace and escape_html the spelling of < and >; neither may change
  // what is decoded.
  Result<std::string> text = Marshal(in, {.indent = true, .escape_html = true});
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("猫 \u003cb\u003e")"), std::string::npos);
  Result<SearchOut> out = Unmarshal<SearchOut>(*text);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Compares encoded text because the records define no operator==. One difference does not show
  // this way: the engaged but empty warnings list is omitted on writing and so comes back unset.
  EXPECT_EQ(Marshal(*out).value(), Marshal(in).value());
  // A detour through double would give 9007199254740992.
  EXPECT_EQ(out->total, 9007199254740993);
  EXPECT_EQ(out->hits[0].score, 0.25f);
}

// A null and a missing key both leave the optional unset, while [] engages it with no elements.
TEST(RecordTest, NullIsToldApartFromAnEmptyList) {
  struct Case {
    std::string_view in;
    bool engaged;
  };
  for (const Case& c : {Case{R"({"warnings":null})", false}, Case{R"({})", false},
                        Case{R"({"warnings":[]})", true}}) {
    SCOPED_TRACE(c.in);
    Result<SearchOut> out = Unmarshal<SearchOut>(c.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->warnings.has_value(), c.engaged);
  }
}

TEST(RecordTest, AbsentAndUnknownKeys) {
  Result<SearchOut> out = Unmarshal<SearchOut>(R"({"query":"q","unknown":{"deep":[1]},"hits":null})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->query, "q");
  EXPECT_EQ(out->total, 0);
  EXPECT_TRUE(out->hits.empty());
  EXPECT_FALSE(out->best.has_value());
  EXPECT_TRUE(out->extra.is_null());

  // Decoding into an existing record keeps what the input does not mention.
  SearchOut existing;
  existing.mode = "auto";
  // For a plain string null acts like an absent key, so "auto" survives where a reset would leave
  // "".
  ASSERT_TRUE(Decode(Parse(R"({"query":"x","mode":null})").value(), existing).has_value());
  EXPECT_EQ(existing.mode, "auto");
  EXPECT_EQ(existing.query, "x");
}

struct DecodeErrorCase {
  std::string_view in;
  std::string_view want;
};

// Paths use JSON names, so total is reported as "total_hits". A list element adds [i] and a member
// or map entry adds .key, which gives hits[1].score for the second hit. A mismatch at the top
// level has no path and reads "value" instead.
TEST(RecordTest, DecodeErrorsNameTheField) {
  const DecodeErrorCase cases[] = {
      {R"({"query":5})", R"(json: cannot unmarshal number 5 into field "query" of type string)"},
      {R"({"total_hits":"9"})",
       R"(json: cannot unmarshal string into field "total_hits" of type integer)"},
      {R"({"total_hits":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "total_hits" of type integer)"},
      {R"({"hits":[{},{"score":"x"}]})",
       R"(json: cannot unmarshal string into field "hits[1].score" of type number)"},
      {R"({"hits":[{"tags":[1]}]})",
       R"(json: cannot unmarshal number 1 into field "hits[0].tags[0]" of type string)"},
      {R"({"hits":{}})", R"(json: cannot unmarshal object into field "hits" of type array)"},
      {R"({"counts":{"a":true}})",
       R"(json: cannot unmarshal boolean into field "counts.a" of type integer)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<SearchOut> out = Unmarshal<SearchOut>(c.in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
  }
}

// 128 is one past int8_t's 127, -1 is below the unsigned minimum, 18446744073709551615 is 2^64-1
// and so beyond int64_t as well, and 1e39 exceeds float's maximum of about 3.4e38.
TEST(RecordTest, NumbersAreRangeChecked) {
  const DecodeErrorCase cases[] = {
      {R"({"small":128})",
       R"(json: cannot unmarshal number 128 into field "small" of type integer (out of range))"},
      {R"({"count":-1})",
       R"(json: cannot unmarshal number -1 into field "count" of type integer (out of range))"},
      {R"({"count":18446744073709551615})",
       R"(json: cannot unmarshal number 18446744073709551615 into field "count" of type integer (out of range))"},
      {R"({"ratio":1e39})",
       R"(json: cannot unmarshal number 1e+39 into field "ratio" of type number (out of range))"},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Limits> out = Unmarshal<Limits>(c.in);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.want);
  }
  // The end values themselves must pass: -128 for int8_t and 2^32-1 for uint32_t.
  Result<Limits> ok = Unmarshal<Limits>(R"({"small":-128,"count":4294967295,"ratio":2})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->small, -128);
  EXPECT_EQ(ok->count, 4294967295u);
}

TEST(RecordTest, SchemaDescribesNestedListsOptionalsAndEnums) {
  Result<Value> schema = SchemaOf<SearchOut>();
  ASSERT_TRUE(schema.has_value()) << schema.error().message();
  const char* hit =
      R"({"type":"object","properties":{"video_id":{"type":"string"},"start":{"type":"number"},)"
      R"("score":{"type":"number"},"tags":{"type":["null","array"],"items":{"type":"string"}}},)"
      R"("required":["video_id","start","score","tags"],"additionalProperties":false})";
  std::string nullable_hit = hit;
  // An optional record adds null to its own type. find stops at the first "object", which is the
  // outer type, and 8 is the length of that word with its quotes.
  nullable_hit.replace(nullable_hit.find(R"("object")"), 8, R"(["null","object"])");
  // Lists admit null whether optional or not, so hits and warnings share the same type. The map is
  // a plain object whose additionalProperties describe its values.
  Result<Value> want = Parse(std::string(R"({"type":"object","properties":{)") +
                             R"("query":{"description":"检索词","type":"string"},)" +
                             R"("mode":{"description":"检索方式","type":"string",)" +
                             R"("enum":["auto","keyword","semantic"]},)" +
                             R"("total_hits":{"type":"integer"},)" +
                             R"("hits":{"type":["null","array"],"items":)" + hit + "}," +
                             R"("warnings":{"type":["null","array"],"items":{"type":"string"}},)" +
                             R"("best":)" + nullable_hit + "," +
                             R"("counts":{"type":"object","additionalProperties":{"type":"integer"}},)" +
                             R"("extra":{},"partial":{"type":"boolean"},"error":{"type":"string"}},)" +
                             R"("required":["query","mode","total_hits","hits"],)" +
                             R"("additionalProperties":false})");
  ASSERT_TRUE(want.has_value()) << want.error().message();
  EXPECT_EQ(*schema, *want) << Serialize(*schema, {.indent = true}).value();
  // Properties keep the record's member order.
  std::string text = Serialize(*schema).value();
  EXPECT_LT(text.find("\"query\""), text.find("\"mode\""));
  EXPECT_LT(text.find("\"mode\""), text.find("\"total_hits\""));
}

TEST(RecordTest, EnumValuesOfAListGoOnItsItems) {
  // The sole member has omit_empty, so the schema has no "required" key.
  EXPECT_EQ(SchemaOf<Filter>().value(),
            Parse(R"({"type":"object","properties":{"kinds":{"type":["null","array"],)"
                  R"("items":{"type":"string","enum":["grid","shot"]}}},"additionalProperties":false})")
                .value());
}

TEST(RecordTest, RecursiveRecordHasNoSchemaButStillConverts) {
  Result<Value> schema = SchemaOf<Node>();
  ASSERT_FALSE(schema.has_value());
  EXPECT_NE(schema.error().message().find("recursive record"), std::string::npos);

  Node tree{"root", {{"leaf", {}}}};
  EXPECT_EQ(Marshal(tree).value(), R"({"name":"root","children":[{"name":"leaf","children":[]}]})");
  // Conversion follows the data, which ends at the leaf, so it terminates where following the type
  // would not.
  Result<Node> back = Unmarshal<Node>(Marshal(tree).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->children[0].name, "leaf");
}

// JSON has no spelling for NaN, so Marshal returns an error rather than text.
TEST(RecordTest, NonFiniteMemberFailsMarshal) {
  Hit h;
  h.start = std::numeric_limits<double>::quiet_NaN();
  Result<std::string> text = Marshal(h);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace tavik::json
