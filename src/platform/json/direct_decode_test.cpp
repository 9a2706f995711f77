/*
 * Holds the direct decoder and the pull reader to the answers of the slower route through a parsed
 * tree. A table of texts is decoded both ways into the same record type, and the results are
 * compared once written back as JSON. Another test starts from a filled record to show what
 * decoding leaves alone. The last one feeds a schema check from the reader while it skips over a
 * text, then validates the parsed tree of that text against the same compiled schema.
 */
#include "platform/json/direct_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/schema_validator.h"

namespace tavik::json::direct_testing {

// Reached both through an optional and through a list, so record decoding is exercised on an
// existing target and on freshly appended elements.
struct Inner {
  int32_t n = 0;
  std::optional<std::string> s;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (n, s))

struct Args {
  // The members between them reach each direct form: string, integer, both floating widths, bool,
  // list, optional and record. `any` and `m` have no direct form, so they are read as a span,
  // parsed, and decoded by their Codec.
  std::string query;
  int64_t limit = 0;
  double score = 0;
  float f = 0;
  uint8_t small = 0;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  Value any;
  std::map<std::string, int> m;
};
// A member missing from this list is invisible to the codecs, and its key would be skipped as
// unknown. Keep the list in step with the struct, and in the struct's namespace, where
// Boost.Describe looks for it.
BOOST_DESCRIBE_STRUCT(Args, (), (query, limit, score, f, small, flag, tags, inner, list, any, m))
inline FieldTable JsonFields(const Args*) { return {{"limit", {.name = "max_hits"}}, {"inner", {.omit_empty = true}}}; }

// Puts the nesting under a key that Args lacks, so it is the reader's Skip that meets the depth,
// not the recursion of the decoders. For example, "[" and "]" at depth 2 give {"unknown":[[]]},
// three levels counting the outer object.
std::string Nested(std::string_view open, int depth, std::string_view close) {
  std::string s = R"({"unknown":)";
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s + "}";
}

// Every text either decodes directly to exactly what Unmarshal makes of it,
// or is declined; what Unmarshal refuses is always declined.
TEST(DecodeDirect, AgreesWithTheTreeOrDeclines) {
  // `direct` is whether the direct route must accept the whole text. False does not mean that the
  // text is bad JSON: a key given twice is declined only because merging is left to the tree.
  struct Case {
    std::string name;
    std::string text;
    bool direct;
  };
  // The integer limits follow from the decoder trying int64 first and then uint64:
  // 9223372036854775808 reads as uint64 but does not fit `limit`, while 18446744073709551615 may
  // still go into a double. For zeros with huge exponents, the fraction digits count too: ten of
  // them take -2147483638 to -2147483648, still accepted, and two take -2147483647 to -2147483649,
  // declined.
  const std::vector<Case> cases = {
      {"empty object", "{}", true},
      {"null leaves the record", "null", true},
      {"every member",
       R"({"query":"q","max_hits":7,"score":0.25,"f":1.5,"small":255,"flag":true,"tags":["a","b"],)"
       R"("inner":{"n":-3,"s":"x"},"list":[{"n":1},{"s":null}],"any":{"k":[1,"two",null,1.5]},"m":{"b":2,"a":1}})",
       true},
      {"white space everywhere", " \t\n{ \"query\" : \"q\" , \"tags\" : [ \"a\" ] }\r\n", true},
      {"escapes", R"({"query":"a\"b\\c\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00\u0000"})", true},
      {"raw UTF-8", "{\"query\":\"\xe6\xa3\x80\xe7\xb4\xa2\xf0\x9f\x98\x80\"}", true},
      {"a member's own name is not its key", R"({"limit":5})", true},
      {"nulls", R"({"query":null,"max_hits":null,"tags":null,"inner":null,"flag":null,"any":null})", true},
      {"unknown keys skipped", R"({"zz":{"deep":[1,{"x":[true,false,null]}]},"query":"q"})", true},
      {"int64 max", R"({"max_hits":9223372036854775807})", true},
      {"int64 min", R"({"max_hits":-9223372036854775808})", true},
      {"uint64 into a double", R"({"score":18446744073709551615})", true},
      {"exponent into a double", R"({"score":-1.5E-3})", true},
      {"negative zero", R"({"score":-0})", true},
      {"a zero's exponent at 2^31-1", R"({"score":0e2147483647})", true},
      {"an exponent's leading zeros", R"({"score":-0.0E-00000000002147483647})", true},
      {"a zero's exponent moved to -2^31 by its fraction",
       R"({"score":0.0000000000e-2147483638})", true},
      {"float max", R"({"f":3.4028234663852886e38})", true},
      {"nesting within the limit", Nested("[", 100, "]"), true},

      {"a fraction into an integer", R"({"max_hits":1.5})", false},
      {"an exponent into an integer", R"({"max_hits":1e2})", false},
      {"beyond int64", R"({"max_hits":9223372036854775808})", false},
      {"beyond uint8", R"({"small":256})", false},
      {"negative into unsigned", R"({"small":-1})", false},
      {"beyond double", R"({"score":1e400})", false},
      {"a zero's exponent beyond 2^31-1", R"({"score":0e2147483648})", false},
      {"a signed zero's exponent beyond 2^31-1", R"({"score":-0E+2147483648})", false},
      {"a zero's negative exponent beyond 2^31-1", R"({"score":0e-2147483648})", false},
      {"a zero's exponent beyond 2^64", R"({"score":0.0e99999999999999999999})", false},
      {"an exponent beyond 2^31-1 in a skipped key", R"({"zz":[0e2147483648]})", false},
      {"two fraction zeros moving an exponent past -2^31", R"({"score":0.00e-2147483647})", false},
      {"a run of fraction zeros moving an exponent past -2^31",
       R"({"score":-0.00000000000000000000000000000000000000e-2147483620})", false},
      {"fraction zeros past -2^31 in a skipped key", R"({"zz":{"a":[0.00e-2147483647]}})", false},
      {"integer and fraction digits, the exponent near 2^31", R"({"score":12.5e2147483646})", false},
      {"integer and fraction digits, the exponent near -2^31", R"({"score":123.45e-2147483646})", false},
      {"beyond float", R"({"f":1e39})", false},
      {"string into an integer", R"({"max_hits":"7"})", false},
      {"number into a string", R"({"query":7})", false},
      {"string into a list", R"({"tags":"a"})", false},
      {"number in a list of strings", R"({"tags":["a",1]})", false},
      {"list into a record", R"({"inner":[]})", false},
      {"wrong type deep down", R"({"list":[{"n":1},{"n":"x"}]})", false},
      {"wrong type in a map", R"({"m":{"a":"x"}})", false},
      {"array at the top", "[1]", false},
      {"string at the top", R"("x")", false},
      {"key given twice", R"({"query":"a","query":"b"})", false},
      {"record given twice", R"({"inner":{"n":1},"inner":{"s":"x"}})", false},
      {"lone high surrogate", R"({"query":"\ud800"})", false},
      {"lone low surrogate", R"({"query":"\udc00x"})", false},
      {"bad escape", R"({"query":"\x"})", false},
      {"short unicode escape", R"({"query":"\u12"})", false},
      {"invalid UTF-8", "{\"query\":\"\xff\"}", false},
      {"overlong UTF-8", "{\"query\":\"\xc0\xaf\"}", false},
      {"control character", "{\"query\":\"a\nb\"}", false},
      {"unterminated string", R"({"query":"abc)", false},
      {"unterminated object", R"({"query":"x")", false},
      {"trailing comma", R"({"query":"x",})", false},
      {"trailing comma in a list", R"({"tags":["a",]})", false},
      {"missing colon", R"({"query" "x"})", false},
      {"missing comma", R"({"tags":["a" "b"]})", false},
      {"leading zero", R"({"max_hits":01})", false},
      {"bare minus", R"({"max_hits":-})", false},
      {"bare point", R"({"score":1.})", false},
      {"plus sign", R"({"score":+1})", false},
      {"misspelt literal", R"({"flag":tru})", false},
      {"single quotes", R"({'query':'x'})", false},
      {"comment", R"({"query":"x"/**/})", false},
      {"text after the value", R"({} x)", false},
      {"two values", R"({}{})", false},
      {"empty text", "", false},
      {"nesting beyond the limit", Nested("[", 200, "]"), false},
      {"objects beyond the limit", Nested(R"({"a":)", 200, "}"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullReader r(c.text);
    Args direct{};
    // DecodeDirect reads one value and stops, so AtEnd is needed to turn down texts such as two
    // objects in a row.
    const bool ok = DecodeDirect(r, direct) && r.AtEnd();
    EXPECT_EQ(ok, c.direct);
    Result<Args> tree = Unmarshal<Args>(c.text);
    // This holds in one direction only: what the tree refuses must be declined, but the direct
    // route may decline what the tree accepts.
    if (!tree) {
      EXPECT_FALSE(ok) << "refused by the tree: " << tree.error().message();
    }
    if (ok && tree) {
      // Args has no equality operator, so the two records are compared by the JSON they are
      // written as, nested members included.
      EXPECT_EQ(*Marshal(direct), *Marshal(*tree));
    }
  }
}

// Decoding starts from the target's contents, as Decode does.
TEST(DecodeDirect, KeepsWhatTheTextLeavesOut) {
  Args args{};
  args.query = "kept";
  args.tags = {"dropped"};
  // The optional already holds a value, so the decoder fills that Inner in place instead of making
  // a new one; that is how `s` survives a text that gives only `n`.
  args.inner = Inner{.n = 1, .s = "kept"};
  // A null empties a list, because the list decoder clears its target before it looks at the
  // value. A null for a string or a number would leave the old contents.
  PullReader r(R"({"tags":null,"inner":{"n":2}})");
  ASSERT_TRUE(DecodeDirect(r, args) && r.AtEnd());
  EXPECT_EQ(args.query, "kept");
  EXPECT_TRUE(args.tags.empty());
  EXPECT_EQ(args.inner->n, 2);
  EXPECT_EQ(args.inner->s, "kept");
}

// A WriteCheck told by the reader agrees with Validate of the parsed text
// wherever it vouches for the text.
TEST(PullReader, TellsAWriteCheckAsAWriterWould) {
  Value schema = *SchemaOf<Args>();
  (*schema.Find("properties"))["query"]["pattern"] = "\\S";
  (*schema.Find("properties"))["tags"]["minItems"] = 1;
  (*schema.Find("properties"))["tags"]["items"]["enum"] = Array{"a", "b"};
  Result<SchemaValidator> v = SchemaValidator::Compile(schema);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  const std::vector<std::string> texts = {
      R"({"query":"q","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":["a"],"list":[],"any":null,"m":{}})",
      R"({"query":" ","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":["a"],"list":[],"any":null,"m":{}})",
      R"({"query":"\u0020q","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":["b","a"],"list":[],"any":[{}],"m":{}})",
      R"({"query":"q","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":["c"],"list":[],"any":null,"m":{}})",
      R"({"query":"q","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":[],"list":[],"any":null,"m":{}})",
      R"({"query":"q","max_hits":1.0,"score":1,"f":1,"small":1,"flag":false,"tags":["a"],"list":[],"any":null,"m":{}})",
      R"({"query":"q","max_hits":1,"score":1,"f":1,"small":1,"flag":false,"tags":["a"],"list":[],"any":null,"m":{},"x":1})",
      R"({"query":"q","score":1,"f":1,"small":1,"flag":false,"tags":["a"],"list":[],"any":null,"m":{}})",
      R"({"query":"q","max_hits":1,"score":1,"f":1,"small":1,"flag":"no","tags":["a"],"list":[],"any":null,"m":{}})",
  };
  // Counts the texts the check accepts. The comparisons in the loop would also hold for a check
  // that never accepted anything, so the total is what shows that it does.
  int vouched = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::string seen;
    WriteCheck check(*v, seen);
    PullReader r(text);
    // Must come before Skip, since that call does the reading the check is told about. The check
    // and the reader are given the same `seen` string.
    r.Observe(&check, &seen);
    // The texts are all well-formed JSON, so reading and parsing must succeed for each; only
    // conformance to the schema differs.
    ASSERT_TRUE(r.Skip() && r.AtEnd());
    Result<Value> tree = Parse(text);
    ASSERT_TRUE(tree.has_value());
    const bool valid = v->Validate(*tree).has_value();
    // Accepting an invalid text is the error looked for here. A valid text that the check does not
    // vouch for passes these comparisons and shows only in the final count.
    if (check.Conforms()) {
      ++vouched;
      EXPECT_TRUE(valid);
    }
    if (!valid) {
      EXPECT_FALSE(check.Conforms());
    }
  }
  EXPECT_EQ(vouched, 3);  // the first three conform, the rest break a rule each
}

}  // namespace tavik::json::direct_testing
