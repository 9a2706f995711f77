/*
 * Checks the ONNX metadata scan by encoding protobuf messages by hand, writing them to a scratch
 * file and comparing the resulting map or the exact error text. Two parameterised tables hold the
 * accepted and the rejected inputs. The remaining tests cover error identity, a missing path, a
 * FIFO, a model written by the Python onnx package, and the entry parser called directly on bytes
 * in memory.
 */
#include "asr/onnx_metadata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "asr/test_support.h"
#include "base/error.h"

namespace tavik::asr {
namespace {

namespace ts = testing_support;

using Props = std::map<std::string, std::string>;

// A few protobuf wire-encoding pieces, written out by hand.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    // The cast keeps the low eight bits: seven of payload plus the continuation bit. 300 gives
    // 0xAC here, then v is 2 and the loop ends, leaving 0x02 as the last byte.
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The shift binds tighter than the OR, so this is (field << 3) | wire: field 14 with wire type 2
// gives 114, the single byte 0x72.
std::string Tag(uint64_t field, uint64_t wire) { return Varint(field << 3 | wire); }

std::string Bytes(uint64_t field, const std::string& payload) {
  return Tag(field, 2) + Varint(payload.size()) + payload;
}

// Entry("k", "v") is eight bytes: tag 0x72, length 6, then three bytes each for key and value.
std::string Entry(const std::string& key, const std::string& value) {
  return Bytes(14, Bytes(1, key) + Bytes(2, value));
}

// The returned map owns its strings, so it stays valid once the scratch directory object is gone.
Result<Props> ReadBytes(const std::string& bytes) {
  ts::ScratchDir dir;
  const std::string path = dir.File("model.onnx");
  ts::WriteBytes(path, bytes);
  return ReadONNXMetadata(path);
}

// `name` becomes the test's suffix through the generator lambda, so it must be unique within its
// table and a valid gtest name.
struct GoodCase {
  std::string name;
  std::string bytes;
  Props want;
};

class ReadMetadataTest : public testing::TestWithParam<GoodCase> {};

TEST_P(ReadMetadataTest, Reads) {
  auto got = ReadBytes(GetParam().bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// The filler bytes are chosen to expose a skip that stops short: 0x07 and 'g' (0x67) both carry
// wire type 7 when taken for a tag, which fails the scan. 200000 bytes exceed the reader's 64 KiB
// buffer, so the skip has to go past what is buffered. Tag(14, 0) shows that field 14 counts as an
// entry only when length-delimited.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadMetadataTest,
    testing::Values(
        GoodCase{"EmptyFile", "", {}},
        GoodCase{"NoMetadata", Tag(1, 0) + Varint(8) + Bytes(7, std::string(100, 'g')), {}},
        // ir_version, then a graph larger than the read buffer, then metadata.
        GoodCase{"AfterLargeGraph",
                 Tag(1, 0) + Varint(8) + Bytes(7, std::string(200000, '\x07')) +
                     Entry("lfr_window_size", "7") + Entry("语言", "中文"),
                 {{"lfr_window_size", "7"}, {"语言", "中文"}}},
        GoodCase{"SkipsFixedAndVarintFields",
                 Tag(3, 1) + std::string(8, '\xff') + Tag(4, 5) + std::string(4, '\xff') +
                     Tag(14, 0) + Varint(300) + Entry("k", "v") + Tag(5, 0) +
                     Varint(UINT64_MAX),
                 {{"k", "v"}}},
        GoodCase{"LaterEntryWins", Entry("k", "1") + Entry("x", "") + Entry("k", "2"),
                 {{"k", "2"}, {"x", ""}}},
        GoodCase{"EntryFieldsInAnyOrder", Bytes(14, Bytes(2, "v") + Bytes(1, "k")), {{"k", "v"}}},
        GoodCase{"MalformedEntryKeepsWhatWasRead",
                 Bytes(14, Bytes(1, "k") + Tag(3, 0) + Varint(1) + Bytes(2, "v")), {{"k", ""}}}),
    [](const testing::TestParamInfo<GoodCase>& info) { return info.param.name; });

// The whole message is compared, so the table also fixes which failures carry the "解析 ONNX: "
// prefix: those met while reading a tag, not those inside a field.
struct BadCase {
  std::string name;
  std::string bytes;
  std::string message;
};

class ReadMetadataFailureTest : public testing::TestWithParam<BadCase> {};

TEST_P(ReadMetadataFailureTest, Fails) {
  auto got = ReadBytes(GetParam().bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), GetParam().message);
}

// As a declared length this would wrap if added to a position; the reader compares it with the
// bytes left instead.
const std::string kTenByteMax = std::string(9, '\xff') + "\x01";  // 2^64 − 1

// Properties read before the fault are lost, as the GroupStart case shows. The overflow cases fail
// on the tenth byte, which may be at most 1: 0x80 and 0x02 are both refused there, and an eleventh
// byte is not read.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadMetadataFailureTest,
    testing::Values(
        BadCase{"GroupStart", Entry("k", "v") + Tag(7, 3), "解析 ONNX: 不支持的 wire type 3"},
        BadCase{"GroupEnd", Tag(7, 4), "解析 ONNX: 不支持的 wire type 4"},
        BadCase{"WireType6", Tag(2, 6), "解析 ONNX: 不支持的 wire type 6"},
        BadCase{"WireType7", Tag(2, 7), "解析 ONNX: 不支持的 wire type 7"},
        // Declared lengths far beyond the file fail before anything is
        // reserved for them.
        BadCase{"GraphLengthBeyondFile", Tag(7, 2) + Varint(uint64_t{1} << 40) + "abc",
                "unexpected EOF"},
        BadCase{"EntryLengthBeyondFile", Tag(14, 2) + Varint(uint64_t{1} << 40) + "abc",
                "unexpected EOF"},
        BadCase{"EntryLengthMax", Tag(14, 2) + kTenByteMax, "unexpected EOF"},
        BadCase{"EntryOneByteShort", Tag(14, 2) + Varint(4) + "abc", "unexpected EOF"},
        BadCase{"TruncatedFixed64", Tag(3, 1) + "1234567", "unexpected EOF"},
        BadCase{"TruncatedFixed32", Tag(3, 5) + "123", "unexpected EOF"},
        BadCase{"TruncatedVarintValue", Tag(1, 0) + "\x80", "unexpected EOF"},
        BadCase{"MissingLength", Tag(7, 2), "unexpected EOF"},
        BadCase{"TruncatedTag", Entry("k", "v") + "\x80", "解析 ONNX: unexpected EOF"},
        BadCase{"TagOverTenBytes", std::string(10, '\x80') + "\x01",
                "解析 ONNX: binary: varint overflows a 64-bit integer"},
        BadCase{"TagAbove64Bits", std::string(9, '\x80') + "\x02",
                "解析 ONNX: binary: varint overflows a 64-bit integer"},
        BadCase{"LengthOverTenBytes", Tag(7, 2) + std::string(10, '\xff') + "\x01",
                "binary: varint overflows a 64-bit integer"}),
    [](const testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(ReadMetadataTest, TruncationIsRecognisable) {
  auto got = ReadBytes(Tag(7, 2) + Varint(1000));
  ASSERT_FALSE(got.has_value());
  // Callers can match the sentinel itself, without depending on the message text.
  EXPECT_TRUE(Is(got.error(), ErrUnexpectedEOF));
}

TEST(ReadMetadataTest, MissingFileIsNotExist) {
  auto got = ReadONNXMetadata("/nonexistent/model.onnx");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().message(), "open /nonexistent/model.onnx: no such file or directory");
}

// A pipe has no size to check lengths against: bytes are read as they come.
TEST(ReadMetadataTest, ReadsFromPipe) {
  // If the reader gives up early, the writer's next write raises SIGPIPE, which would kill the
  // whole test process. The setting stays in force after this test.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: reads {"k": "v"}
  };
  for (const Case& c : std::vector<Case>{
           {"SkipsAcrossBuffers", Bytes(7, std::string(200000, 'g')) + Entry("k", "v"), ""},
           {"LyingLength", Entry("k", "v") + Tag(14, 2) + Varint(uint64_t{1} << 40) + "abc",
            "unexpected EOF"},
       }) {
    SCOPED_TRACE(c.name);
    ts::ScratchDir dir;
    const std::string path = dir.File("model.fifo");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO blocks until the other end is opened too, so writing and reading need
    // separate threads. The stream closes when the lambda ends, which is what gives the reader its
    // end of file.
    std::jthread writer([&] {
      std::ofstream out(path, std::ios::binary);
      out << c.bytes;
    });
    auto got = ReadONNXMetadata(path);
    writer.join();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, (Props{{"k", "v"}}));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ReadMetadataTest, ReadsModelWrittenByOnnx) {
  const char* python = "/usr/bin/python3";
  ASSERT_TRUE(ts::HaveProgram(python)) << "python3-onnx is needed to write the model";
  ts::ScratchDir dir;
  const std::string path = dir.File("model.onnx");
  const std::string script = std::string(TAVIK_SOURCE_DIR) + "/src/asr/testdata/make_onnx_model.py";
  // The quotes keep the spaces in neg_mean within one shell argument; the value must come back
  // with them unchanged.
  ASSERT_TRUE(ts::Run(std::string(python) + " " + ts::ShellQuote(script) + " " +
                      ts::ShellQuote(path) +
                      " lfr_window_size=7 'neg_mean=-8.5, -9.25,1e-3' vocab_size=25055"
                      " comment=中文 empty="))
      << "writing the model with python3-onnx failed";
  auto got = ReadONNXMetadata(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (Props{{"comment", "中文"},
                         {"empty", ""},
                         {"lfr_window_size", "7"},
                         {"neg_mean", "-8.5, -9.25,1e-3"},
                         {"vocab_size", "25055"}}));
}

struct EntryCase {
  std::string name;
  std::string bytes;
  std::string key, value;
};

// A fault ends the parse but keeps the fields already taken: LengthPastEnd declares 5 bytes with 1
// left, so the key survives and the value stays empty. An unknown length-delimited field is no
// fault and is stepped over.
TEST(ParseStringEntryTest, StopsAtTheFirstFault) {
  for (const EntryCase& c : {
           EntryCase{"Both", Bytes(1, "k") + Bytes(2, "v"), "k", "v"},
           EntryCase{"Empty", "", "", ""},
           EntryCase{"OnlyValue", Bytes(2, "v"), "", "v"},
           EntryCase{"OtherFieldIgnored", Bytes(3, "x") + Bytes(1, "k") + Bytes(2, "v"), "k", "v"},
           EntryCase{"LengthPastEnd", Bytes(1, "k") + Tag(2, 2) + Varint(5) + "v", "k", ""},
           EntryCase{"NotLengthDelimited", Bytes(1, "k") + Tag(2, 0) + Varint(1), "k", ""},
           EntryCase{"BadTagVarint", Bytes(1, "k") + std::string(11, '\xff'), "k", ""},
       }) {
    SCOPED_TRACE(c.name);
    auto [key, value] = ParseStringEntry(c.bytes);
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(value, c.value);
  }
}

}  // namespace
}  // namespace tavik::asr
