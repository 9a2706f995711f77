#include "asrmodels/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "asrmodels/validate.h"
#include "base/format.h"

namespace tavik::asrmodels {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

struct FamilyCase {
  std::string_view family;
  int rows;
  int streaming_rows;
  // Option names of the files, for offline and for streaming rows.
  std::set<std::string> offline_keys;
  std::set<std::string> streaming_keys;
};

const std::set<std::string> kTransducerKeys = {"encoder", "decoder", "joiner", "tokens"};

// The family table as published: row counts, streaming counts, file options.
const FamilyCase kFamilies[] = {
    {"sense-voice", 3, 0, {"sense-voice-model", "tokens"}, {}},
    {"dolphin", 4, 0, {"dolphin-model", "tokens"}, {}},
    {"fire-red-asr", 2, 0, {}, {}},  // two layouts, checked by row below
    {"medasr", 1, 0, {"medasr", "tokens"}, {}},
    {"moonshine",
     2,
     0,
     {"moonshine-preprocessor", "moonshine-encoder", "moonshine-uncached-decoder",
      "moonshine-cached-decoder", "tokens"},
     {}},
    {"nemo-ctc", 8, 0, {"nemo-ctc-model", "tokens"}, {}},
    {"omnilingual-asr", 1, 0, {"omnilingual-asr-model", "tokens"}, {}},
    {"paraformer", 9, 2, {"paraformer", "tokens"}, {"paraformer-encoder", "paraformer-decoder", "tokens"}},
    {"t-one-ctc", 1, 1, {}, {"t-one-ctc-model", "tokens"}},
    {"telespeech-ctc", 1, 0, {"telespeech-ctc", "tokens"}, {}},
    {"transducer", 45, 18, kTransducerKeys, kTransducerKeys},
    {"whisper", 9, 0, {"whisper-encoder", "whisper-decoder", "tokens"}, {}},
    {"zipformer-ctc", 6, 5, {"zipformer-ctc-model", "tokens"}, {"zipformer2-ctc-model", "tokens"}},
};

std::set<std::string> Keys(const Model& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m.files) keys.insert(k);
  return keys;
}

TEST(CatalogTest, TotalsMatchThePublishedCounts) {
  std::vector<Model> rows = List();
  ASSERT_EQ(rows.size(), 92u);
  int streaming = 0, int8 = 0, fp32 = 0;
  std::set<std::string> ids, families;
  for (const Model& m : rows) {
    SCOPED_TRACE(m.id);
    streaming += m.streaming;
    int8 += m.variant == "int8";
    fp32 += m.variant == "fp32";
    ids.insert(m.id);
    families.insert(m.family);
    EXPECT_TRUE(m.unavailable_reason.empty());
    EXPECT_THAT(m.required, IsEmpty());
    EXPECT_GT(m.size, 0);
    EXPECT_FALSE(m.languages.empty());
    EXPECT_TRUE(m.source.starts_with("https://"));
    EXPECT_EQ(m.url, "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/" + m.id +
                         ".tar.bz2");
    EXPECT_TRUE(internal::RequiredFiles(m).has_value());
  }
  EXPECT_EQ(streaming, 26);
  EXPECT_EQ(int8, 82);
  EXPECT_EQ(fp32, 10);
  EXPECT_EQ(ids.size(), 92u);
  EXPECT_EQ(families.size(), 13u);
}

TEST(CatalogTest, FamiliesHaveTheirRowsAndFileOptions) {
  std::vector<Model> rows = List();
  for (const FamilyCase& fc : kFamilies) {
    SCOPED_TRACE(fc.family);
    int n = 0, s = 0;
    for (const Model& m : rows) {
      if (m.family != fc.family) continue;
      ++n;
      s += m.streaming;
      const auto& want = m.streaming ? fc.streaming_keys : fc.offline_keys;
      if (!want.empty()) {
        EXPECT_EQ(Keys(m), want) << m.id;
      }
    }
    EXPECT_EQ(n, fc.rows);
    EXPECT_EQ(s, fc.streaming_rows);
  }
  EXPECT_EQ(Keys(rows[5]), (std::set<std::string>{"fire-red-asr-ctc", "tokens"}));
  EXPECT_EQ(Keys(rows[6]),
            (std::set<std::string>{"fire-red-asr-encoder", "fire-red-asr-decoder", "tokens"}));
}

