/*
 * Tests ParseSVMeta by editing a valid set of properties. One test reads the set as it is; the two
 * tables each apply a single edit to a fresh copy and then inspect the parsed values or compare
 * the error text in full. Since each row breaks or varies one property, the outcome can be traced
 * to that edit.
 */
#include "asr/sensevoice_meta.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace tavik::asr {
namespace {

using Props = std::map<std::string, std::string>;

// Joins count copies with commas and no trailing one: three copies of "1" give "1,1,1", and a
// count of zero gives an empty string.
std::string Numbers(int count, const std::string& each) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + each;
  return out;
}

// The properties of a SenseVoice-Small export: m = 7, so 560 CMVN values.
Props ValidProps() {
  // The lists hold exactly 7·80 values, so a row that changes the window or the length of one list
  // upsets the size check unless it keeps them matched. The model_type entry is not read by the
  // parser and shows that extra keys do no harm.
  return Props{
      {"lfr_window_size", "7"},   {"lfr_window_shift", "6"}, {"vocab_size", "25055"},
      {"normalize_samples", "0"}, {"neg_mean", Numbers(560, "-8.311879")},
      {"inv_stddev", Numbers(560, "0.2551")},
      {"lang_auto", "0"},         {"lang_zh", "3"},          {"lang_en", "4"},
      {"lang_yue", "7"},          {"lang_ja", "11"},         {"lang_ko", "12"},
      {"lang_nospeech", "13"},    {"with_itn", "14"},        {"without_itn", "15"},
      {"model_type", "sense_voice_ctc"}};
}

// The sizes are asserted before elements are read. Looking at element 559 confirms that the list
// was parsed to its end.
TEST(ParseSVMetaTest, ReadsExport) {
  auto meta = ParseSVMeta(ValidProps());
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->lfr_window_size, 7);
  EXPECT_EQ(meta->lfr_window_shift, 6);
  EXPECT_EQ(meta->vocab_size, 25055);
  EXPECT_FALSE(meta->normalize_samples);
  ASSERT_EQ(meta->neg_mean.size(), 560u);
  ASSERT_EQ(meta->inv_std.size(), 560u);
  // Exact comparison is meant: the parser should round the decimal text to the same float as the
  // literal.
  EXPECT_EQ(meta->neg_mean[559], -8.311879f);
  EXPECT_EQ(meta->inv_std[0], 0.2551f);
  EXPECT_EQ(meta->lang_ids, (std::map<std::string, int32_t>{{"auto", 0},
                                                            {"zh", 3},
                                                            {"en", 4},
                                                            {"yue", 7},
                                                            {"ja", 11},
                                                            {"ko", 12},
                                                            {"nospeech", 13}}));
  EXPECT_EQ(meta->with_itn, 14);
  EXPECT_EQ(meta->without_itn, 15);
}

// One accepted variant: edit alters a valid set, and check examines what was parsed from it.
struct EditCase {
  std::string name;
  std::function<void(Props&)> edit;
  std::function<void(const SVMeta&)> check;
};

// Covers the tolerated deviations: white space around numbers, any non-zero flag, and language ids
// that are absent or unusable. The last kind must vanish from the map without failing the parse.
TEST(ParseSVMetaTest, AcceptsVariants) {
  for (const EditCase& c : std::vector<EditCase>{
           {"TrimmedInteger", [](Props& p) { p["lfr_window_size"] = " 7\t"; },
            [](const SVMeta& m) { EXPECT_EQ(m.lfr_window_size, 7); }},
           {"SpacesAroundFloats",
            [](Props& p) { p["neg_mean"] = " 1.5 ,-2\t, 3," + Numbers(557, " 4 "); },
            [](const SVMeta& m) {
              // The row writes three values out and adds 557 repeats, which keeps the total at the
              // required 560. Index 559 is therefore the last repeat.
              EXPECT_EQ(m.neg_mean[0], 1.5f);
              EXPECT_EQ(m.neg_mean[1], -2.0f);
              EXPECT_EQ(m.neg_mean[2], 3.0f);
              EXPECT_EQ(m.neg_mean[559], 4.0f);
            }},
           {"NormalizeNonZero", [](Props& p) { p["normalize_samples"] = "2"; },
            [](const SVMeta& m) { EXPECT_TRUE(m.normalize_samples); }},
           {"UnparsableLanguageSkipped", [](Props& p) { p["lang_ja"] = "eleven"; },
            [](const SVMeta& m) {
              EXPECT_FALSE(m.lang_ids.contains("ja"));
              // Dropping one language must leave the others in place.
              EXPECT_EQ(m.lang_ids.at("zh"), 3);
            }},
           {"MissingLanguageSkipped", [](Props& p) { p.erase("lang_auto"); },
            [](const SVMeta& m) { EXPECT_FALSE(m.lang_ids.contains("auto")); }},
           // Ids feed int32 model inputs; one that does not fit is not wrapped.
           {"LanguageBeyondInt32Skipped", [](Props& p) { p["lang_en"] = "4294967300"; },
            [](const SVMeta& m) { EXPECT_FALSE(m.lang_ids.contains("en")); }},
           {"TrimmedLanguage", [](Props& p) { p["lang_ko"] = " -12 "; },
            [](const SVMeta& m) { EXPECT_EQ(m.lang_ids.at("ko"), -12); }},
       }) {
    // All rows share the assertions below, so the name is what identifies a failing one.
    SCOPED_TRACE(c.name);
    Props props = ValidProps();
    c.edit(props);
    auto meta = ParseSVMeta(props);
    // Stops here on an error, because check dereferences the result.
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    c.check(*meta);
  }
}

