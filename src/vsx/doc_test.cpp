/*
 * Checks the writer of VSX documents against golden files and against the parser. The kGoldens
 * table drives three tests: one compares Write's output with the stored text, one parses that text
 * and writes it again, and one has xmllint check the output. The remaining tests set single fields
 * on the minimal document to pin how a preset namespace and version, and numbers, come out.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"
#include "vsx/doc.h"
#include "vsx/test_docs.h"

namespace tavik::vsx {
namespace {

using testing::Filled;
using testing::Golden;

struct GoldenCase {
  const char* file;
  Doc (*build)();
  // The document expected from parsing the file. Three cases reuse their builder; escapes.vsx has
  // a separate one, so what is written and what is read back are stated apart.
  Doc (*read_back)();
};

const GoldenCase kGoldens[] = {
    {"full.vsx", testing::FullDoc, testing::FullDoc},
    {"minimal.vsx", testing::MinimalDoc, testing::MinimalDoc},
    {"numbers.vsx", testing::NumbersDoc, testing::NumbersDoc},
    {"escapes.vsx", testing::EscapesDoc, testing::EscapesDocRead},
};

TEST(WriteTest, MatchesHandWrittenGoldenFiles) {
  for (const GoldenCase& c : kGoldens) {
    SCOPED_TRACE(c.file);
    // A mutable copy, because Write fills in defaults on the document it is called on.
    Doc d = c.build();
    auto out = d.Write();
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, Golden(c.file));
    // The defaults are filled in on the document itself.
    EXPECT_EQ(d.Xmlns, kNamespace);
    EXPECT_EQ(d.Version, 1);
  }
}

TEST(WriteTest, GoldenFilesReadBackAndRewriteByteForByte) {
  for (const GoldenCase& c : kGoldens) {
    SCOPED_TRACE(c.file);
    const std::string text = Golden(c.file);
    auto doc = Parse(text);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(*doc, Filled(c.read_back()));
    auto again = doc->Write();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, text);
  }
}

TEST(WriteTest, XmllintAcceptsWhatTheWriterProduces) {
  auto xmllint = testsupport::RequireProgram("xmllint");
  ASSERT_TRUE(xmllint) << xmllint.error().message();
  testsupport::TempDir dir;
  for (const GoldenCase& c : kGoldens) {
    SCOPED_TRACE(c.file);
    Doc d = c.build();
    auto out = d.Write();
    ASSERT_TRUE(out) << out.error().message();
    const std::string file = dir.Join(c.file);
    ASSERT_TRUE(WriteFile(file, *out));
    // With --noout xmllint does not print the document, and the combined output brings its error
    // stream into stdout_text, so an accepted file must leave that text empty.
    process::Outcome run = process::Run(
        {.program = *xmllint, .args = {"--noout", file}, .output = process::Output::kCombined},
        Context());
    EXPECT_TRUE(run.ok()) << run.stdout_text;
    EXPECT_EQ(run.stdout_text, "");
  }
}

TEST(WriteTest, KeepsAGivenNamespaceAndVersion) {
  Doc d = testing::MinimalDoc();
  d.Xmlns = "urn:other";
  d.Version = 2;
  auto out = d.Write();
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("<vsx xmlns=\"urn:other\" version=\"2\" title=\"\" duration=\"12\">"),
            std::string::npos)
      << *out;
}

struct NumberCase {
  double value;
  const char* text;
};

// Each value as written, and read back to the very same double.
TEST(WriteTest, NumbersTakeTheirShortestRoundTripForm) {
  // 0.1 + 0.2 needs 17 digits to come back as the same double, while 4.9e-324, the smallest
  // positive one, needs a single digit and becomes 5e-324.
  const NumberCase cases[] = {
      {12, "12"},
      {3.5, "3.5"},
      {0.04, "0.04"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1.5e6, "1.5e+06"},
      {0.0001, "0.0001"},
      {5e-5, "5e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e21, "1e+21"},
      {4.9e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    Doc d = testing::MinimalDoc();
    d.Duration = c.value;
    auto out = d.Write();
    ASSERT_TRUE(out);
    // The closing quote and bracket keep a longer number from matching by its prefix:
    // duration="12.5" does not pass for 12.
    EXPECT_NE(out->find(std::string(" duration=\"") + c.text + "\">"), std::string::npos) << *out;
    auto back = Parse(*out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Duration, c.value);
  }
}

}  // namespace
}  // namespace tavik::vsx