TEST(CatalogTest, RowsStayInCatalogueOrder) {
  std::vector<Model> rows = List();
  ASSERT_EQ(rows.size(), 92u);
  struct { size_t row; std::string_view id; } marks[] = {
      {1, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17"},
      {2, "sherpa-onnx-dolphin-base-ctc-multi-lang-2025-04-02"},
      {19, "sherpa-onnx-omnilingual-asr-1600-languages-300M-ctc-int8-2025-11-12"},
      {30, "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09"},
      {33, "icefall-asr-cv-corpus-13.0-2023-03-09-en-pruned-transducer-stateless7-2023-04-17"},
      {77, "sherpa-onnx-streaming-zipformer-zh-xlarge-int8-2025-06-30"},
      {78, "sherpa-onnx-whisper-base"},
      {86, "sherpa-onnx-whisper-tiny.en"},
      {92, "sherpa-onnx-streaming-zipformer-small-ctc-zh-int8-2025-04-01"},
  };
  for (const auto& m : marks) EXPECT_EQ(rows[m.row - 1].id, m.id) << "row " << m.row;
}

TEST(CatalogTest, FirstRowIsAsPublished) {
  Model m = List().front();
  EXPECT_EQ(m.name, "SenseVoice small (2024-07-17)");
  EXPECT_EQ(m.family, "sense-voice");
  EXPECT_EQ(m.variant, "int8");
  EXPECT_THAT(m.languages, ElementsAre("zh", "en", "ja", "ko", "yue"));
  EXPECT_FALSE(m.streaming);
  EXPECT_EQ(m.files, (std::map<std::string, std::string>{{"sense-voice-model", "model.int8.onnx"},
                                                         {"tokens", "tokens.txt"}}));
  EXPECT_THAT(m.extra_args, ElementsAre("--sense-voice-use-itn=true"));
  EXPECT_EQ(m.size, 1047870769);
}

TEST(CatalogTest, NamesFollowTheIdExceptFirstAndWhisperRows) {
  std::vector<Model> rows = List();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Model& m = rows[i];
    SCOPED_TRACE(m.id);
    if (i == 0) continue;
    if (m.family == "whisper") {
      EXPECT_EQ(m.name, "Whisper " + m.id.substr(std::string_view("sherpa-onnx-whisper-").size()));
      continue;
    }
    std::string want = m.id.starts_with("sherpa-onnx-") ? m.id.substr(12) : m.id;
    std::replace(want.begin(), want.end(), '-', ' ');
    EXPECT_EQ(m.name, want);
  }
  EXPECT_EQ(rows[1].name, "dolphin base ctc multi lang 2025 04 02");
  EXPECT_EQ(rows[77].name, "Whisper base");
  EXPECT_EQ(rows[79].name, "Whisper distil-small.en");
  EXPECT_EQ(rows[85].name, "Whisper tiny.en");
}

TEST(CatalogTest, ExtraArgumentsWhereTheFamilyTableSaysSo) {
  for (const Model& m : List()) {
    SCOPED_TRACE(m.id);
    std::vector<std::string> want;
    if (m.family == "sense-voice") want = {"--sense-voice-use-itn=true"};
    if (m.id == "sherpa-onnx-paraformer-zh-2023-09-14") want = {"--model-type=paraformer"};
    if (m.family == "telespeech-ctc") want = {"--model-type=telespeech_ctc"};
    if (m.family == "transducer" && m.id.starts_with("sherpa-onnx-nemo-")) {
      want = {"--model-type=nemo_transducer"};
    }
    if (m.id == "sherpa-onnx-streaming-zipformer-bn-vosk-2026-02-09") want = {"--model-type=zipformer2"};
    EXPECT_EQ(m.extra_args, want);
  }
}

