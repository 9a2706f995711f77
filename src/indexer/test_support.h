// Deterministic stand-ins for the engines, which count what is asked of
// them and fail on cue, and a scratch folder of generated videos, for the
// indexer's tests and its test child process.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asr/backend.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "config/settings.h"
#include "embedding/engine.h"
#include "embedding/text.h"
#include "indexer/indexer.h"
#include "indexer/internal/engines.h"
#include "platform/sqlite/connection.h"
#include "platform/sqlite/statement.h"

namespace tavik::indexer::testing {

// A vector that depends only on `seed`: the same text or picture gives the
// same vector in every run.
inline embedding::Vector VectorOf(std::string_view seed, int dim = 4) {
  // The components come from the first dim characters of the digest, each mapped to 1..17: '0' is
  // 48, 48 % 17 is 14, so it gives 15, and '9' is 57, which gives 7. The +1 keeps every component
  // above zero, so a vector never has zero length. The digest has 64 hex characters, so dim must
  // not exceed 64.
  const std::string h = Sha256Hex(seed);
  embedding::Vector v(dim);
  for (int i = 0; i < dim; ++i) v[i] = static_cast<float>(static_cast<unsigned char>(h[i]) % 17 + 1);
  return v;
}

// False for a missing path, a directory or a zero-byte file. The fakes use it to fail when a
// caller hands over a path before its file has been written.
inline bool FileNonEmpty(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The speech engine: the same pieces for every file.
class FakeASR final : public asr::Backend {
 public:
  explicit FakeASR(std::vector<asr::Segment> pieces = {{0, 1.5, " hello world "}, {1.5, 2, "好"}})
      : pieces_(std::move(pieces)) {}
  Result<std::vector<asr::Segment>> Transcribe(const std::string& wav) const override {
    // The increment gives each call its own number even when workers overlap, and it precedes
    // every failure, so calls includes failed calls.
    const int n = ++calls;
    // Runs ahead of the file check and the fail flags, so a hook can still change what this very
    // call returns.
    if (on_call) on_call(n);
    if (!FileNonEmpty(wav)) return Fail(Sprintf("fake asr: no audio file %s", wav));
    // fail_first hits call number 1 only, so a retry or the next file succeeds; fail stays in
    // force until it is cleared.
    if (fail || (fail_first && n == 1)) return Fail("fake asr: 转写失败");
    return pieces_;
  }
  mutable std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> fail_first{false};
  // Called from worker threads without a lock, so assigning it during a run would be a data race.
  std::function<void(int call)> on_call;  // set before use

 private:
  const std::vector<asr::Segment> pieces_;
};

// The grid describer: "画面 <start>-<end>" for each grid.
class FakeDescriber final : public Describer {
 public:
  Result<std::string> DescribeGrid(const std::string& grid, double start, double end,
                                   const Context& ctx) const override {
    const int now = ++running_;
    int seen = max_running_.load();
    // Raises the high-water mark without a lock. A failed exchange reloads seen: with now 3 and
    // seen 2, if another thread has just stored 4, seen becomes 4 and the loop ends without
    // lowering the mark.
    while (now > seen && !max_running_.compare_exchange_weak(seen, now)) {
    }
    const int n = ++calls;
    if (on_call) on_call(n);
    // Keeps the call in flight longer so that parallel calls overlap and show up in max_running_.
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    // Comes before all the returns below, so a failing call cannot leave the running count too
    // high.
    --running_;
    // Looked at only after the hold, so a cancellation during the sleep is reported once the sleep
    // is over, and ahead of a missing grid or the fail flag.
    if (auto err = ctx.Err()) return Fail(*err);
    if (!FileNonEmpty(grid)) return Fail(Sprintf("fake vlm: no grid %s", grid));
    if (fail) return Fail("fake vlm: 请求失败");
    // Times are rounded to whole numbers, so a grid from 0 to 12 reads "画面 0-12".
    return Sprintf("画面 %.0f-%.0f", start, end);
  }
  bool Enabled() const override { return enabled; }

  mutable std::atomic<int> calls{0};
  // The most calls seen in flight at once; nothing here resets it between runs.
  mutable std::atomic<int> max_running_{0};
  std::atomic<bool> fail{false};
  bool enabled = true;
  std::chrono::milliseconds hold{0};
  std::function<void(int call)> on_call;  // set before use

 private:
  mutable std::atomic<int> running_{0};
};

// What an engine was asked, shared by the three embedders below.
struct EngineLog {
  // text_calls counts EmbedDocuments calls and texts adds up their sizes: one call with three
  // texts adds 1 and 3. EmbedQuery and EmbedTexts touch neither.
  std::atomic<int> text_calls{0};
  std::atomic<int> texts{0};
  std::atomic<int> image_calls{0};
  std::atomic<int> audio_calls{0};
  std::atomic<int> closes{0};
  // The fail flags are read on each call, after it has been counted, so they can be switched
  // during a run and refused calls still show in the counters.
  std::atomic<bool> fail_text{false};
  std::atomic<bool> fail_images{false};
  std::atomic<bool> fail_audio{false};
  mutable std::mutex mu;  // guards batches
  std::vector<size_t> batches;  // image counts per call, in order
};

class FakeEmbedder final : public embedding::Embedder, public embedding::Closer {
 public:
  explicit FakeEmbedder(std::string name = "fake-text") : name_(std::move(name)) {}
  // Must agree with the default dim of VectorOf, which makes all the vectors handed out here.
  int Dim() const override { return 4; }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context&) const override {
    log.text_calls++;
    log.texts += static_cast<int>(texts.size());
    if (log.fail_text) return Fail("fake embed: 推理失败");
    embedding::DocumentVectors out;
    for (const std::string& t : texts) {
      // Every text gets an entry, left empty when it is skipped, so that out[i] still belongs to
      // texts[i].
      out.emplace_back();
      // Engines never embed a text without meaning.
      if (embedding::IsZeroSemantic(t)) continue;
      // A long text comes back as two chunks, as a real engine cuts it.
      out.back().push_back(VectorOf(t));
      // The size is in bytes: 200 bytes stay one chunk and 201 make two, which 67 Chinese
      // characters of three UTF-8 bytes already reach. The suffix changes the seed so that the
      // second chunk is hashed separately.
      if (t.size() > 200) out.back().push_back(VectorOf(t + "#2"));
    }
    return out;
  }
  Result<embedding::Vector> EmbedQuery(std::string_view t, const Context&) const override {
    return VectorOf(t);
  }
  std::string Name() const override { return name_; }
  Result<void> Close() override {
    log.closes++;
    return {};
  }
  // Mutable because the embedding methods are const and still have to count.
  mutable EngineLog log;

 private:
  const std::string name_;
};

// Does the image work for both FakeVisual and FakeMultimodal; the caller passes its own log, so
// their counts stay apart.
inline Result<std::vector<embedding::Vector>> FakeImages(EngineLog& log,
                                                         std::span<const std::string> paths) {
  log.image_calls++;
  {
    // Workers may call at the same time, and push_back on a shared vector needs the lock. The
    // batch is recorded before any failure, so a refused batch is listed too.
    std::lock_guard lock(log.mu);
    log.batches.push_back(paths.size());
  }
  if (log.fail_images) return Fail("fake clip: 推理失败");
  std::vector<embedding::Vector> out;
  for (const std::string& p : paths) {
    // One missing or empty picture fails the whole batch; no partial result is returned.
    if (!FileNonEmpty(p)) return Fail(Sprintf("fake clip: no image %s", p));
    // The seed is the path string, not the pixels, so the same picture under another path is
    // hashed anew.
    out.push_back(VectorOf(p));
  }
  return out;
}

class FakeVisual final : public embedding::VisualEmbedder {
 public:
  explicit FakeVisual(std::string name = "fake-clip") : name_(std::move(name)) {}
  int Dim() const override { return 4; }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context&) const override {
    return FakeImages(log, paths);
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const override {
    std::vector<embedding::Vector> out;
    // Uses the same seeding as the images, so a text equal to a picture's path gets exactly that
    // picture's vector.
    for (const auto& t : texts) out.push_back(VectorOf(t));
    return out;
  }
  std::string Name() const override { return name_; }
  Result<void> Close() override {
    log.closes++;
    return {};
  }
  mutable EngineLog log;

 private:
  const std::string name_;
};

class FakeMultimodal final : public embedding::MultimodalEmbedder {
 public:
  explicit FakeMultimodal(std::string name = "fake-mm") : name_(std::move(name)) {}
  int Dim() const override { return 4; }
  std::string Name() const override { return name_; }
  Result<embedding::DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                    const Context& ctx) const override {
    log.text_calls++;
    log.texts += static_cast<int>(texts.size());
    if (log.fail_text) return Fail("fake mm: 推理失败");
    embedding::DocumentVectors out;
    for (const std::string& t : texts) {
      out.emplace_back();
      // Gives at most one chunk however long the text is, unlike FakeEmbedder; a text without
      // meaning keeps an empty entry so that positions still match.
      if (!embedding::IsZeroSemantic(t)) out.back().push_back(VectorOf(t));
    }
    (void)ctx;
    return out;
  }
  Result<embedding::Vector> EmbedQuery(std::string_view t, const Context&) const override {
    return VectorOf(t);
  }
  Result<std::vector<embedding::Vector>> EmbedImages(std::span<const std::string> paths,
                                                     const Context&) const override {
    return FakeImages(log, paths);
  }
  Result<std::vector<embedding::Vector>> EmbedTexts(std::span<const std::string> texts,
                                                    const Context&) const override {
    std::vector<embedding::Vector> out;
    for (const auto& t : texts) out.push_back(VectorOf(t));
    return out;
  }
  bool Embeds(embedding::Medium medium) const override {
    // Text is always accepted; images decides for pictures, and audio answers for any other
    // medium.
    return medium == embedding::Medium::kText || (medium == embedding::Medium::kImage ? images : audio);
  }
  // These two change only the answer of Embeds; EmbedImages and EmbedAudioFile work regardless of
  // them.
  bool images = true;  // set before use
  bool audio = true;
  Result<std::vector<embedding::Vector>> EmbedAudioFile(const std::string& wav,
                                                        std::span<const embedding::AudioSpan> spans,
                                                        const Context&) const override {
    log.audio_calls++;
    if (log.fail_audio) return Fail("fake mm: 音频推理失败");
    if (!FileNonEmpty(wav)) return Fail(Sprintf("fake mm: no wav %s", wav));
    std::vector<embedding::Vector> out;
    // Seeded by the start and end alone, so equal spans in two different files get equal vectors.
    for (const auto& s : spans) out.push_back(VectorOf(Sprintf("%v-%v", s.start, s.end)));
    return out;
  }
  Result<std::vector<embedding::Vector>> EmbedAudios(std::span<const std::vector<float>> clips,
                                                     const Context&) const override {
    // Every clip gets the same vector whatever its samples are, and the call is neither counted
    // nor subject to fail_audio.
    return std::vector<embedding::Vector>(clips.size(), VectorOf("clip"));
  }
  Result<void> Close() override {
    log.closes++;
    return {};
  }
  mutable EngineLog log;

