// Text embedding engines in one run:
//
// 1. Local.EmbedDocuments against the bare ONNX Runtime session on the same
//    model, fed the same chunks already tokenised into ready tensors: the
//    ratio is what the engine adds (chunking, tokenising, tensor filling,
//    pooling). Two synthetic BERT-shaped models: "tiny" (hidden size 8, the
//    tests' model, where the model costs least and the overhead shows most)
//    and "small" (hidden size 512, four layers: the shape of
//    bge-small-zh-v1.5, the default model). Goal: at most 10% over the raw
//    runs on the default model's shape.
// 2. HTTP.EmbedQuery against a loopback OpenAI-compatible fake, small
//    requests from 1 and 4 threads. Goal: at least 5,000 requests/s on 4.
//
// Usage: bench_embedding_engines [--quick]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/utf8.h"
#include "config/settings.h"
#include "embedding/http_engine.h"
#include "embedding/local.h"
#include "embedding/text.h"
#include "embedding/wordpiece.h"
#include "onnxrt/onnxrt.h"
#include "platform/ort/session.h"
#include "platform/ort/testing/make_model.h"
#include "platform/ort/value.h"
#include "tests/support/fake_service.h"

namespace tavik {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Ends the whole process with status 1. Being noreturn, it lets Must go on to read the value
// without a second check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_embedding_engines: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value and moves the value out, so it also works for move-only types such as
// unique_ptr. A failure ends the program with `what` in front of the error message.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(Sprintf("%s: %s", what, r.error().message()));
  return std::move(*r);
}

