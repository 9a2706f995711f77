// The vector stages: text vectors of segments and shot descriptions,
// picture vectors of grids or sampled frames, audio vectors of each shot's
// span of the sound track. Each computes only what the store lacks for the
// engine's model and writes once, at its end.
#include <algorithm>
#include <cmath>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "db/stored_path.h"
#include "embedding/text.h"
#include "indexer/indexer.h"
#include "indexer/internal/scoped.h"
#include "platform/json/parse.h"

namespace tavik::indexer {

namespace {

constexpr size_t kImageBatch = 32;

int64_t countOf(const std::map<db::EmbedKind, int64_t>& counts, std::string_view kind) {
  auto it = counts.find(std::string(kind));
  return it == counts.end() ? 0 : it->second;
}

const std::map<db::EmbedKind, int64_t> kNoVectors;

// The item ids that already have a vector of `kind`.
std::set<int64_t> storedItems(const std::vector<db::EmbedRow>& rows, std::string_view kind) {
  std::set<int64_t> ids;
  for (const db::EmbedRow& row : rows) {
    if (row.Kind == kind) ids.insert(row.ItemID);
  }
  return ids;
}

}  // namespace

std::optional<std::pair<int64_t, int64_t>> Indexer::Tallies::TextBounds() const {
  if (run_ == nullptr) return std::nullopt;
  auto of = [this](const std::map<std::string, int64_t>& m) {
    auto it = m.find(id_);
    return it == m.end() ? int64_t{0} : it->second;
  };
  return std::pair{of(run_->totals.Segments), of(run_->totals.Shots)};
}

std::optional<db::VideoContentCounts> Indexer::Tallies::Exact() {
  if (!read_) {
    read_ = true;
    if (auto c = d_.VideoContentCountsOf(id_)) exact_ = *c;
  }
  return exact_;
}

const Indexer::Tallies::Counts* Indexer::Tallies::Stored(vstore::Store& store, const std::string& model) {
  if (run_vectors && run_ != nullptr) {
    if (auto m = run_->vectors.find(model); m != run_->vectors.end()) {
      auto it = m->second.find(id_);
      return it == m->second.end() ? &kNoVectors : &it->second;
    }
  }
  if (auto it = fresh_.find(model); it != fresh_.end()) return &it->second;
  auto stored = store.EmbeddingCountsForVideo(model, id_);
  if (!stored) return nullptr;
  return &fresh_.emplace(model, std::move(*stored)).first->second;
}

std::optional<int64_t> Indexer::Tallies::Shots() {
  if (auto bounds = TextBounds()) return bounds->second;
  if (auto exact = Exact()) return exact->Shots;
  return std::nullopt;
}

bool Indexer::needsEmbedBackfill(Tallies& t) {
  if (!e_.embedder) return false;
  const Tallies::Counts* stored = t.Stored(*vecs_, e_.embedder->Name());
  if (stored == nullptr) return false;
  const int64_t segs = countOf(*stored, db::kKindSegment);
  const int64_t shots = countOf(*stored, db::kKindShot);
  // As many vectors as there are rows at all: nothing can be missing.
  if (auto bounds = t.TextBounds(); bounds && segs >= bounds->first && shots >= bounds->second) {
    return false;
  }
  // The row counts include texts without meaning ("嗯", "好", blanks), which
  // the engines never embed: judged by them alone, a video with such a text
  // would be taken through the stages again on every rescan. So count the
  // texts the text stage would actually hand over, in one read of the texts.
  int64_t want_segs = 0;
  int64_t want_shots = 0;
  auto read = d_->VisitContentTexts(t.id(), [&](bool shot, std::string_view text) {
    if (embedding::IsZeroSemantic(text)) return;
    ++(shot ? want_shots : want_segs);
  });
  if (!read) return false;
  return segs < want_segs || shots < want_shots;
}

bool Indexer::needsVisualBackfill(Tallies& t, double duration) {
  if (!e_.clipper) return false;
  const Tallies::Counts* stored = t.Stored(*vecs_, e_.clipper->Name());
  if (stored == nullptr) return false;
  if (opts_.VisualLevel == kLevelFrame) {
    if (duration <= 0) return true;
    // ffmpeg's sampler rounds to the nearest frame: a 4.2 s video at 2 s
    // gives 2 frames, not ⌈4.2 / 2⌉ = 3, and that count would never be
    // reached. The frames the last pass registered are the real count;
    // the ceiling remains the bound before any were registered.
    const auto ceiling = static_cast<int64_t>(std::ceil(duration / opts_.Interval));
    auto registered = d_->FrameCountOf(t.id());
    if (!registered) return false;
    const int64_t want = *registered > 0 ? std::min(*registered, ceiling) : ceiling;
    return countOf(*stored, db::kKindFrame) < want;
  }
  auto shots = t.Shots();
  return shots && countOf(*stored, db::kKindGrid) < *shots;
}

bool Indexer::needsAudioBackfill(Tallies& t) {
  if (!audioEngine() || !videoHasAudio(t.id())) return false;
  const Tallies::Counts* stored = t.Stored(*vecs_, e_.mm->Name());
  if (stored == nullptr) return false;
  auto shots = t.Shots();
  return shots && countOf(*stored, db::kKindAudio) < *shots;
}

bool Indexer::needsAnyBackfill(const std::string& video_id, double duration,
                               const RunSnapshot* snapshot) {
  Tallies t(*d_, video_id, snapshot);
  auto any = [&] { return needsEmbedBackfill(t) || needsVisualBackfill(t, duration) || needsAudioBackfill(t); };
  if (snapshot == nullptr || snapshot->vectors.empty()) return any();
  // The run's vector counts answer for the many complete videos. Vectors
  // they lack may have been written by this run since (another path of the
  // same content went through the stages), so a shortfall is asked afresh.
  t.run_vectors = true;
  if (!any()) return false;
  t.run_vectors = false;
  return any();
}

bool Indexer::videoHasAudio(const std::string& video_id) {
  auto video = d_->GetVideo(video_id);
  if (!video || video->Meta.empty()) return true;
  auto meta = json::Parse(video->Meta);
  if (!meta || !meta->is_object()) return true;
  const json::Value* has = meta->Find("has_audio");
  if (has == nullptr || has->is_null()) return true;
  const bool* flag = has->if_bool();
  return flag == nullptr || *flag;
}

Result<int> Indexer::embedVideo(const Context& ctx, const std::string& video_id,
                                const std::vector<db::Segment>& segments,
                                const std::vector<db::Shot>& shots) {
  if (!e_.embedder) return 0;
  const std::string model = e_.embedder->Name();
  auto stored = vecs_->EmbeddingsForVideo(model, video_id);
  if (!stored) return Fail(stored.error());
  const std::set<int64_t> seg_done = storedItems(*stored, db::kKindSegment);
  const std::set<int64_t> shot_done = storedItems(*stored, db::kKindShot);

  struct todo {
    std::string_view kind;
    int64_t item = 0;
  };
  std::vector<todo> pending;
  std::vector<std::string> texts;
  // Texts without meaning are left out: the engines give them no vector,
  // and the backfill test does not wait for one.
  for (const db::Segment& s : segments) {
    if (seg_done.contains(s.ID) || embedding::IsZeroSemantic(s.Text)) continue;
    pending.push_back({db::kKindSegment, s.ID});
    texts.push_back(s.Text);
  }
  for (const db::Shot& s : shots) {
    if (shot_done.contains(s.ID) || embedding::IsZeroSemantic(s.Description)) continue;
    pending.push_back({db::kKindShot, s.ID});
    texts.push_back(s.Description);
  }
  if (pending.empty()) return 0;

  auto vectors = e_.embedder->EmbedDocuments(texts, ctx);
  if (!vectors) return Fail(vectors.error());
  if (vectors->size() != texts.size()) {
    return Fail(Errorf("语义模型返回 %d 组结果, 期望 %d", vectors->size(), texts.size()));
  }
  std::vector<db::EmbedItem> items;
  for (size_t i = 0; i < pending.size(); ++i) {
    for (size_t chunk = 0; chunk < (*vectors)[i].size(); ++chunk) {
      items.push_back(db::EmbedItem{.Kind = std::string(pending[i].kind),
                                    .ItemID = pending[i].item,
                                    .Chunk = static_cast<int64_t>(chunk),
                                    .VideoID = video_id,
                                    .Vec = std::move((*vectors)[i][chunk])});
    }
  }
  if (!items.empty()) {
    if (auto r = vecs_->UpsertEmbeddings(model, items); !r) return Fail(r.error());
  }
  Point("embed:stored");
  if (auto r = d_->KVSet("embedding_model", model); !r) return Fail(r.error());
  return static_cast<int>(items.size());
}

Result<int> Indexer::embedVisual(const Context& ctx, const std::string& path,
                                 const std::string& video_id, double /*duration*/,
                                 const std::vector<db::Shot>& shots) {
  if (opts_.VisualLevel == kLevelFrame) return embedVisualFrames(ctx, path, video_id);
  return embedVisualGrids(ctx, video_id, shots);
}

Result<int> Indexer::embedVisualFrames(const Context& ctx, const std::string& path,
                                       const std::string& video_id) {
  if (!e_.clipper) return 0;
  // Taken first, so that the directory goes on every way out.
  std::optional<FrameWork> work = takeFrames(video_id);
  std::string frame_dir =
      work ? work->dir : path::Join({DataDir(), "tmp", "frames-" + video_id});
  internal::ScopeExit remove([&] { (void)RemoveAll(frame_dir); });

  const std::string model = e_.clipper->Name();
  auto stored = vecs_->EmbeddingsForVideo(model, video_id);
  if (!stored) return Fail(stored.error());
  const std::set<int64_t> done = storedItems(*stored, db::kKindFrame);

  if (!work) {
    if (auto made = makeStageDir(frame_dir); !made) return Fail(made.error());
    auto frames = media_.ExtractFrames(path, frame_dir, opts_.Interval, ctx);
    if (!frames) return Fail(frames.error());
    work = FrameWork{.dir = frame_dir, .paths = std::move(*frames)};
  }
  std::vector<double> times;
  times.reserve(work->paths.size());
  for (size_t j = 0; j < work->paths.size(); ++j) times.push_back(static_cast<double>(j) * opts_.Interval);
  auto ids = d_->EnsureFrames(video_id, times);
  if (!ids) return Fail(ids.error());

  std::vector<int64_t> pending_ids;
  std::vector<std::string> pending_paths;
  for (size_t j = 0; j < ids->size(); ++j) {
    if (done.contains((*ids)[j])) continue;
    pending_ids.push_back((*ids)[j]);
    pending_paths.push_back(work->paths[j]);
  }
  if (pending_ids.empty()) return 0;

  std::vector<db::EmbedItem> items;
  items.reserve(pending_ids.size());
  for (size_t at = 0; at < pending_paths.size(); at += kImageBatch) {
    if (auto err = ctx.Err()) return Fail(*err);
    const size_t n = std::min(kImageBatch, pending_paths.size() - at);
    auto vectors = e_.clipper->EmbedImages(std::span(pending_paths).subspan(at, n), ctx);
    if (!vectors) return Fail(vectors.error());
    if (vectors->size() != n) {
      return Fail(Errorf("画面匹配模型返回 %d 条结果, 期望 %d", vectors->size(), n));
    }
    for (size_t k = 0; k < n; ++k) {
      items.push_back(db::EmbedItem{.Kind = std::string(db::kKindFrame),
                                    .ItemID = pending_ids[at + k],
                                    .Chunk = 0,
                                    .VideoID = video_id,
                                    .Vec = std::move((*vectors)[k])});
    }
  }
  if (auto r = vecs_->UpsertEmbeddings(model, items); !r) return Fail(r.error());
  Point("clip:stored");
  if (auto r = d_->KVSet("clip_model", model); !r) return Fail(r.error());
  return static_cast<int>(items.size());
}

Result<int> Indexer::embedVisualGrids(const Context& ctx, const std::string& video_id,
                                      const std::vector<db::Shot>& shots) {
  if (!e_.clipper) return 0;
  const std::string model = e_.clipper->Name();
  auto stored = vecs_->EmbeddingsForVideo(model, video_id);
  if (!stored) return Fail(stored.error());
  const std::set<int64_t> done = storedItems(*stored, db::kKindGrid);
  std::vector<const db::Shot*> pending;
  std::vector<std::string> images;
  for (const db::Shot& s : shots) {
    if (done.contains(s.ID)) continue;
    // The grid's name comes from the catalogue file, which anyone who can
    // write in the folder can change.
    auto image = db::ResolveStoredPath(folder_, s.GridImage);
    if (!image) return Fail(image.error());
    pending.push_back(&s);
    images.push_back(std::move(*image));
  }
  if (pending.empty()) return 0;
  auto vectors = e_.clipper->EmbedImages(images, ctx);
  if (!vectors) return Fail(vectors.error());
  if (vectors->size() != images.size()) {
    return Fail(Errorf("画面匹配模型返回 %d 条结果, 期望 %d", vectors->size(), images.size()));
  }
  std::vector<db::EmbedItem> items;
  items.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    items.push_back(db::EmbedItem{.Kind = std::string(db::kKindGrid),
                                  .ItemID = pending[i]->ID,
                                  .Chunk = 0,
                                  .VideoID = video_id,
                                  .Vec = std::move((*vectors)[i])});
  }
  if (auto r = vecs_->UpsertEmbeddings(model, items); !r) return Fail(r.error());
  Point("clip:stored");
  if (auto r = d_->KVSet("clip_model", model); !r) return Fail(r.error());
  return static_cast<int>(items.size());
}