 private:
  const std::string name_;
};

// Settings that build nothing by themselves.
inline config::Config QuietConfig() {
  config::Config cfg;
  cfg.ASRBackend = "openai";  // never built: tests lend a speech engine
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  return cfg;
}

// Builders that hand out the given engines (or none) and count the builds.
struct CountingBuilders {
  // Left null, mm makes its builder fail, while a null text or clip is handed out as a successful
  // result holding no engine.
  std::shared_ptr<embedding::MultimodalEmbedder> mm;
  std::shared_ptr<embedding::Embedder> text;
  std::shared_ptr<embedding::VisualEmbedder> clip;
  std::shared_ptr<asr::Backend> speech = std::make_shared<FakeASR>();
  // Counts the prepare_asr calls, failed ones included; the four engine builders do not change it.
  std::atomic<int> prepares{0};
  std::atomic<bool> prepare_fails{false};

  // The builders capture this, so the struct must outlive them. They read the fields when they
  // run, so an engine swapped after Get is still picked up.
  internal::EngineBuilders Get() {
    internal::EngineBuilders b;
    b.asr = [this](const config::Config&) -> Result<std::shared_ptr<asr::Backend>> { return speech; };
    b.multimodal = [this](const config::Config&) -> Result<std::shared_ptr<embedding::MultimodalEmbedder>> {
      if (!mm) return Fail("multimodal: 模型不存在");
      return mm;
    };
    b.text = [this](const config::Config&) -> Result<std::shared_ptr<embedding::Embedder>> { return text; };
    b.clip = [this](const config::Config&) -> Result<std::shared_ptr<embedding::VisualEmbedder>> { return clip; };
    b.prepare_asr = [this](const config::Config&, const Context&) -> Result<void> {
      prepares++;
      if (prepare_fails) return Fail("准备语音转写失败");
      return {};
    };
    return b;
  }
};