// Documents of mixed Chinese and English, 150 to 900 characters, with
// sentence ends now and then, from a fixed seed.
std::vector<std::string> Corpus(size_t n) {
  static const char* const kWords[] = {"视频", "画面", "人物", "镜头", "字幕", "产品", "价格", "今天",
                                       "我们", "介绍", "the", "video", "shows", "a", "new", "phone",
                                       "iPhone15", "2024年", "camera", "很好", "非常", "清楚"};
  static const char* const kEnds[] = {"。", "！", "？", ". ", "\n", "，", "、", " "};
  // The standard fixes this generator's output for a given seed. Taking remainders of it directly,
  // rather than using a library distribution, keeps the corpus the same from one standard library
  // to another.
  std::mt19937 rng(7);
  std::vector<std::string> docs;
  for (size_t i = 0; i < n; ++i) {
    // Gives 150 to 899. The loop below stops at the first word that reaches the target, so a
    // document can run slightly past it.
    const size_t target = 150 + rng() % 750;
    std::string doc;
    size_t chars = 0;
    while (chars < target) {
      const std::string w = kWords[rng() % std::size(kWords)];
      doc += w;
      // Lengths are in characters, not bytes: "视频" adds 2 here, though it takes 6 bytes in UTF-8.
      chars += utf8::RuneCount(w);
      // About one word in four is followed by an end mark; the others run on without a space, even
      // between English words.
      if (rng() % 4 == 0) {
        doc += kEnds[rng() % std::size(kEnds)];
        ++chars;
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

// One batch of the raw runs: the inputs made once, the output reused.
struct RawBatch {
  // For n chunks the first three are n x 512 integers and `out` is n x 512 x dim floats. Each run
  // writes over `out`, so no allocation for it falls inside the timed part.
  ort::Value ids, mask, types, out;
};

// Does ahead of time what the engine does on every call: splits the documents, tokenises the
// chunks and fills the tensors. `dim` has to be the model's hidden size, or the output tensor
// would not fit what the model produces.
std::vector<RawBatch> Pretokenise(const ort::Env& env, const embedding::BertWordPiece& tkz,
                                  const std::vector<std::string>& docs, int dim) {
  std::vector<std::string> chunks;
  for (const std::string& d : docs) {
    // Texts that count as having no meaning give no chunk, so they add no row to the raw runs.
    if (embedding::IsZeroSemantic(d)) continue;
    for (std::string& c : embedding::internal::splitChunks(d, embedding::kChunkLimit)) {
      chunks.push_back(std::move(c));
    }
  }
  std::vector<RawBatch> batches;
  // Chunks of different documents share a batch, and the last batch may be smaller. With 70 chunks
  // and a batch of 32, the sizes would be 32, 32 and 6.
  for (size_t from = 0; from < chunks.size(); from += embedding::kLocalBatch) {
    const size_t n = std::min(embedding::kLocalBatch, chunks.size() - from);
    std::vector<int64_t> ids, mask, types;
    for (size_t i = from; i < from + n; ++i) {
      embedding::Encoding e = tkz.Encode(chunks[i]);
      // The rows are laid end to end, chunk after chunk. The shape below holds only if each
      // encoding is exactly 512 long, padding included.
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
      mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
      types.insert(types.end(), e.token_types.begin(), e.token_types.end());
    }
    const std::vector<int64_t> shape = {static_cast<int64_t>(n), 512};
    // The three vectors die at the end of each pass, so the tensors need their own copy of the
    // data. With a hidden size of 512 the output takes 512 x 512 x 4 bytes, or 1 MiB, for each
    // chunk.
    batches.push_back(RawBatch{
        Must(ort::Value::Copy(env, std::span<const int64_t>(ids), shape), "ids"),
        Must(ort::Value::Copy(env, std::span<const int64_t>(mask), shape), "mask"),
        Must(ort::Value::Copy(env, std::span<const int64_t>(types), shape), "types"),
        Must(ort::Value::Allocate(env, ort::ElementType::kFloat, {static_cast<int64_t>(n), 512, dim}),
             "output")});
  }
  return batches;
}

void BenchLocal(const std::string& variant, size_t docs_count, int reps) {
  const std::string script = std::string(TAVIK_SOURCE_DIR) + "/src/embedding/testdata/bert.py";
  ort::testing::GeneratedModel model = Must(ort::testing::MakeModel(script, {variant}), "model");
  config::Config cfg;
  cfg.EmbedOnnxLib = ort::testing::LibraryPathForTesting();
  cfg.EmbedCacheDir = model.dir;
  // The same "bert-" name picks the engine's model and, further down, the vocabulary directory for
  // the raw side. Both must change together, or the two sides would tokenise differently.
  cfg.EmbedModel = "bert-" + variant;
  std::unique_ptr<embedding::Local> engine = Must(embedding::NewLocal(cfg), "engine");
  const ort::Env& env = *Must(onnxrt::Ensure(cfg.EmbedOnnxLib), "runtime");
  ort::Session raw = Must(ort::Session::Open(env, model.path), "session");
  embedding::BertWordPiece tkz = Must(embedding::NewBertWordPiece(model.dir + "/bert-" + variant), "vocab");

  const std::vector<std::string> docs = Corpus(docs_count);
  // The width comes from the engine, so the raw output tensors follow whichever variant is being
  // measured.
  std::vector<RawBatch> batches = Pretokenise(env, tkz, docs, engine->Dim());
  size_t chunks = 0;
  // The first dimension of each id tensor is its number of chunks, so the sum is the total over
  // all batches.
  for (const RawBatch& b : batches) chunks += static_cast<size_t>(Must(b.ids.Info(), "info").shape[0]);

  auto run_raw = [&] {
    for (RawBatch& b : batches) {
      // Tensors are bound by name, so these strings must match the input and output names in the
      // generated model.
      const ort::Input in[] = {{"input_ids", b.ids}, {"attention_mask", b.mask}, {"token_type_ids", b.types}};
      const ort::Output out[] = {{"last_hidden_state", b.out}};
      if (Result<void> r = raw.RunInto(in, out); !r) Die("raw run: " + r.error().message());
    }
  };
  // Starts from plain strings each time, so chunking, tokenising, filling and pooling all fall
  // inside the timed call. The vectors it returns are dropped.
  auto run_engine = [&] { Must(engine->EmbedDocuments(docs, {}), "engine run"); };
  run_raw();  // warm both up: first runs allocate the runtime's arenas
  run_engine();

  // Interleaved, best of each: other load on the machine touches both alike.
  double best_raw = 1e30, best_engine = 1e30;
  for (int r = 0; r < reps; ++r) {
    Clock::time_point t0 = Clock::now();
    // Three clock readings bound the two runs, the middle one ending the first and starting the
    // second, so the two times never overlap.
    run_raw();
    Clock::time_point t1 = Clock::now();
    run_engine();
    Clock::time_point t2 = Clock::now();
    best_raw = std::min(best_raw, Seconds(t1 - t0));
    best_engine = std::min(best_engine, Seconds(t2 - t1));
  }
  std::printf("local %-5s hidden %4d: %zu texts (%zu chunks, %zu batches), best of %d\n", variant.c_str(),
              engine->Dim(), docs.size(), chunks, batches.size(), reps);
  // Both rates divide by the number of documents, not chunks, which makes them comparable. The
  // overhead comes from the times: 1.1 s against 1.0 s prints as +10.0%.
  std::printf("  EmbedDocuments %10.1f texts/s   raw session %10.1f texts/s   overhead %+.1f%%%s\n",
              docs.size() / best_engine, docs.size() / best_raw, 100 * (best_engine / best_raw - 1),
              variant == "small" ? "   (goal <= +10%)" : "");
  // Output to a pipe or file is buffered, so the flush shows this result before the next, possibly
  // long, measurement begins.
  std::fflush(stdout);
}

double RequestsPerSecond(const embedding::HTTP& engine, int threads, double seconds) {
  std::atomic<bool> stop = false;
  std::atomic<long> done = 0, failed = 0;
  std::vector<std::jthread> workers;
  const Clock::time_point start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // `t` is captured by value because the loop changes it while the threads start. The rest is by
    // reference and stays valid until the join below.
    workers.emplace_back([&, t] {
      // Each thread repeats one query of its own, built once outside the loop so that the string
      // work is not timed with every request.
      const std::string query = "短查询 " + std::to_string(t);
      while (!stop.load(std::memory_order_relaxed)) {
        if (engine.EmbedQuery(query, {})) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  // Joins every worker after its last request. Only then is the clock read, so the time covers all
  // the requests counted.
  workers.clear();
  const double elapsed = Seconds(Clock::now() - start);
  // Stricter than a warning: a single failed request ends the program, so a rate that is returned
  // comes from a run without failures.
  if (failed > 0) Die(Sprintf("%d requests failed", failed.load()));
  return done / elapsed;
}

void BenchHTTP(double seconds) {
  std::vector<float> vec(512);
  // The values run from 0 to 16/17 and repeat every 17 places, which gives a vector that is not
  // all zeros.
  for (size_t i = 0; i < vec.size(); ++i) vec[i] = static_cast<float>(i % 17) / 17.0f;
  const std::pair<int64_t, std::vector<float>> entry[] = {{0, vec}};
  // The reply is built once, before the service starts, so the fake does not format 512 floats
  // again for each request. The handler refers to it, so it has to outlive the service.
  const std::string reply = testsupport::EmbeddingsReply(entry);
  testsupport::FakeService svc(
      [&](const testsupport::RecordedRequest&) { return testsupport::CannedReply{.body = reply}; },
      /*record=*/false);
  config::Config cfg;
  cfg.EmbedBaseURL = svc.url() + "/v1";
  cfg.EmbedModel = "text-embedding-3-small";
  cfg.EmbedAPIKey = "sk-bench";
  std::unique_ptr<embedding::HTTP> engine = Must(embedding::NewHTTP(cfg), "http engine");
  // The rate of this short run is thrown away. It uses four threads, the highest count measured,
  // so the start-up cost falls outside both timed runs.
  RequestsPerSecond(*engine, 4, 0.3);  // connections up
  const double one = RequestsPerSecond(*engine, 1, seconds);
  const double four = RequestsPerSecond(*engine, 4, seconds);
  std::printf("http EmbedQuery, 512-float replies from a loopback fake:\n");
  std::printf("  1 thread %8.0f requests/s   4 threads %8.0f requests/s   (goal >= 5000 on 4)\n", one, four);
}

}  // namespace
}  // namespace tavik

int main(int argc, char** argv) {
  // Only the first argument is looked at; anything else there means a full run.
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  // The tiny model gets far more documents than the small one, since each costs so little that a
  // short run would be hard to time. Quick mode cuts both documents and repeats.
  tavik::BenchLocal("tiny", quick ? 48 : 240, quick ? 2 : 5);
  tavik::BenchLocal("small", quick ? 8 : 12, quick ? 1 : 2);
  tavik::BenchHTTP(quick ? 1.0 : 3.0);
  return 0;
}
