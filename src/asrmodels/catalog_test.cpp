/*
 * Pins the built-in catalogue to tables of expected values and checks the functions that read it.
 * List is compared with kFamilies for counts and file options, and with kPublishedRows for order,
 * id, family and marks. Further tests compute names, file names and extra arguments from a row's
 * id and family. The last ones run Lookup, Dir, SafeRelative and ParseCatalog on small inputs.
 * Adding a row to catalog.json means changing both tables and the totals with it.
 */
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

// What one family must look like in the catalogue. An empty key set means that the file options
// are not compared, which suits a mode the family has no rows for as well as fire-red-asr.
struct FamilyCase {
  std::string_view family;
  int rows;
  // Included in rows, not added to it: transducer has 45 rows with 18 streaming, which leaves 27
  // offline.
  int streaming_rows;
  // Option names of the files, for offline and for streaming rows.
  std::set<std::string> offline_keys;
  std::set<std::string> streaming_keys;
};

// Has to stay above kFamilies, which copies it: objects in one source file are initialised in the
// order of their definitions, so a later definition would be copied before it was constructed.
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

// Reduces files to its option names, so that rows of a family can be compared whatever paths they
// use. Comparing the sets fails on an extra option as well as on a missing one.
std::set<std::string> Keys(const Model& m) {
  std::set<std::string> keys;
  for (const auto& [k, v] : m.files) keys.insert(k);
  return keys;
}

// The totals agree with kFamilies: its row counts add up to 92 and its streaming counts, 2 + 1 +
// 18 + 5, to 26.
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
    // Sets drop repeats, so the size check after the loop finds a duplicate id: two rows sharing
    // one would leave 91 entries. Lookup returns the first match and could not reach the second.
    ids.insert(m.id);
    families.insert(m.family);
    EXPECT_TRUE(m.unavailable_reason.empty());
    EXPECT_THAT(m.required, IsEmpty());
    EXPECT_GT(m.size, 0);
    EXPECT_FALSE(m.languages.empty());
    EXPECT_TRUE(m.source.starts_with("https://"));
    // The archive is named after the id, so a slip in either the id or the url shows up here.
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
      // The mode picks the set: of the nine paraformer rows, seven are compared with the
      // single-model options and two with the encoder and decoder pair.
      const auto& want = m.streaming ? fc.streaming_keys : fc.offline_keys;
      if (!want.empty()) {
        EXPECT_EQ(Keys(m), want) << m.id;
      }
    }
    EXPECT_EQ(n, fc.rows);
    EXPECT_EQ(s, fc.streaming_rows);
  }
  // The two layouts of fire-red-asr are both offline, so one key set cannot describe them and the
  // rows are addressed by position. Indexes 5 and 6 are the sixth and seventh entries of
  // kPublishedRows.
  EXPECT_EQ(Keys(rows[5]), (std::set<std::string>{"fire-red-asr-ctc", "tokens"}));
  EXPECT_EQ(Keys(rows[6]),
            (std::set<std::string>{"fire-red-asr-encoder", "fire-red-asr-decoder", "tokens"}));
}

// Bits that can be combined: kStreaming | kFP32 is 3, as for the t-one-ctc row. A cleared bit has
// a meaning too, so 0 stands for an offline int8 row.
constexpr int kStreaming = 1, kFP32 = 2;