// One rejected variant with the complete message it must produce.
struct FailCase {
  std::string name;
  std::function<void(Props&)> edit;
  std::string message;
};

// Pins the wording and also the order of checks. The two-item list "0.1,x" reports the bad float
// rather than its length, because parsing comes before the size check. A zero shift or vocabulary
// gives a message carrying the window, 7. In the huge-window row, 9223372036854775807·80 exceeds
// 64 bits and is still printed exactly.
TEST(ParseSVMetaTest, FailsWithTheModelsFault) {
  for (const FailCase& c : std::vector<FailCase>{
           {"NoMetadata", [](Props& p) { p.clear(); },
            R"(SenseVoice 模型缺少元数据 "lfr_window_size")"},
           {"MissingVocab", [](Props& p) { p.erase("vocab_size"); },
            R"(SenseVoice 模型缺少元数据 "vocab_size")"},
           {"DecimalWindow", [](Props& p) { p["lfr_window_size"] = "7.0"; },
            R"(元数据 lfr_window_size="7.0": strconv.Atoi: parsing "7.0": invalid syntax)"},
           {"RawValueQuoted", [](Props& p) { p["normalize_samples"] = " yes\n"; },
            R"(元数据 normalize_samples=" yes\n": strconv.Atoi: parsing "yes": invalid syntax)"},
           {"TrailingComma", [](Props& p) { p["neg_mean"] += ","; },
            R"(neg_mean: strconv.ParseFloat: parsing "": invalid syntax)"},
           {"MissingInvStd", [](Props& p) { p.erase("inv_stddev"); },
            R"(inv_stddev: strconv.ParseFloat: parsing "": invalid syntax)"},
           {"BadFloat", [](Props& p) { p["inv_stddev"] = "0.1,x"; },
            R"(inv_stddev: strconv.ParseFloat: parsing "x": invalid syntax)"},
           {"ZeroWindow", [](Props& p) { p["lfr_window_size"] = "0"; },
            "SenseVoice 元数据非法: 0"},
           {"NegativeWindow", [](Props& p) { p["lfr_window_size"] = "-3"; },
            "SenseVoice 元数据非法: -3"},
           {"ZeroShiftNamesWindow", [](Props& p) { p["lfr_window_shift"] = "0"; },
            "SenseVoice 元数据非法: 7"},
           {"ZeroVocab", [](Props& p) { p["vocab_size"] = "0"; }, "SenseVoice 元数据非法: 7"},
           {"ShortNegMean", [](Props& p) { p["neg_mean"] = Numbers(559, "1"); },
            "CMVN 维度 559/560 与 LFR 维度 560 不符"},
           {"LongInvStd", [](Props& p) { p["inv_stddev"] = Numbers(561, "1"); },
            "CMVN 维度 560/561 与 LFR 维度 560 不符"},
           {"HugeWindow", [](Props& p) { p["lfr_window_size"] = "9223372036854775807"; },
            "CMVN 维度 560/560 与 LFR 维度 737869762948382064560 不符"},
           {"MissingWithItn", [](Props& p) { p.erase("with_itn"); },
            "缺少 with_itn/without_itn 元数据"},
           {"BadWithoutItn", [](Props& p) { p["without_itn"] = "15.5"; },
            "缺少 with_itn/without_itn 元数据"},
       }) {
    SCOPED_TRACE(c.name);
    Props props = ValidProps();
    c.edit(props);
    auto meta = ParseSVMeta(props);
    // Only a failed result has an error to read, so the test must stop here if parsing succeeded.
    ASSERT_FALSE(meta.has_value());
    EXPECT_EQ(meta.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavik::asr