// The pipeline's log lines, as printed.
class LogLines {
 public:
  LogFn fn() {
    // Formats at once, because the argument list lives only for the duration of the call. The
    // function captures this, so the LogLines must outlive whoever logs through it.
    return [this](std::string_view format, std::initializer_list<FmtArg> args) {
      std::lock_guard lock(mu_);
      lines_.push_back(SprintfArgs(format, args));
    };
  }
  // Returns a copy made under the lock, so the caller can walk it while workers go on logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds the needle twice adds one.
  int Count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(needle) != std::string::npos;
    }));
  }
  std::string Joined() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Copies a generated file into `dir` as `name` and gives its path.
inline Result<std::string> CopyInto(const Result<std::string>& fixture, const std::string& dir,
                                    const std::string& name) {
  // Passes on the error of the generating step, so a caller can nest that call and check only
  // once.
  if (!fixture) return Fail(fixture.error());
  const std::string to = dir + "/" + name;
  std::error_code ec;
  // name may hold a subfolder: "sub/a.mp4" creates dir/sub first. An error here is not checked
  // separately, since the copy below then fails and reports its own.
  std::filesystem::create_directories(std::filesystem::path(to).parent_path(), ec);
  // Without overwrite_existing, copying onto a name already in use would fail, and a test could
  // not replace a video in place.
  if (!std::filesystem::copy_file(*fixture, to, std::filesystem::copy_options::overwrite_existing, ec)) {
    return Fail(Sprintf("copy %s: %s", *fixture, ec.message()));
  }
  return to;
}