// Every row as published, in catalogue order: id, family and marks.
const struct PublishedRow {
  std::string_view id, family;
  int marks;
} kPublishedRows[] = {
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", "sense-voice", 0},
    {"sherpa-onnx-dolphin-base-ctc-multi-lang-2025-04-02", "dolphin", kFP32},
    {"sherpa-onnx-dolphin-base-ctc-multi-lang-int8-2025-04-02", "dolphin", 0},
    {"sherpa-onnx-dolphin-small-ctc-multi-lang-2025-04-02", "dolphin", kFP32},
    {"sherpa-onnx-dolphin-small-ctc-multi-lang-int8-2025-04-02", "dolphin", 0},
    {"sherpa-onnx-fire-red-asr2-ctc-zh_en-int8-2026-02-25", "fire-red-asr", 0},
    {"sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26", "fire-red-asr", 0},
    {"sherpa-onnx-medasr-ctc-en-int8-2025-12-25", "medasr", 0},
    {"sherpa-onnx-moonshine-base-en-int8", "moonshine", 0},
    {"sherpa-onnx-moonshine-tiny-en-int8", "moonshine", 0},
    {"sherpa-onnx-nemo-ctc-en-citrinet-512", "nemo-ctc", kFP32},
    {"sherpa-onnx-nemo-ctc-en-conformer-large", "nemo-ctc", kFP32},
    {"sherpa-onnx-nemo-ctc-en-conformer-medium", "nemo-ctc", kFP32},
    {"sherpa-onnx-nemo-ctc-en-conformer-small", "nemo-ctc", kFP32},
    {"sherpa-onnx-nemo-ctc-giga-am-russian-2024-10-24", "nemo-ctc", 0},
    {"sherpa-onnx-nemo-ctc-giga-am-v2-russian-2025-04-19", "nemo-ctc", 0},
    {"sherpa-onnx-nemo-parakeet-tdt_ctc-0.6b-ja-35000-int8", "nemo-ctc", 0},
    {"sherpa-onnx-nemo-parakeet_tdt_ctc_110m-en-36000-int8", "nemo-ctc", 0},
    {"sherpa-onnx-omnilingual-asr-1600-languages-300M-ctc-int8-2025-11-12", "omnilingual-asr", 0},
    {"sherpa-onnx-paraformer-en-2024-03-09", "paraformer", 0},
    {"sherpa-onnx-paraformer-trilingual-zh-cantonese-en", "paraformer", 0},
    {"sherpa-onnx-paraformer-zh-2023-03-28", "paraformer", 0},
    {"sherpa-onnx-paraformer-zh-2023-09-14", "paraformer", 0},
    {"sherpa-onnx-paraformer-zh-2024-03-09", "paraformer", 0},
    {"sherpa-onnx-paraformer-zh-int8-2025-10-07", "paraformer", 0},
    {"sherpa-onnx-paraformer-zh-small-2024-03-09", "paraformer", 0},
    {"sherpa-onnx-streaming-paraformer-bilingual-zh-en", "paraformer", kStreaming},
    {"sherpa-onnx-streaming-paraformer-trilingual-zh-cantonese-en", "paraformer", kStreaming},
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2024-07-17", "sense-voice", 0},
    {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09", "sense-voice", 0},
    {"sherpa-onnx-streaming-t-one-russian-2025-09-08", "t-one-ctc", kStreaming | kFP32},
    {"sherpa-onnx-telespeech-ctc-int8-zh-2024-06-04", "telespeech-ctc", 0},
    {"icefall-asr-cv-corpus-13.0-2023-03-09-en-pruned-transducer-stateless7-2023-04-17", "transducer", 0},
    {"icefall-asr-zipformer-wenetspeech-20230615", "transducer", 0},
    {"sherpa-onnx-conformer-en-2023-03-18", "transducer", 0},
    {"sherpa-onnx-conformer-zh-2023-05-23", "transducer", 0},
    {"sherpa-onnx-conformer-zh-stateless2-2023-05-23", "transducer", 0},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8", "transducer", 0},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8", "transducer", 0},
    {"sherpa-onnx-nemo-parakeet-unified-en-0.6b-int8-non-streaming", "transducer", 0},
    {"sherpa-onnx-nemo-transducer-giga-am-russian-2024-10-24", "transducer", 0},
    {"sherpa-onnx-nemo-transducer-giga-am-v2-russian-2025-04-19", "transducer", 0},
    {"sherpa-onnx-small-zipformer-ru-2024-09-18", "transducer", 0},
    {"sherpa-onnx-zipformer-cantonese-2024-03-13", "transducer", 0},
    {"sherpa-onnx-zipformer-en-2023-03-30", "transducer", 0},
    {"sherpa-onnx-zipformer-en-2023-04-01", "transducer", 0},
    {"sherpa-onnx-zipformer-en-2023-06-26", "transducer", 0},
    {"sherpa-onnx-zipformer-gigaspeech-2023-12-12", "transducer", 0},
    {"sherpa-onnx-zipformer-ja-reazonspeech-2024-08-01", "transducer", 0},
    {"sherpa-onnx-zipformer-korean-2024-06-24", "transducer", 0},
    {"sherpa-onnx-zipformer-large-en-2023-06-26", "transducer", 0},
    {"sherpa-onnx-zipformer-multi-zh-hans-2023-9-2", "transducer", 0},
    {"sherpa-onnx-zipformer-ru-2024-09-18", "transducer", 0},
    {"sherpa-onnx-zipformer-small-en-2023-06-26", "transducer", 0},
    {"sherpa-onnx-zipformer-thai-2024-06-20", "transducer", 0},
    {"sherpa-onnx-zipformer-vi-2025-04-20", "transducer", kFP32},
    {"sherpa-onnx-zipformer-vi-30M-int8-2026-02-09", "transducer", 0},
    {"sherpa-onnx-zipformer-vi-int8-2025-04-20", "transducer", 0},
    {"sherpa-onnx-zipformer-zh-en-2023-11-22", "transducer", 0},
    {"icefall-asr-zipformer-streaming-wenetspeech-20230615", "transducer", kStreaming},
    {"sherpa-onnx-lstm-en-2023-02-17", "transducer", kStreaming},
    {"sherpa-onnx-lstm-zh-2023-02-20", "transducer", kStreaming},
    {"sherpa-onnx-nemotron-speech-streaming-en-0.6b-560ms-int8-2026-04-25", "transducer", kStreaming},
    {"sherpa-onnx-streaming-conformer-zh-2023-05-23", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-bilingual-zh-en-2023-02-20", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-bn-vosk-2026-02-09", "transducer", kStreaming | kFP32},
    {"sherpa-onnx-streaming-zipformer-en-2023-02-21", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-en-2023-06-21", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-en-2023-06-26", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-en-20M-2023-02-17", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-fr-2023-04-14", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-korean-2024-06-16", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-multi-zh-hans-2023-12-12", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-small-bilingual-zh-en-2023-02-16", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-zh-14M-2023-02-23", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-zh-int8-2025-06-30", "transducer", kStreaming},
    {"sherpa-onnx-streaming-zipformer-zh-xlarge-int8-2025-06-30", "transducer", kStreaming},
    {"sherpa-onnx-whisper-base", "whisper", 0},
    {"sherpa-onnx-whisper-base.en", "whisper", 0},
    {"sherpa-onnx-whisper-distil-small.en", "whisper", 0},
    {"sherpa-onnx-whisper-medium", "whisper", 0},
    {"sherpa-onnx-whisper-medium.en", "whisper", 0},
    {"sherpa-onnx-whisper-small", "whisper", 0},
    {"sherpa-onnx-whisper-small.en", "whisper", 0},
    {"sherpa-onnx-whisper-tiny", "whisper", 0},
    {"sherpa-onnx-whisper-tiny.en", "whisper", 0},
    {"sherpa-onnx-zipformer-ctc-zh-int8-2025-07-03", "zipformer-ctc", 0},
    {"sherpa-onnx-streaming-zipformer-ctc-multi-zh-hans-2023-12-13", "zipformer-ctc", kStreaming},
    {"sherpa-onnx-streaming-zipformer-ctc-zh-int8-2025-06-30", "zipformer-ctc", kStreaming},
    {"sherpa-onnx-streaming-zipformer-ctc-zh-xlarge-int8-2025-06-30", "zipformer-ctc", kStreaming},
    {"sherpa-onnx-streaming-zipformer-small-ctc-zh-2025-04-01", "zipformer-ctc", kStreaming | kFP32},
    {"sherpa-onnx-streaming-zipformer-small-ctc-zh-int8-2025-04-01", "zipformer-ctc", kStreaming},
};

// Compares position by position, so swapping two rows fails even though the counts stay the same.
// Other tests here reach rows by index and depend on this order.
TEST(CatalogTest, RowsStayInCatalogueOrder) {
  std::vector<Model> rows = List();
  // Ends the test on a different length, because the loop uses one index for both and would run
  // past the end of kPublishedRows if the catalogue were longer.
  ASSERT_EQ(rows.size(), std::size(kPublishedRows));
  for (size_t i = 0; i < rows.size(); ++i) {
    const PublishedRow& want = kPublishedRows[i];
    SCOPED_TRACE(Sprintf("row %d", i + 1));
    EXPECT_EQ(rows[i].id, want.id);
    EXPECT_EQ(rows[i].family, want.family);
    EXPECT_EQ(rows[i].streaming, (want.marks & kStreaming) != 0);
    EXPECT_EQ(rows[i].variant, (want.marks & kFP32) != 0 ? "fp32" : "int8");
  }
}

// The sizes published for single rows. The offline bundle passes the
// default model's as the size its download must have, so a wrong one
// throws a good download away.
TEST(CatalogTest, PublishedSizesAndTheDefaultModelsArchive) {
  const struct {
    std::string_view id;
    int64_t size;
  } sizes[] = {
      {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17", 1047870769},
      {"sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09", 165783878},
  };
  for (const auto& want : sizes) {
    auto m = Lookup(want.id);
    ASSERT_TRUE(m.has_value()) << want.id;
    EXPECT_EQ(m->size, want.size) << want.id;
  }
  auto m = Lookup("sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09");
  ASSERT_TRUE(m.has_value());
  // The leading slash makes the whole last path component match, not just its tail; an archive
  // with a prefix added to its name would otherwise pass.
  EXPECT_TRUE(m->url.ends_with("/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2")) << m->url;
  // Inserting or removing a row above this position makes the check fail, even when the row itself
  // is unchanged.
  EXPECT_EQ(List()[29].id, m->id);  // row 30, the default when the settings name none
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

// The expected name is computed from the id: whisper rows put "Whisper" before what follows their
// prefix, the others lose "sherpa-onnx-" if they have it and turn hyphens into spaces. The first
// row has a name of its own, checked in FirstRowIsAsPublished.
TEST(CatalogTest, NamesFollowTheIdExceptFirstAndWhisperRows) {
  std::vector<Model> rows = List();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Model& m = rows[i];
    SCOPED_TRACE(m.id);
    if (i == 0) continue;
    if (m.family == "whisper") {
      // Hyphens stay in these names: sherpa-onnx-whisper-distil-small.en gives "Whisper
      // distil-small.en".
      EXPECT_EQ(m.name, "Whisper " + m.id.substr(std::string_view("sherpa-onnx-whisper-").size()));
      continue;
    }
    // 12 is the length of "sherpa-onnx-". Ids that start with "icefall-asr-" are kept whole, so
    // that prefix becomes part of the name.
    std::string want = m.id.starts_with("sherpa-onnx-") ? m.id.substr(12) : m.id;
    // Dots and underscores stay as they are, so "zh_en-int8" becomes "zh_en int8".
    std::replace(want.begin(), want.end(), '-', ' ');
    EXPECT_EQ(m.name, want);
  }
  EXPECT_EQ(rows[1].name, "dolphin base ctc multi lang 2025 04 02");
  EXPECT_EQ(rows[77].name, "Whisper base");
  EXPECT_EQ(rows[79].name, "Whisper distil-small.en");
  EXPECT_EQ(rows[85].name, "Whisper tiny.en");
}

// Starts from an empty want, so a row that no condition names must have no extra arguments. Each
// condition assigns the whole list rather than appending to it.
TEST(CatalogTest, ExtraArgumentsWhereTheFamilyTableSaysSo) {
  for (const Model& m : List()) {
    SCOPED_TRACE(m.id);
    std::vector<std::string> want;
    if (m.family == "sense-voice") want = {"--sense-voice-use-itn=true"};
    if (m.id == "sherpa-onnx-paraformer-zh-2023-09-14") want = {"--model-type=paraformer"};
    if (m.family == "telespeech-ctc") want = {"--model-type=telespeech_ctc"};
    // Both tests are needed. Some nemo-ctc ids have the same prefix but take no argument, and the
    // final hyphen keeps out the sherpa-onnx-nemotron-speech-streaming row, a transducer that
    // takes none either.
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
      // What follows the prefix starts each file name: sherpa-onnx-whisper-tiny.en gives "tiny.en"
      // and so "tiny.en-encoder.int8.onnx".
      std::string size = m.id.substr(std::string_view("sherpa-onnx-whisper-").size());
      EXPECT_EQ(m.files.at("whisper-encoder"), size + "-encoder.int8.onnx");
      EXPECT_EQ(m.files.at("whisper-decoder"), size + "-decoder.int8.onnx");
      EXPECT_EQ(m.files.at("tokens"), size + "-tokens.txt");
    }
    if (m.family == "transducer") {
      // Adds 1 when all three paths match. The decoder is expected without int8 while the encoder
      // and the joiner have it, so a row with an int8 decoder is not counted.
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
      // A map iterates in key order, and dolphin-model, nemo-ctc-model and sense-voice-model each
      // sort before tokens, so begin is the model file.
      EXPECT_EQ(m.files.begin()->second, m.variant == "int8" ? "model.int8.onnx" : "model.onnx");
    }
  }
  EXPECT_EQ(checkpoint_99, 19);
}

// Changes the returned Model and looks the id up again: the second answer still has 2 files and 5
// languages, so a caller cannot alter the shared rows.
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

// "a/b" would pass SafeRelative and is refused for its slash alone; the other ids fail
// SafeRelative as well.
TEST(CatalogTest, DirIsEmptyForUnsafeIds) {
  for (std::string_view id : {"", ".", "..", "a/b", "../x", "c:x", "a\\b"}) {
    EXPECT_EQ(Dir("/data", id), "") << id;
  }
  EXPECT_EQ(Dir("", "x"), "");
  const std::string id = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
  EXPECT_EQ(Dir("/home/u/.tavik", id), "/home/u/.tavik/models/asr/" + id);
}

// "..a" is accepted because ".." counts only as a whole component. Paths such as "a/" and "a//b"
// stay below the base but are refused, since cleaning would change them.
TEST(CatalogTest, SafeRelativeAcceptsOnlyCleanInnerPaths) {
  // The NUL case gives its length explicitly; without it the view would end at the NUL and hold
  // just "a", which is accepted.
  struct { std::string_view p; bool want; } cases[] = {
      {"tokens.txt", true}, {"exp/encoder.onnx", true}, {"a/b/c", true}, {"..a", true},
      {"", false}, {".", false}, {"..", false}, {"../x", false}, {"/etc/x", false},
      {"a\\b", false}, {"c:x", false}, {std::string_view("a\0b", 3), false},
      {"./a", false}, {"a/./b", false}, {"a/../b", false}, {"a//b", false}, {"a/", false},
      {"a/..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::SafeRelative(c.p), c.want) << Quote(c.p);
}

// The first input has an unknown key with a nested object and must still parse; absent keys such
// as name keep their defaults.
TEST(CatalogTest, ParseIgnoresUnknownKeysAndRejectsWrongTypes) {
  auto rows = internal::ParseCatalog(
      R"([{"id":"a","files":{"tokens":"t.txt"},"future":{"x":1},"size":5,"streaming":true}])");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "a");
  EXPECT_TRUE((*rows)[0].streaming);
  EXPECT_EQ((*rows)[0].size, 5);

  // The inputs fail at different checks: the top level, a row, a string, a files value, the size,
  // a list, and lastly two texts that are not complete JSON.
  for (std::string_view bad : {"{}", "[1]", R"([{"id":1}])", R"([{"files":{"a":1}}])",
                               R"([{"size":"5"}])", R"([{"languages":"zh"}])", "[", ""}) {
    EXPECT_FALSE(internal::ParseCatalog(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavik::asrmodels
