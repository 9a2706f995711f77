// Searches: the service's read-only looks over its registered folders: the
// text search, the search by image, the similarity search and the
// frequent-clip analysis, their admin handlers, the frequent-clip shot cache
// they share, and the warm-up that fills that cache after start-up.
//
//   Searches searches(settings, registry, engines, log, SystemClock());
//   Result<SearchOut> out = searches.ExecuteSearch(ctx, "会议", "auto", 20, {"/videos"}, {});
//   searches.StartWarmup();
//   ...
//   searches.CancelWarmup();                        // at shut-down, before the folders' close
//
// Ownership: owns the shot cache and the warm-up thread; borrows the live
// settings, the folder registry and the engine cache, which must outlive
// it. A search hands `ctx` to the engines and makes no task, history record
// or catalogue change; what it resolves is shared with the registry
// (FolderSource).
//
// Thread-safe: every method may be called from any thread, except that the
// warm-up hook is set before StartWarmup. Each search runs on the caller's
// thread.
//
// Locks, in the order they may be taken: the settings' value lock
// (LiveSettings) is never held while the folder lock (FolderRegistry) is
// taken, so a search resolves its folders before it takes its settings
// snapshot. The warm-up lock guards the warm-up's stop source and thread
// and is taken under no other lock; StartWarmup joins a cancelled warm-up
// only after releasing it. The shot-cache lock is held only for a lookup or a store, never while a file
// is read or hashed, and nothing is taken under it; the engine cache's lock
// is taken under none of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "db/db.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/core/engine_cache.h"
#include "server/core/folder_registry.h"
#include "server/core/folder_source.h"
#include "server/core/live_settings.h"
#include "server/search/frequent_clips.h"
#include "server/search/frequent_shots.h"
#include "server/search/search.h"
#include "server/search/similar.h"

namespace tavik::server {

class Searches {
 public:
  using WarmupHook = std::function<void(const std::string& folder, const db::Video& video)>;

  Searches(LiveSettings& settings, FolderRegistry& folders, EngineCache& engines, LogSink log, Clock& clock);
  Searches(const Searches&) = delete;
  Searches& operator=(const Searches&) = delete;
  // Joins the warm-up thread.
  ~Searches();

  // The folders named (as ResolveFolders), or every registered folder that
  // has its catalogue when none are; none registered: an empty list and no
  // error.
  [[nodiscard]] Result<std::vector<FolderSource>> ResolveSources(const std::vector<std::string>& folders);

  // Keyword, semantic and visual legs over the folders, fused by
  // reciprocal rank. An empty query returns before any folder is looked at.
  [[nodiscard]] Result<SearchOut> ExecuteSearch(const Context& ctx, std::string_view query, std::string_view mode,
                                                int64_t limit, const std::vector<std::string>& folders,
                                                const std::vector<std::string>& fields);
  // The shot grids nearest to a picture given as a path or as Base64,
  // ranked by similarity alone.
  [[nodiscard]] Result<SearchByImageOut> ExecuteSearchByImage(const Context& ctx,
                                                              const std::vector<std::string>& folders,
                                                              std::string_view image_path,
                                                              std::string_view image_base64, int64_t limit,
                                                              const std::vector<std::string>& fields);
  // The frequent-clip analysis: clusters the shots of every video in the
  // window of the folders named (every registered one when none are).
  // Fails only as ResolveSources does; `ctx` is not consulted.
  [[nodiscard]] Result<FrequentClipsResult> ExecuteFrequentClips(const Context& ctx, const FrequentClipsArgs& args);
  // The videos and shots that reuse the shots of one video, or of one shot
  // of it. Failures: ResolveVideo's and ResolveSources' errors, a target
  // without a finished source file or without shots, a shot that is not
  // found. `ctx` is not consulted.
  [[nodiscard]] Result<FindSimilarOut> ExecuteSimilar(const Context& ctx, const FindSimilarArgs& args);

  // The admin handlers of /api/search (GET and POST), /api/search/image
  // (POST), GET /api/frequent-clips and GET /api/videos/{id}/similar; other
  // methods answer 405 "method not allowed".
  void HandleSearch(http::ResponseWriter& w, http::Request& r);
  void HandleSearchImage(http::ResponseWriter& w, http::Request& r);
  void HandleFrequentClips(http::ResponseWriter& w, http::Request& r);
  void HandleVideoSimilar(http::ResponseWriter& w, http::Request& r);

  // The candidate shots of one video's finished source file, from the shot
  // cache when neither the file nor the video record changed since it was
  // parsed; `source` is null when the video has no source-file record. Never
  // null; every failure gives an empty list, which is not cached. The
  // catalogue handle is not used.
  CandidateShotList FrequentShotsForVideo(const Context& ctx, const std::string& folder, db::DB& catalogue,
                                          const db::Video& video, const db::Source* source);
  // How many times a source file was parsed because the cache held no
  // current entry.
  int64_t FrequentParsesForTesting() const { return frequent_parses_.load(); }

  // Starts one pass over every registered folder's videos that fills the
  // shot cache, on a thread of its own, unless one was started before and
  // has not been cancelled.
  void StartWarmup();
  // Cancels the warm-up without waiting for it; it stops at its next check.
  void CancelWarmup();
  // Called by the warm-up for each video it reaches, before the video's
  // shots are read. Set before StartWarmup.
  void SetWarmupHookForTesting(WarmupHook hook) { warm_hook_ = std::move(hook); }

 private:
  // The warm-up thread's body.
  void WarmUp(std::stop_token stop);
  // One folder's pass; false once `stop` is requested.
  bool WarmFolder(const Context& ctx, const std::stop_token& stop, const std::string& folder, db::DB& catalogue);

  // Fixed at construction; read without a lock.
  LiveSettings& settings_;
  FolderRegistry& folders_;
  EngineCache& engines_;
  const LogSink log_;
  Clock& clock_;  // the frequent-clip window is judged by it
  WarmupHook warm_hook_;

  // The frequent-clip shot cache.
  std::mutex frequent_mu_;
  std::map<std::string, FrequentShotCacheEntry> frequent_cache_;  // FrequentShotCacheKey
  std::atomic<int64_t> frequent_parses_{0};  // documents parsed, for tests

  std::mutex warm_mu_;  // guards warm_cancel_ and warm_
  std::optional<std::stop_source> warm_cancel_;  // set while a warm-up may run
  std::jthread warm_;  // last: joined before the state it reads goes
};

}  // namespace tavik::server