Result<int> Indexer::embedAudio(const Context& ctx, const std::string& path,
                                const std::string& video_id, const std::vector<db::Shot>& shots) {
  if (!audioEngine() || shots.empty() || !videoHasAudio(video_id)) return 0;
  const std::string model = e_.mm->Name();
  auto stored = vecs_->EmbeddingsForVideo(model, video_id);
  if (!stored) return Fail(stored.error());
  const std::set<int64_t> done = storedItems(*stored, db::kKindAudio);
  std::vector<int64_t> pending;
  std::vector<embedding::AudioSpan> spans;
  for (const db::Shot& s : shots) {
    if (done.contains(s.ID)) continue;
    pending.push_back(s.ID);
    spans.push_back({.start = s.Start, .end = s.End});
  }
  if (pending.empty()) return 0;

  // Made for this stage and removed with everything in it when it ends.
  Result<TempDir> dir = TempDir::Make(DataDir(), "tmp-audio-");
  if (!dir) return Fail(dir.error());
  const std::string wav = dir->Join("audio.wav");
  if (auto r = media_.ExtractAudio(path, wav, ctx); !r) {
    if (Is(r.error(), media::ErrNoAudio)) return 0;
    return Fail(r.error());
  }
  Point("audio:extracted");
  if (auto err = ctx.Err()) return Fail(*err);
  auto vectors = e_.mm->EmbedAudioFile(wav, spans, ctx);
  if (!vectors) return Fail(vectors.error());
  if (vectors->size() != spans.size()) {
    return Fail(Errorf("音频模型返回 %d 条结果, 期望 %d", vectors->size(), spans.size()));
  }
  std::vector<db::EmbedItem> items;
  items.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) {
    items.push_back(db::EmbedItem{.Kind = std::string(db::kKindAudio),
                                  .ItemID = pending[i],
                                  .Chunk = 0,
                                  .VideoID = video_id,
                                  .Vec = std::move((*vectors)[i])});
  }
  if (auto r = vecs_->UpsertEmbeddings(model, items); !r) return Fail(r.error());
  return static_cast<int>(items.size());
}

}  // namespace tavik::indexer