// A raw connection on a catalogue file, for checks below the DB layer.
class RawCatalogue {
 public:
  explicit RawCatalogue(const std::string& file) {
    // A failed open leaves conn_ empty: ok() is then false, Column gives no rows, Int gives -1 and
    // Exec fails.
    auto c = sqlite::Connection::Open(file);
    if (c) conn_.emplace(std::move(*c));
  }
  bool ok() const { return conn_.has_value(); }
  // The first column of every row, as text.
  std::vector<std::string> Column(std::string_view sql) {
    std::vector<std::string> out;
    if (!conn_) return out;
    auto st = conn_->Prepare(sql);
    // Errors come back as the only row, so a comparison with the expected rows shows the message.
    if (!st) return {"prepare: " + st.error().message()};
    for (;;) {
      auto row = st->Step();
      // Drops the rows read so far, so a partial result cannot pass for a full one.
      if (!row) return {"step: " + row.error().message()};
      if (!*row) break;
      out.push_back(st->ColumnText(0));
    }
    return out;
  }
  int64_t Int(std::string_view sql) {
    auto col = Column(sql);
    // Needs exactly one row; none or several give -1.
    return col.size() == 1 ? std::atoll(col[0].c_str()) : -1;
  }
  Result<void> Exec(std::string_view sql) {
    if (!conn_) return Fail("no connection");
    return conn_->Exec(sql);
  }

 private:
  std::optional<sqlite::Connection> conn_;
};

}  // namespace tavik::indexer::testing
