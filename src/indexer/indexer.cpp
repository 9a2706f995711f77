/*
 * Builds an Indexer for one folder and manages what it holds until it is closed. newIndexer picks
 * or builds the engines, checks the folder's identity, opens the catalogue and then the vector
 * store, and passes everything to the constructor. Engines records which engines were built here,
 * so those supplied by the caller are left open. Sampled frames wait in a map under frame_mu_
 * between stashFrames and takeFrames, and Close deletes the directories of those not taken.
 */
#include "indexer/indexer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "asr/select.h"
#include "base/file.h"
#include "clip/local.h"
#include "base/path.h"
#include "config/paths.h"
#include "config/settings.h"
#include "doctor/speech.h"
#include "embedding/from_config.h"
#include "indexer/internal/engines.h"
#include "indexer/internal/prepared_asr.h"
#include "multimodal/gemma_engine.h"
#include "vlm/client.h"
#include "vstore/engine.h"

namespace tavik::indexer {

namespace {

constexpr double kDefaultInterval = 2;
constexpr int kDefaultGridCols = 4;
constexpr int kDefaultGridRows = 5;
constexpr int kDefaultVLMConcurrency = 4;
constexpr int kDefaultIndexConcurrency = 2;
constexpr int kMaxIndexConcurrency = 8;

// The vision-language client as the grid describer.
class clientDescriber final : public Describer {
 public:
  explicit clientDescriber(vlm::Client client) : client_(std::move(client)) {}
  Result<std::string> DescribeGrid(const std::string& grid_path, double start, double end,
                                   const Context& ctx) const override {
    return client_.DescribeGrid(grid_path, start, end, ctx);
  }
  bool Enabled() const override { return client_.Enabled(); }

