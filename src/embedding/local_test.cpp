/*
 * Checks the local engine against small generated models, comparing its vectors with those of a
 * Python forward pass. Model makes and caches a model per variant, ConfigFor points a config at
 * it, and LocalEngineFor loads the engine from that config. Reference tokenizes the chunks on its
 * own and hands the rows to the script, so the expected values share the tokenizer with the engine
 * but not the ONNX Runtime session. The table of loading failures writes model directories file by
 * file into temporary roots and compares error messages. The last tests cover Close, first alone
 * and then racing calls on other threads.
 */
#include "embedding/local.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "embedding/text.h"
#include "embedding/wordpiece.h"
#include "platform/ort/testing/make_model.h"
#include "tests/support/programs.h"

namespace tavik::embedding {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

const std::string kScript = std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py";

// The generated model of `variant`, made once per build.
const ort::testing::GeneratedModel& Model(const std::string& variant) {
  // Held during generation too, so two threads asking for one variant cannot both make it. The
  // returned reference stays good after the lock is gone, because std::map does not move its
  // elements when others are inserted.
  static std::mutex mu;
  static std::map<std::string, ort::testing::GeneratedModel> made;
  std::lock_guard lock(mu);
  auto it = made.find(variant);
  if (it == made.end()) {
    Result<ort::testing::GeneratedModel> m = ort::testing::MakeModel(kScript, {variant});
    if (!m) {
      // ADD_FAILURE marks the test failed without ending it, so a reference must still be
      // returned: a static empty model. The failure is not stored in the map, so the next call
      // tries again.
      ADD_FAILURE() << m.error().message();
      static const ort::testing::GeneratedModel none;
      return none;
    }
    it = made.emplace(variant, std::move(*m)).first;
  }
  return it->second;
}

config::Config ConfigFor(const std::string& variant) {
  config::Config cfg;
  cfg.EmbedBackend = "local";
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  // The model directory is EmbedCacheDir joined with EmbedModel: for "tiny" the files are looked
  // for under <dir>/bert-tiny.
  cfg.EmbedCacheDir = Model(variant).dir;
  cfg.EmbedModel = "bert-" + variant;
  return cfg;
}

std::unique_ptr<Local> LocalEngineFor(const std::string& variant) {
  Result<std::unique_ptr<Local>> e = NewLocal(ConfigFor(variant));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // loaded engine. After a failure the test gets null and stops at its own ASSERT_NE.
  EXPECT_TRUE(e.has_value()) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

// numpy's unit [CLS] vectors of `chunks`, from the tokenizer's encodings.
std::vector<Vector> Reference(const std::string& variant, const std::vector<std::string>& chunks) {
  const std::string model_dir = Model(variant).dir + "/bert-" + variant;
  Result<BertWordPiece> tkz = NewBertWordPiece(model_dir);
  EXPECT_TRUE(tkz.has_value());
  testsupport::TempDir tmp;
  std::string rows;
  for (const std::string& c : chunks) {
    Encoding e = tkz->Encode(c);
    // Three rows per chunk, in the order ids, mask, token types: 3 chunks give 9 rows. The rows
    // carry no labels, so this order is all that tells them apart.
    for (const std::vector<int64_t>* list : {&e.ids, &e.attention_mask, &e.token_types}) {
      for (int64_t v : *list) rows += std::to_string(v) + " ";
      rows += "\n";
    }
  }
  EXPECT_TRUE(WriteFile(tmp.Join("rows.txt"), rows).has_value());
  Result<std::string> out = ort::testing::RunPython(kScript, {"forward", model_dir, tmp.Join("rows.txt")});
  // EXPECT, since ASSERT needs a function that returns void. A failed script run is read below as
  // empty text and gives no vectors.
  EXPECT_TRUE(out.has_value()) << out.error().message();
  std::vector<Vector> vecs;
  for (const std::string& line : strings::Split(out.value_or(""), "\n")) {
    // Text ending in a newline splits into a last empty piece, which would otherwise count as one
    // more vector, of length zero.
    if (line.empty()) continue;
    Vector v;
    for (const std::string& x : strings::Fields(line)) v.push_back(std::stof(x));
    vecs.push_back(std::move(v));
  }
  return vecs;
}

void ExpectNear(const Vector& got, const Vector& want) {
  // Guards the indexing below. ASSERT leaves only this helper, so the calling test goes on after a
  // length mismatch.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-5) << "at " << i;
}

double Norm(const Vector& v) {
  double s = 0;
  // Summed in double, so that rounding in the check itself stays far below the 1e-6 that the
  // unit-length test allows.
  for (float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

std::string RepeatPiece(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(LocalEngineTest, UnitClsVectorsOfTheReferenceForwardPass) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "bert-tiny");
  EXPECT_EQ(e->Dim(), 8);
  EXPECT_DOUBLE_EQ(e->SemanticMin(), 0.4);

  const std::vector<std::string> texts = {"你好世界", "Hello, World! 今天天气不错。",
                                          "iPhone15 的价格是多少？"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  std::vector<Vector> want = Reference("tiny", texts);
  ASSERT_EQ(want.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(texts[i]);
    ASSERT_EQ((*docs)[i].size(), 1u);
    ExpectNear((*docs)[i][0], want[i]);
    EXPECT_NEAR(Norm((*docs)[i][0]), 1.0, 1e-6);
  }
  // Different texts, different directions.
  EXPECT_NE((*docs)[0][0], (*docs)[1][0]);

  Result<Vector> q = e->EmbedQuery("你好世界", {});
  ASSERT_TRUE(q.has_value());
  // The reference encoded the bare text, so a match means that a query goes in without any prefix
  // and lands on the same vector as an equal document chunk.
  ExpectNear(*q, want[0]);
}

TEST(LocalEngineTest, ABooleanMaskModelGetsABooleanMask) {
  // ONNX Runtime refuses a tensor whose element type differs from the declared input, so an int64
  // mask would fail the run here instead of giving slightly different numbers.
  std::unique_ptr<Local> e = LocalEngineFor("tiny-boolmask");
  ASSERT_NE(e, nullptr);
  const std::vector<std::string> texts = {"布尔掩码", "mask of bools"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  // The same weights as "tiny": the same vectors.
  std::vector<Vector> want = Reference("tiny", texts);
  ExpectNear((*docs)[0].at(0), want.at(0));
  ExpectNear((*docs)[1].at(0), want.at(1));
}

TEST(LocalEngineTest, LongTextsAreChunkedAtTheCutWindow) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  // Chinese: 383 characters and a full stop, then 384 without an end, then
  // the rest. Mixed: the last sentence end inside the window wins.
  const std::string a = RepeatPiece("春眠不觉晓处处闻啼鸟", 38) + "夜来风。";                       // 384
  // 76 * 5 + 4 = 384 characters with no sentence end among them, so the backward search finds
  // nothing and the cut falls at the full window.
  const std::string b = RepeatPiece("花落知多少", 76) + "床前明月";                                  // 384
  const std::string c = RepeatPiece("疑是地上霜", 46);                                              // 230
  // 25 * 9 + 4 + 100 + 2 = 331. The "!" at index 227 and the "?" at 329 both lie in the searched
  // half of the window, 192 to 383; the search runs backward, so the "?" is met first.
  const std::string m1 = RepeatPiece("Video 片段 ", 25) + "ok! " + RepeatPiece("字", 100) + "? ";          // 331
  const std::string m2 = RepeatPiece("word ", 40);                                                  // 200
  // The expected cuts hold only for these exact lengths, counted in characters and not in bytes,
  // so an edited literal fails here first.
  ASSERT_EQ(utf8::RuneCount(a), 384u);
  ASSERT_EQ(utf8::RuneCount(b), 384u);
  ASSERT_EQ(utf8::RuneCount(m1), 331u);
  const std::vector<std::string> texts = {a + b + c, m1 + m2};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ((*docs)[0].size(), 3u);
  ASSERT_EQ((*docs)[1].size(), 2u);
  // m1 ends with "? ": the cut falls after the "?", the space goes on.
  std::vector<Vector> want = Reference("tiny", {a, b, c, m1.substr(0, m1.size() - 1), " " + m2});
  ExpectNear((*docs)[0][0], want[0]);
  ExpectNear((*docs)[0][1], want[1]);
  ExpectNear((*docs)[0][2], want[2]);
  ExpectNear((*docs)[1][0], want[3]);
  ExpectNear((*docs)[1][1], want[4]);

  // A query is its first 384 characters, one vector.
  Result<Vector> q = e->EmbedQuery(a + b, {});
  ASSERT_TRUE(q.has_value());
  ExpectNear(*q, want[0]);
}

TEST(LocalEngineTest, BatchesOf16GiveWhatSingleRunsGive) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  std::vector<std::string> texts;
  for (int i = 0; i < 37; ++i) {
    // The numbers make the texts differ, so a vector stored under the wrong text would show up as
    // a mismatch.
    texts.push_back("第" + std::to_string(i) + "句话 the sentence " + std::to_string(i * 7));
  }
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  ASSERT_EQ(docs->size(), 37u);
  // 37 texts make batches of 16, 16 and 5; these are the first and last positions of each, where
  // an offset error would show.
  for (int i : {0, 15, 16, 31, 32, 36}) {
    Result<Vector> alone = e->EmbedQuery(texts[i], {});
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ((*docs)[i].size(), 1u);
    ExpectNear((*docs)[i][0], *alone);
  }
}

TEST(LocalEngineTest, NothingToEmbedRunsNothing) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  Result<DocumentVectors> none = e->EmbedDocuments({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Three ways to have no meaning: a lone filler particle, nothing after trimming, and no letter
  // or digit. The real text sits between them, to show that skipped texts keep their empty place
  // in the result.
  const std::vector<std::string> texts = {"嗯", "  ", "你好世界", "!!!"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_TRUE((*docs)[0].empty());
  EXPECT_TRUE((*docs)[1].empty());
  EXPECT_EQ((*docs)[2].size(), 1u);
  EXPECT_TRUE((*docs)[3].empty());
  Result<Vector> q = e->EmbedQuery("嗯", {});
  ASSERT_TRUE(q.has_value());
  // A skipped document gives an empty list, but a query still gives a vector of full length, 8
  // zeros for this model.
  EXPECT_EQ(*q, Vector(8, 0.0f));
}

TEST(LocalEngineTest, ACancelledContextEndsTheCallWithItsOwnError) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  CancelSource src;
  // Cancelled before the call, so the context check ahead of the first batch already ends it.
  src.Cancel();
  const std::vector<std::string> texts = {"你好世界"};
  Result<DocumentVectors> docs = e->EmbedDocuments(texts, src.context());
  ASSERT_FALSE(docs.has_value());
  EXPECT_TRUE(docs.error().SameAs(ErrCanceled)) << docs.error().message();
}

TEST(LocalEngineTest, AModelWhoseOutputDisagreesWithConfigFailsTheRun) {
  testsupport::TempDir root;
  const std::string src_dir = Model("tiny").dir + "/bert-tiny";
  const std::string dir = root.Join("wrong-size");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (const char* f : {"model_optimized.onnx", "vocab.txt"}) {
    // Copied into a directory of its own, because the generated model is shared by the other tests
    // and must keep its matching config.json.
    ASSERT_TRUE(WriteFile(dir + "/" + f, *ReadFile(src_dir + "/" + f)).has_value());
  }
  // The model's output is 8 wide. NewLocal accepts the 16 as given, so Dim() and the output first
  // collide when a run is made.
  ASSERT_TRUE(WriteFile(dir + "/config.json", R"({"hidden_size": 16})").has_value());
  config::Config cfg = ConfigFor("tiny");
  cfg.EmbedCacheDir = root.path();
  cfg.EmbedModel = "wrong-size";
  Result<std::unique_ptr<Local>> e = NewLocal(cfg);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  const std::vector<std::string> texts = {"你好世界"};
  Result<DocumentVectors> docs = (*e)->EmbedDocuments(texts, {});
  ASSERT_FALSE(docs.has_value());
  EXPECT_THAT(docs.error().message(), StartsWith("embedding: 模型推理失败: "));
}

TEST(NewLocalTest, EachMissingPieceHasItsMessage) {
  const std::string src_dir = Model("tiny").dir + "/bert-tiny";
  // A loadable ONNX model with other inputs, so the load gets past parsing and fails at the check
  // for input names.
  const std::string other_model = ort::testing::MakeModel("models.py", {"add_matmul"}).value().path;
  const std::string lib = ort::testing::LibraryPathForTesting();
  const std::map<std::string, std::string> good = {
      {"model_optimized.onnx", *ReadFile(src_dir + "/model_optimized.onnx")},
      {"vocab.txt", *ReadFile(src_dir + "/vocab.txt")},
      {"config.json", R"({"hidden_size": 8})"}};
  struct Case {
    std::string name;
    std::string file;     // left out when `content` is empty, else written with it
    std::string content;
    std::string want;     // {dir} is the model directory; "…" at the end: a prefix
    std::string lib;
  };
  // Each case spoils one thing in an otherwise complete setup, so the message can come only from
  // that step. A hidden_size of 0 parses and counts as missing, while 8.5 already fails as an
  // integer.
  const Case cases[] = {
      {"NoLibrary", "", "",
       "embedding: 缺少 AI 推理库 onnxruntime（/nonexistent/libonnxruntime.so）：运行 tavik doctor "
       "--fix，或设 TAVIK_EMBED_ONNX_LIB",
       "/nonexistent/libonnxruntime.so"},
      {"NoModel", "model_optimized.onnx", "",
       "embedding: 模型文件缺失（{dir}/model_optimized.onnx）：运行 tavik doctor --fix 或在面板重新下载", lib},
      {"NoVocab", "vocab.txt", "", "embedding: wordpiece: 读词表: …", lib},
      {"VocabWithoutSpecials", "vocab.txt", "a\nb\n", "embedding: wordpiece: 词表缺少 [UNK]/[CLS]/[SEP]", lib},
      {"NoConfig", "config.json", "",
       "embedding: 读 config.json: open {dir}/config.json: no such file or directory", lib},
      {"ConfigNotJSON", "config.json", "{hidden", "embedding: 解析 config.json: …", lib},
      {"NoHiddenSize", "config.json", R"({"vocab_size": 3})", "embedding: config.json 缺少 hidden_size", lib},
      {"HiddenSizeZero", "config.json", R"({"hidden_size": 0})", "embedding: config.json 缺少 hidden_size", lib},
      {"HiddenSizeFractional", "config.json", R"({"hidden_size": 8.5})", "embedding: 解析 config.json: …", lib},
      {"ModelNotONNX", "model_optimized.onnx", "not a model",
       "embedding: 加载模型 {dir}/model_optimized.onnx: …", lib},
      {"ModelOfAnotherShape", "model_optimized.onnx", *ReadFile(other_model),
       "embedding: 加载模型 {dir}/model_optimized.onnx: 模型缺少输入 input_ids", lib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root;
    const std::string dir = root.Join("m");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::map<std::string, std::string> files = good;
    // Empty content means the file is absent. NoLibrary has an empty file name too, so erase
    // removes nothing and the directory stays complete.
    if (c.content.empty()) {
      files.erase(c.file);
    } else {
      files[c.file] = c.content;
    }
    for (const auto& [name, content] : files) ASSERT_TRUE(WriteFile(dir + "/" + name, content).has_value());
    config::Config cfg;
    cfg.EmbedOnnxLib = c.lib;
    cfg.EmbedCacheDir = root.path();
    cfg.EmbedModel = "m";
    Result<std::unique_ptr<Local>> e = NewLocal(cfg);
    ASSERT_FALSE(e.has_value());
    std::string want = strings::ReplaceAll(c.want, "{dir}", dir);
    // The "…" takes 3 bytes in UTF-8, hence the 3 cut off. What follows the prefix is wording from
    // the system or a library, which may vary.
    if (want.ends_with("…")) {
      EXPECT_THAT(e.error().message(), StartsWith(want.substr(0, want.size() - 3)));
    } else {
      EXPECT_EQ(e.error().message(), want);
    }
  }
}

TEST(NewLocalTest, TheDefaultModelLivesInTheDataDirectory) {
  config::Config cfg;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  // Model and cache directory are left unset, so both defaults apply. The model must not be
  // installed in the data directory, since the path is read from the error; only its tail is
  // compared because the data directory varies.
  Result<std::unique_ptr<Local>> e = NewLocal(cfg);
  ASSERT_FALSE(e.has_value());
  EXPECT_THAT(e.error().message(),
              HasSubstr("/models/embeddings/fast-bge-small-zh-v1.5/model_optimized.onnx）"));
}

TEST(LocalEngineTest, CloseReleasesTheSessionAndRefusesLaterCalls) {
  std::unique_ptr<Local> e = LocalEngineFor("tiny");
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->EmbedQuery("你好", {}).has_value());
  EXPECT_TRUE(e->HasSessionForTesting());
  ASSERT_TRUE(e->Close().has_value());
  EXPECT_FALSE(e->HasSessionForTesting());
  Result<Vector> q = e->EmbedQuery("你好", {});
  ASSERT_FALSE(q.has_value());
  EXPECT_TRUE(Is(q.error(), ErrEngineClosed));
  EXPECT_EQ(q.error().message(), "embedding: 引擎已关闭");
  // A second Close finds no session and still succeeds, so callers need not track whether they
  // closed already.
  ASSERT_TRUE(e->Close().has_value());
}

TEST(LocalEngineConcurrencyTest, CallsRacingCloseFinishOrAreRefused) {
  // 60 * 8 = 480 characters make two chunks, cut at 384 after a full stop; the particle gives none
  // and the last text one. A complete call thus yields 3 vectors.
  const std::vector<std::string> texts = {RepeatPiece("并发调用与关闭。", 60), "嗯", "第三句 the third"};
  std::vector<Vector> want;
  {
    std::unique_ptr<Local> e = LocalEngineFor("tiny");
    ASSERT_NE(e, nullptr);
    Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
    ASSERT_TRUE(docs.has_value());
    for (const auto& d : *docs) want.insert(want.end(), d.begin(), d.end());
  }
  for (int round = 0; round < 4; ++round) {
    std::unique_ptr<Local> e = LocalEngineFor("tiny");
    ASSERT_NE(e, nullptr);
    std::atomic<int> ok = 0;
    // Four callers and this thread: nobody passes the latch until all five have arrived, so thread
    // start-up does not spread the calls out.
    std::latch go(5);
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        go.arrive_and_wait();
        for (int i = 0; i < 6; ++i) {
          Result<DocumentVectors> docs = e->EmbedDocuments(texts, {});
          if (!docs) {
            // Being refused is the only failure allowed. The loop goes on afterwards, so later
            // calls meet the closed engine as well.
            EXPECT_TRUE(Is(docs.error(), ErrEngineClosed)) << docs.error().message();
            continue;
          }
          ++ok;
          std::vector<Vector> got;
          for (const auto& d : *docs) got.insert(got.end(), d.begin(), d.end());
          // Returns from the lambda only, ending this caller while the others go on.
          ASSERT_EQ(got.size(), want.size());
          for (size_t k = 0; k < got.size(); ++k) ExpectNear(got[k], want[k]);
        }
      });
    }
    go.arrive_and_wait();
    // Waits of 0, 20, 40 and 60 ms make Close arrive at different stages of the callers' work.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    ASSERT_TRUE(e->Close().has_value());
    EXPECT_FALSE(e->HasSessionForTesting());
    // Clearing joins the threads while the engine still exists; it may be destroyed only once no
    // call can reach it.
    callers.clear();
  }
}

}  // namespace
}  // namespace tavik::embedding
