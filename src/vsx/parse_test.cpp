#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "tests/support/programs.h"
#include "vsx/doc.h"
#include "vsx/test_docs.h"

namespace tavik::vsx {
namespace {

constexpr char kHeader[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A valid document around `shot_body`, inside one shot.
std::string WithShot(const std::string& shot_attrs, const std::string& shot_body) {
  // shot_attrs is pasted straight after the closing quote of the id, so it must bring its own
  // leading space. The shot gets no duration here; the callers supply one.
  return std::string(kHeader) +
         "<vsx version=\"1\" duration=\"10\"><timeline><scene id=\"s1\"><shot id=\"sh1\"" +
         shot_attrs + ">" + shot_body + "</shot></scene></timeline></vsx>";
}

// A failure to parse or to write comes back as text starting with "error: ", so a comparison of
// the result prints the message.
std::string Rewrite(const std::string& text) {
  auto doc = Parse(text);
  if (!doc) return "error: " + doc.error().message();
  auto out = doc->Write();
  return out ? *out : "error: " + out.error().message();
}

TEST(ParseTest, UnknownContentIsIgnoredAndOrderNormalised) {
  // Unknown elements (with all they hold) and attributes are dropped, the
  // root's children come in any order, text is taken as written.
  const std::string in = std::string(kHeader) +
                         "<!-- hand-written -->\n"
                         "<vsx duration=\"10\" lang=\"zh\" version=\"1\" xmlns=\"urn:x\">\n"
                         "<render seed=\"7\"/>\n"
                         "<extra><timeline><scene id=\"bogus\"/></timeline></extra>\n"
                         "<timeline note=\"n\">\n"
                         "  <scene id=\"s1\"><future/>\n"
                         "    <shot duration=\"4\" id=\"sh1\" start=\" 2.5 \">"
                         "<anchor href=\"a.jpg\" role=\"first\" at=\"\"/>"
                         "<action refs=\"\">他<b>不算</b>走<![CDATA[<入>]]>&amp;&#x4E2D;</action>"
                         "<sfx>  两侧空格  </sfx>"
                         "</shot></scene>\n"
                         "</timeline>\n"
                         "<source generator=\"g\"/>\n"
                         "</vsx>\n";
  // The anchor stands first in the input's shot but is written after action and sfx. The absent
  // title appears as an empty attribute, while the empty at and refs vanish. The action joins the
  // text around the dropped b element with the CDATA and the two references, and its markup
  // characters are escaped again.
  EXPECT_EQ(Rewrite(in), std::string(kHeader) +
                             "<vsx xmlns=\"urn:x\" version=\"1\" title=\"\" duration=\"10\">\n"
                             "  <source generator=\"g\"></source>\n"
                             "  <timeline>\n"
                             "    <scene id=\"s1\">\n"
                             "      <shot id=\"sh1\" start=\"2.5\" duration=\"4\">\n"
                             "        <action>他走&lt;入&gt;&amp;中</action>\n"
                             "        <sfx>  两侧空格  </sfx>\n"
                             "        <anchor role=\"first\" href=\"a.jpg\"></anchor>\n"
                             "      </shot>\n"
                             "    </scene>\n"
                             "  </timeline>\n"
                             "  <render seed=\"7\"></render>\n"
                             "</vsx>\n");
}

// The second assets and the second timeline must add to the lists of the first, not replace them:
// c2 lands at index 1 of Characters, and s2 at index 1 of Scenes.
TEST(ParseTest, ListsAppendInDocumentOrderAcrossRepeatedParents) {
  const std::string in =
      std::string(kHeader) +
      "<vsx version=\"1\" duration=\"10\">"
      "<assets><prop id=\"p1\"/><character id=\"c1\"/></assets>"
      "<timeline><scene id=\"s1\"><shot id=\"a\" duration=\"1\"/></scene></timeline>"
      "<assets><character id=\"c2\"/></assets>"
      "<timeline><scene id=\"s2\"><shot id=\"b\" duration=\"1\"/><shot id=\"c\" duration=\"1\"/>"
      "</scene></timeline></vsx>";
  auto doc = Parse(in);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(doc->Assets);
  ASSERT_EQ(doc->Assets->Characters.size(), 2u);
  EXPECT_EQ(doc->Assets->Characters[1].ID, "c2");
  ASSERT_EQ(doc->Timeline.Scenes.size(), 2u);
  ASSERT_EQ(doc->Timeline.Scenes[1].Shots.size(), 2u);
  EXPECT_EQ(doc->Timeline.Scenes[1].Shots[1].ID, "c");
}

TEST(ParseTest, PrefixedNamesMatchByLocalName) {
  const std::string in =
      std::string(kHeader) +
      "<v:vsx xmlns:v=\"https://tavik.dev/vsx/1\" v:version=\"1\" duration=\"3\">"
      "<v:timeline><v:scene id=\"s1\"><v:shot id=\"sh1\" duration=\"3\"/>"
      "</v:scene></v:timeline></v:vsx>";
  auto doc = Parse(in);
  ASSERT_TRUE(doc) << doc.error().message();
  // xmlns:v declares a prefix and is not the plain xmlns attribute, so it leaves Xmlns empty,
  // although v:version is read as version.
  EXPECT_EQ(doc->Xmlns, "");
  EXPECT_EQ(doc->Version, 1);
  EXPECT_EQ(doc->Timeline.Scenes.at(0).Shots.at(0).Duration, 3);
}

TEST(ParseTest, MissingNamespaceStaysEmptyUntilWritten) {
  auto doc = Parse(WithShot(" duration=\"1\"", ""));
  ASSERT_TRUE(doc) << doc.error().message();
  // This has to come before Write: writing fills the default namespace into the document itself,
  // as the last check shows.
  EXPECT_EQ(doc->Xmlns, "");
  auto out = doc->Write();
  ASSERT_TRUE(out);
  EXPECT_EQ(doc->Xmlns, kNamespace);
}

TEST(ParseTest, LineBreaksInAttributesAndTextReadBack) {
  // Character references survive XML attribute normalisation, where a literal tab or line break
  // would turn into a space. That is why the transition keeps its LF, CR and tab.
  auto doc = Parse(WithShot(" duration=\"1\" transition=\"a&#xA;b&#xD;&#x9;c\"",
                            "<dialogue emotion=\"x\">第一行&#xA;第二行\r\n第三行</dialogue>"));
  ASSERT_TRUE(doc) << doc.error().message();
  const Shot& s = doc->Timeline.Scenes[0].Shots[0];
  EXPECT_EQ(s.Transition, "a\nb\r\tc");
  // A literal CR LF in a file is a line feed to any XML reader.
  EXPECT_EQ(s.Dialogues.at(0).Text, "第一行\n第二行\n第三行");
}

struct NumberAttrCase {
  const char* attrs;
  double duration;
};

TEST(ParseTest, NumberAttributesTolerateSurroundingSpaceAndReadEmptyAsZero) {
  // The tab and line feed around 1e+06 are literal, so XML has turned them into spaces before the
  // number is read. "+.5" shows that a sign and a missing integer part are accepted.
  const NumberAttrCase cases[] = {
      {" duration=\" 4 \"", 4},
      {" duration=\"\t1e+06\n\"", 1e6},
      {" duration=\"+.5\"", 0.5},
      {" duration=\"3\" start=\"\"", 3},
  };
  for (const NumberAttrCase& c : cases) {
    SCOPED_TRACE(c.attrs);
    auto doc = Parse(WithShot(c.attrs, "<dialogue start=\"\">x</dialogue>"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->Timeline.Scenes[0].Shots[0].Duration, c.duration);
    EXPECT_EQ(doc->Timeline.Scenes[0].Shots[0].Dialogues[0].Start, 0);
  }
  // Whole numbers on the root follow the same rules: " 7 " is read as 7 and an empty width as 0. A
  // negative height is handed on unchanged.
  auto doc = Parse(std::string(kHeader) +
                   "<vsx version=\" 7 \" duration=\"1\" width=\"\" height=\"-2\"><timeline>"
                   "<scene id=\"s\"><shot id=\"t\" duration=\"1\"/></scene></timeline></vsx>");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Version, 7);
  EXPECT_EQ(doc->Width, 0);
  EXPECT_EQ(doc->Height, -2);
}

struct BadCase {
  std::string name;
  std::string text;
  std::string want;
};

TEST(ParseTest, MalformedDocumentsFailWithTheirMessage) {
  const std::string h = kHeader;
  const BadCase cases[] = {
      {"empty", "", "vsx: 解析失败: XML syntax error on line 1: no element found"},
      {"unclosed", h + "<vsx version=\"1\" duration=\"1\"><timeline>",
       "vsx: 解析失败: XML syntax error on line 2: no element found"},
      {"mismatched", h + "<vsx>\n<timeline></scene></vsx>",
       "vsx: 解析失败: XML syntax error on line 3: mismatched tag"},
      {"junk after root", h + "<vsx></vsx><vsx></vsx>",
       "vsx: 解析失败: XML syntax error on line 2: junk after document element"},
      {"undefined entity", h + "<vsx title=\"&nbsp;\"></vsx>",
       "vsx: 解析失败: XML syntax error on line 2: undefined entity"},
      {"invalid UTF-8", h + "<vsx title=\"\xff\"></vsx>",
       "vsx: 解析失败: XML syntax error on line 2: not well-formed (invalid token)"},
      {"duplicate attribute", h + "<vsx version=\"1\" version=\"2\"></vsx>",
       "vsx: 解析失败: XML syntax error on line 2: duplicate attribute"},
      {"wrong root", h + "<video version=\"1\" duration=\"1\"></video>",
       "vsx: 解析失败: expected element type <vsx> but have <video>"},
      {"decimal version", h + "<vsx version=\"1.0\" duration=\"1\"></vsx>",
       "vsx: 解析失败: strconv.Atoi: parsing \"1.0\": invalid syntax"},
      {"huge version", h + "<vsx version=\"9223372036854775808\" duration=\"1\"></vsx>",
       "vsx: 解析失败: strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"letters in duration", h + "<vsx version=\"1\" duration=\"12s\"></vsx>",
       "vsx: 解析失败: strconv.ParseFloat: parsing \"12s\": invalid syntax"},
      {"blank duration", h + "<vsx version=\"1\" duration=\" \"></vsx>",
       "vsx: 解析失败: strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"comma in a shot start", WithShot(" start=\"1,5\" duration=\"1\"", ""),
       "vsx: 解析失败: strconv.ParseFloat: parsing \"1,5\": invalid syntax"},
      {"anchor at", WithShot(" duration=\"1\"", "<anchor role=\"first\" href=\"a\" at=\"x\"/>"),
       "vsx: 解析失败: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      // Well-formed but invalid: the validation message itself.
      {"empty duration", h + "<vsx version=\"1\" duration=\"\"></vsx>",
       "vsx: duration 必须为正秒数（当前 0）"},
      {"no timeline", h + "<vsx version=\"1\" duration=\"1\"></vsx>",
       "vsx: timeline 至少需要一个 scene"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.want);
  }
}

TEST(ParseTest, BillionLaughsIsRefusedWithoutExpansion) {
  std::string dtd = "<!DOCTYPE vsx [\n<!ENTITY lol \"lol\">\n";
  // Builds nine levels, with ten references in each to the level below: lol1 to lol, lol2 to lol1,
  // up to lol9. Full expansion would give 10^9 copies of "lol", about 3 GB.
  for (int i = 1; i <= 9; ++i) {
    dtd += Sprintf("<!ENTITY lol%d \"", i);
    for (int j = 0; j < 10; ++j)
      dtd += Sprintf("&lol%s;", i == 1 ? std::string() : std::to_string(i - 1));
    dtd += "\">\n";
  }
  dtd += "]>\n";
  auto doc = Parse(std::string(kHeader) + dtd +
                   "<vsx version=\"1\" duration=\"1\" title=\"&lol9;\"></vsx>");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(),
            "vsx: 解析失败: XML syntax error on line 2: DOCTYPE is not allowed");
}

TEST(ParseTest, ExternalEntitiesAreNeverRead) {
  testsupport::TempDir dir;
  const std::string secret = dir.Join("secret.txt");
  // The file really exists, so a refusal cannot be put down to a failed read of it.
  ASSERT_TRUE(WriteFile(secret, "top-secret"));
  // Covers a general entity, a parameter entity, an external subset and a bare DOCTYPE. The same
  // message for all four shows that the DOCTYPE alone is enough to refuse a document.
  const std::string docs[] = {
      "<!DOCTYPE vsx [<!ENTITY x SYSTEM \"file://" + secret +
          "\">]>\n"
          "<vsx version=\"1\" duration=\"1\" title=\"t\"><meta logline=\"&x;\"/></vsx>",
      "<!DOCTYPE vsx [<!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]>\n<vsx/>",
      "<!DOCTYPE vsx SYSTEM \"file://" + secret + "\">\n<vsx/>",
      // Even a declaration that names nothing.
      "<!DOCTYPE vsx>\n<vsx version=\"1\" duration=\"1\"></vsx>",
  };
  for (const std::string& d : docs) {
    SCOPED_TRACE(d);
    auto doc = Parse(std::string(kHeader) + d);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(),
              "vsx: 解析失败: XML syntax error on line 2: DOCTYPE is not allowed");
  }
}

TEST(ParseTest, DocumentsAboveTheSizeLimitAreRefusedUnread) {
  const std::string valid = WithShot(" duration=\"1\"", "");
  // Padding inside a comment: exactly at the limit still parses.
  std::string at_limit = valid + "<!--";
  // The 3 taken off leaves room for the closing -->, so the total comes to exactly
  // kMaxDocumentBytes.
  at_limit += std::string(kMaxDocumentBytes - at_limit.size() - 3, 'x') + "-->";
  ASSERT_EQ(at_limit.size(), kMaxDocumentBytes);
  auto doc = Parse(at_limit);
  EXPECT_TRUE(doc) << doc.error().message();

  // One more x goes in front of the closing -->, so the comment stays well-formed and the size
  // alone changes, from 33554432 to 33554433 bytes.
  at_limit.insert(at_limit.size() - 3, "x");
  doc = Parse(at_limit);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "vsx: 解析失败: 文档过大（33554433 字节，上限 33554432 字节）");
}

}  // namespace
}  // namespace tavik::vsx