TEST(CatalogTest, FileNamesFollowTheirPatterns) {
  int checkpoint_99 = 0;
  for (const Model& m : List()) {
    SCOPED_TRACE(m.id);
    if (m.family == "whisper") {
      std::string size = m.id.substr(std::string_view("sherpa-onnx-whisper-").size());
      EXPECT_EQ(m.files.at("whisper-encoder"), size + "-encoder.int8.onnx");
      EXPECT_EQ(m.files.at("whisper-decoder"), size + "-decoder.int8.onnx");
      EXPECT_EQ(m.files.at("tokens"), size + "-tokens.txt");
    }
    if (m.family == "transducer") {
      checkpoint_99 += m.files.at("encoder") == "encoder-epoch-99-avg-1.int8.onnx" &&
                       m.files.at("decoder") == "decoder-epoch-99-avg-1.onnx" &&
                       m.files.at("joiner") == "joiner-epoch-99-avg-1.int8.onnx";
      if (m.id.starts_with("icefall-asr-")) {
        EXPECT_TRUE(m.files.at("encoder").starts_with("exp/"));
        EXPECT_TRUE(m.files.at("tokens") == "data/lang_bpe_500/tokens.txt" ||
                    m.files.at("tokens") == "data/lang_char/tokens.txt");
      }
    }
    if (m.family == "dolphin" || m.family == "nemo-ctc" || m.family == "sense-voice") {
      EXPECT_EQ(m.files.begin()->second, m.variant == "int8" ? "model.int8.onnx" : "model.onnx");
    }
  }
  EXPECT_EQ(checkpoint_99, 19);
}

TEST(CatalogTest, LookupIsExactAndCopies) {
  const std::string id = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
  auto m = Lookup(id);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, id);
  m->files.clear();
  m->languages.push_back("xx");
  EXPECT_EQ(Lookup(id)->files.size(), 2u);
  EXPECT_EQ(Lookup(id)->languages.size(), 5u);

  EXPECT_FALSE(Lookup("SHERPA-ONNX-WHISPER-TINY").has_value());
  EXPECT_FALSE(Lookup("").has_value());
  EXPECT_FALSE(Lookup("sherpa-onnx-whisper-tiny ").has_value());
}

TEST(CatalogTest, DirIsEmptyForUnsafeIds) {
  for (std::string_view id : {"", ".", "..", "a/b", "../x", "c:x", "a\\b"}) {
    EXPECT_EQ(Dir("/data", id), "") << id;
  }
  EXPECT_EQ(Dir("", "x"), "");
  const std::string id = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
  EXPECT_EQ(Dir("/home/u/.tavik", id), "/home/u/.tavik/models/asr/" + id);
}

TEST(CatalogTest, SafeRelativeAcceptsOnlyCleanInnerPaths) {
  struct { std::string_view p; bool want; } cases[] = {
      {"tokens.txt", true}, {"exp/encoder.onnx", true}, {"a/b/c", true}, {"..a", true},
      {"", false}, {".", false}, {"..", false}, {"../x", false}, {"/etc/x", false},
      {"a\\b", false}, {"c:x", false}, {std::string_view("a\0b", 3), false},
      {"./a", false}, {"a/./b", false}, {"a/../b", false}, {"a//b", false}, {"a/", false},
      {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::SafeRelative(c.p), c.want) << Quote(c.p);
}

TEST(CatalogTest, ParseIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto rows = internal::ParseCatalog(
      R"([{"id":"a","files":{"tokens":"t.txt"},"future":{"x":1},"size":5,"streaming":true}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_TRUE((*rows)[0].streaming);
  EXPECT_EQ((*rows)[0].size, 5);

  for (std::string_view bad : {"{}", "[1]", R"([{"id":1}])", R"([{"files":{"a":1}}])",
                               R"([{"size":"5"}])", R"([{"languages":"zh"}])", "[", ""}) {
    EXPECT_FALSE(internal::ParseCatalog(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavik::asrmodels
