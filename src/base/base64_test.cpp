/*
 * Checks the four encodings against known text, against each other's alphabet and padding, and by
 * round trips. The refusal table compares whole messages, so the reported byte position is part of
 * what must not change. Most checks on failing input go through Std, as its padding rules give the
 * most ways to fail.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::base64 {
namespace {

struct Vector {
  std::string_view plain, std, raw_url;
};

// RFC 4648 section 10, and bytes that differ between the two alphabets.
const Vector kVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {std::string_view("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f", 12),
     "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
};

TEST(Base64Test, EncodesAndDecodesRfcVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.std);
    EXPECT_EQ(Std.Encode(v.plain), v.std);
    EXPECT_EQ(RawURL.Encode(v.plain), v.raw_url);
    EXPECT_EQ(Std.EncodedLen(v.plain.size()), v.std.size());
    // Without padding one byte needs (8 + 5) / 6 = 2 characters and two bytes need 21 / 6 = 3;
    // with padding both take 4.
    EXPECT_EQ(RawURL.EncodedLen(v.plain.size()), v.raw_url.size());
    auto a = Std.Decode(v.std);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(*a, v.plain);
    auto b = RawURL.Decode(v.raw_url);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(*b, v.plain);
  }
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (const Encoding* e : {&Std, &URL, &RawStd, &RawURL}) {
    // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on go through all
    // three tail forms in every encoding.
    for (size_t n = 0; n <= all.size(); n += 37) {
      std::string part = all.substr(0, n);
      auto back = e->Decode(e->Encode(part));
      ASSERT_TRUE(back.has_value()) << back.error().message();
      EXPECT_EQ(*back, part);
    }
  }
}

struct BadCase {
  std::string_view in;
  int offset;  // -1: decodes
};

// Go's own table of corrupt inputs for StdEncoding, with its offsets.
TEST(Base64Test, StdRefusesCorruptInputAtGoOffsets) {
  // Offsets count from zero and may equal the input's length when something is missing at the end:
  // "AA=" gives 3. In "AA=A" the position is that of the lone '=', 2, while in "AAA=AAAA" it is
  // the first byte after complete padding, 4.
  const BadCase cases[] = {
      {"", -1},       {"\n", -1},     {"AAA=\n", -1},  {"AAAA\n", -1},  {"!!!!", 0},
      {"====", 0},    {"x===", 1},    {"=AAA", 0},     {"A=AA", 1},     {"AA=A", 2},
      {"AA==A", 4},   {"AAA=AAAA", 4}, {"AAAAA", 4},   {"AAAAAA", 4},   {"A=", 1},
      {"A==", 1},     {"AA=", 3},     {"AA==", -1},    {"AAA=", -1},    {"AAAA", -1},
      {"AAAAAA=", 7}, {"YWJjZA=====", 8}, {"A!\n", 1}, {"A=\n", 1},     {"AA=\n=", -1},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = Std.Decode(c.in);
    if (c.offset < 0) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(c.offset));
    }
  }
}

TEST(Base64Test, EachEncodingWantsItsOwnAlphabetAndPadding) {
  // The same text appears with different encodings to show that neither alphabet nor padding is
  // detected from the input. A line break within the text is skipped, but a space is refused.
  const struct {
    const Encoding* enc;
    std::string_view in;
    bool ok;
  } cases[] = {
      {&Std, "Zg==", true},  {&Std, "Zg", false},     {&RawStd, "Zg", true},  {&RawStd, "Zg==", false},
      {&Std, "+/8=", true},  {&Std, "-_8=", false},   {&URL, "-_8=", true},   {&URL, "+/8=", false},
      {&RawURL, "-_8", true}, {&RawURL, "-_8=", false}, {&Std, "Zm9v\r\nYmFy", true},
      {&RawStd, "Z", false}, {&Std, "Zg=", false},    {&Std, "Zm9v YmFy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(c.enc->Decode(c.in).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace tavik::base64