 private:
  const vlm::Client client_;
};

void normalize(Options& opts, const config::Config& cfg) {
  // Written as a negation so that NaN gets the default as well as zero and negative values.
  if (!(opts.Interval > 0)) opts.Interval = kDefaultInterval;
  if (opts.GridCols <= 0) opts.GridCols = kDefaultGridCols;
  if (opts.GridRows <= 0) opts.GridRows = kDefaultGridRows;
  // Any text other than kLevelFrame, including an empty or misspelt one, means grid level.
  opts.VisualLevel = opts.VisualLevel == kLevelFrame ? std::string(kLevelFrame) : std::string(kLevelGrid);
  // The option can only switch audio on; false does not override a true in the config.
  opts.MultimodalAudio = opts.MultimodalAudio || cfg.MultimodalAudio;
  if (!opts.Logf) opts.Logf = [](std::string_view, std::initializer_list<FmtArg>) {};
}

// A failed build is not an error here: the caller gets null, the same as with no builder, and goes
// on without that engine.
template <typename T>
std::shared_ptr<T> builtOrNone(const internal::Builder<T>& build, const config::Config& cfg) {
  if (!build) return nullptr;
  auto built = build(cfg);
  return built ? std::move(*built) : nullptr;
}

}  // namespace

namespace internal {

// The flags are cleared in the source so that its destructor does not close engines that now
// belong to the new object.
Engines::Engines(Engines&& other) noexcept
    : asr(std::move(other.asr)),
      vlm(std::move(other.vlm)),
      embedder(std::move(other.embedder)),
      clipper(std::move(other.clipper)),
      mm(std::move(other.mm)),
      created_embedder(std::exchange(other.created_embedder, false)),
      created_clip(std::exchange(other.created_clip, false)),
      created_mm(std::exchange(other.created_mm, false)) {}

Engines::~Engines() { (void)CloseCreated(); }

// Closes only what the created flags mark, goes on after a failure and returns the first error.
// The pointers are kept, so others sharing an engine still hold a valid, though closed, object.
Result<void> Engines::CloseCreated() {
  Result<void> first;
  auto keep = [&first](Result<void> r) {
    if (!r && first) first = std::move(r);
  };
  // The embedder and the clipper can be this same object, so it is closed once, through mm.
  if (created_mm && mm) {
    keep(mm->Close());
  } else {
    if (created_embedder) {
      // Closing is optional for a text engine; one that does not implement Closer is just
      // released.
      if (auto* closer = dynamic_cast<embedding::Closer*>(embedder.get())) keep(closer->Close());
    }
    if (created_clip && clipper) keep(clipper->Close());
  }
  // With the flags down a second call does nothing, which the destructor relies on after an
  // explicit close.
  created_mm = created_embedder = created_clip = false;
  return first;
}

// Adapts a builder with its own pointer type to one returning shared_ptr<T>, passing errors
// through unchanged.
template <typename T, typename Build>
Builder<T> shared(Build build) {
  return [build](const config::Config& cfg) -> Result<std::shared_ptr<T>> {
    auto e = build(cfg);
    if (!e) return Fail(e.error());
    return std::shared_ptr<T>(std::move(*e));
  };
}

EngineBuilders DefaultBuilders() {
  EngineBuilders b;
  b.asr = [](const config::Config& cfg) { return asr::FromConfig(cfg); };
  b.multimodal = shared<embedding::MultimodalEmbedder>(
      [](const config::Config& cfg) { return multimodal::FromConfig(cfg); });
  b.text = shared<embedding::Embedder>([](const config::Config& cfg) { return embedding::FromConfig(cfg); });
  b.clip = shared<embedding::VisualEmbedder>([](const config::Config& cfg) { return clip::FromConfig(cfg); });
  b.prepare_asr = [](const config::Config& cfg, const Context& ctx) {
    return doctor::PrepareASR(cfg, nullptr, ctx);
  };
  return b;
}

// An early return closes the engines built so far through the destructor of e. The folder is
// checked only after they are built, but before anything is opened in it.
Result<std::unique_ptr<Indexer>> newIndexer(std::string_view folder, const config::Config& cfg,
                                            Options opts, Deps deps,
                                            const EngineBuilders& builders) {
  media::Media tools = media::New();
  if (auto ok = tools.Available(); !ok) return Fail(ok.error());

  // Whatever is built below is closed again by `e` unless the Indexer takes it.
  Engines e;
  if (deps.ASR) {
    e.asr = std::move(deps.ASR);
  } else if (!cfg.ASRLocalModel.empty() && (cfg.ASRBackend.empty() || cfg.ASRBackend == "local")) {
    // The builders are handed over here rather than called, so a local model is not built by this
    // function.
    e.asr = std::make_shared<preparedASR>(cfg, builders.prepare_asr, builders.asr);
  } else {
    auto built = builders.asr(cfg);
    // Speech recognition is required, so its failure stops construction; the embedding engines
    // below may be missing.
    if (!built) return Fail(Errorf("asr: %w", built.error()));
    e.asr = std::move(*built);
  }

  // NoVLM wins over a describer supplied in deps: e.vlm then stays null.
  if (!opts.NoVLM) {
    e.vlm = deps.VLM ? std::move(deps.VLM)
                     : std::make_shared<clientDescriber>(vlm::New(
                           cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, cfg.VLMCustomPrompt));
  }

  if (deps.Multimodal) {
    e.mm = std::move(deps.Multimodal);
  } else if (cfg.MultimodalBackend == "gemma") {
    // If this build fails, e.mm is null and the separate text and picture engines below are tried
    // instead.
    e.mm = builtOrNone(builders.multimodal, cfg);
    e.created_mm = e.mm != nullptr;
  }
  // A multimodal engine takes both roles, and deps.Embedder and deps.Clip are then not looked at,
  // even when it cannot embed images.
  if (e.mm) {
    // A medium the engine has no model for counts as no engine at all: no
    // stage, and no backfill test that would keep finished videos coming back.
    e.embedder = e.mm;
    if (e.mm->Embeds(embedding::Medium::kImage)) e.clipper = e.mm;
  } else {
    if (deps.Embedder) {
      e.embedder = std::move(deps.Embedder);
    } else {
      e.embedder = builtOrNone(builders.text, cfg);
      e.created_embedder = e.embedder != nullptr;
    }
    if (deps.Clip) {
      e.clipper = std::move(deps.Clip);
    } else {
      e.clipper = builtOrNone(builders.clip, cfg);
      e.created_clip = e.clipper != nullptr;
    }
  }

  // The run's root, against which it looks before each file; a folder the
  // caller knows by another directory, or one that went, gets nothing made.
  const std::optional<RootID> root = RootIDOf(std::string(folder));
  if (!root || (opts.Root && *root != *opts.Root)) return Fail(Sprintf(kMsgFolderMissing, folder));
  const std::string catalogue_path = db::IndexDBPath(folder);
  // Looked for before the open, so that a missing catalogue is an error for a caller who requires
  // an existing one.
  if (opts.ExistingCatalogue) {
    struct stat st {};
    if (::stat(catalogue_path.c_str(), &st) != 0) {
      return Fail(Error::FromErrno("打开索引库", catalogue_path, errno));
    }
  }
  // Never the folder itself: one that went (deleted, its disk unplugged)
  // must not come back as a shell holding only ".tavik".
  auto catalogue = db::DB::OpenInFolder(folder);
  if (!catalogue) return Fail(catalogue.error());
  auto vecs = vstore::OpenFor(**catalogue, folder);
  if (!vecs) {
    (void)(*catalogue)->Close();
    return Fail(vecs.error());
  }

  // Before any stage of this Indexer makes a temporary name of its own.
  internal::FolderHold hold = internal::FolderHold::Take(path::Join(folder, ".tavik"));
  // Must come before the message below, because it gives an unset Logf a function that does
  // nothing.
  normalize(opts, cfg);
  if (hold.swept() > 0) {
    opts.Logf("  🧹 已清理中断遗留的临时文件 %d 项: %s", {FmtArg(hold.swept()), FmtArg(path::Join(folder, ".tavik"))});
  }
  const int vlm_concurrency =
      cfg.VLMConcurrency > 0 ? static_cast<int>(std::min<int64_t>(cfg.VLMConcurrency, INT32_MAX))
                             : kDefaultVLMConcurrency;
  // A configured 20 becomes 8, and 0 or less becomes 2. The describer's limit above has no such
  // cap, only the range of int.
  const int index_concurrency =
      cfg.IndexConcurrency > 0
          ? static_cast<int>(std::clamp<int64_t>(cfg.IndexConcurrency, 1, kMaxIndexConcurrency))
          : kDefaultIndexConcurrency;
  return std::unique_ptr<Indexer>(new Indexer(std::string(folder), *root, std::move(opts), std::move(e),
                                              std::move(*catalogue), std::move(*vecs),
                                              vlm_concurrency, index_concurrency, std::move(hold)));
}

// Device and inode identify the directory itself, so two paths to it compare equal. stat follows
// links; a missing path or a non-directory gives nullopt.
std::optional<RootID> RootIDOf(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return RootID{st.st_dev, st.st_ino};
}

}  // namespace internal

Result<std::unique_ptr<Indexer>> New(std::string_view folder, const config::Config& cfg,
                                     Options opts, Deps deps) {
  return internal::newIndexer(folder, cfg, std::move(opts), std::move(deps),
                              internal::DefaultBuilders());
}

Indexer::Indexer(std::string folder, RootID root, Options opts, internal::Engines engines,
                 std::unique_ptr<db::DB> catalogue, std::unique_ptr<vstore::Store> vecs,
                 int vlm_concurrency, int index_concurrency, internal::FolderHold hold)
    : folder_(std::move(folder)),
      root_(root),
      opts_(std::move(opts)),
      d_(std::move(catalogue)),
      media_(media::New()),
      e_(std::move(engines)),
      vecs_(std::move(vecs)),
      vlm_concurrency_(vlm_concurrency),
      index_concurrency_(index_concurrency),
      hold_(std::move(hold)) {}

// The result is lost here; call Close directly to learn of a failure.
Indexer::~Indexer() { (void)Close(); }

// Each part is closed even if an earlier one fails, and the first error is returned. Later calls
// return success whatever the first one reported.
Result<void> Indexer::Close() {
  if (closed_) return {};
  closed_ = true;
  {
    std::lock_guard lock(frame_mu_);
    for (const auto& [id, work] : frame_work_) (void)RemoveAll(work.dir);
    frame_work_.clear();
  }
  Result<void> first = e_.CloseCreated();
  // The vector store was opened from the catalogue, so it is closed before it.
  if (auto r = vecs_->Close(); !r && first) first = std::move(r);
  if (auto r = d_->Close(); !r && first) first = std::move(r);
  // Assigning an empty hold gives up the folder last, after both stores are closed.
  hold_ = internal::FolderHold();
  return first;
}

std::string Indexer::DataDir() const { return path::Join(folder_, ".tavik"); }

Result<void> Indexer::makeStageDir(const std::string& dir) const {
  if (auto made = MakeDirsBelow(folder_, dir, 0755); !made) {
    return Fail(Errorf("创建帧目录 %s: %w", dir, made.error()));
  }
  return {};
}

void Indexer::stashFrames(const std::string& video_id, FrameWork work) {
  std::lock_guard lock(frame_mu_);
  // try_emplace leaves work untouched when the key exists, so it can still be moved from below.
  auto [it, inserted] = frame_work_.try_emplace(video_id, std::move(work));
  if (!inserted) {
    // A second sampling of the same video replaces the first; its directory
    // is the same one, so nothing is left behind.
    it->second = std::move(work);
  }
}

// Passes ownership to the caller: Close no longer knows the directory, so the caller must see to
// its removal. A second call for the same video gives nullopt.
std::optional<Indexer::FrameWork> Indexer::takeFrames(const std::string& video_id) {
  std::lock_guard lock(frame_mu_);
  auto it = frame_work_.find(video_id);
  if (it == frame_work_.end()) return std::nullopt;
  FrameWork work = std::move(it->second);
  frame_work_.erase(it);
  return work;
}

// Only the directory part goes through ResolvePath; the last name is joined back as given, so a
// file that is itself a link keeps its own name. If no absolute path can be made, the cleaned
// input is used.
std::string CanonicalFilePath(std::string_view p) {
  auto abs = path::Abs(p);
  std::string full = abs ? *abs : path::Clean(p);
  return path::Join(config::ResolvePath(path::Dir(full)), path::Base(full));
}

}  // namespace tavik::indexer
