// ModelManager: the installation queue of one local engine kind (speech,
// text embedding, CLIP, multimodal). It runs at most one installation at a
// time on a thread of its own, keeps up to three more waiting, records each
// job's progress for the panel to poll, cancels on request, and answers
// whether a model is usable with given settings, remembering the answer for
// 30 s per model id and settings.
//
//   auto m = NewClipModelManager();
//   auto [p, code] = m->start(id, ManagedClipModelConfig(snap, id));  // 202 "preparing"
//   Progress now = m->status(id, snap);                               // "downloading", …
//   m->cancel(id);                                                    // "cancelling"
//   m->close();                                                       // at shut-down
//
// States of a job:
//
//   start ──► queued ──NextLocked──► preparing ──prepare's reports──► … ──worker──► ready | failed
//               │                        │
//               │ cancel, close          │ cancel: cancelling ──worker──► cancelled
//               ▼                        │ close: last report kept ──worker──► cancelled
//           cancelled
//
// Each job has its own cancellation signal, independent of the request
// that started it, so it outlives that request. Ended jobs stay on record
// until a later job for the same id replaces them.
//
// Thread-safe. `prepare` and the worker's final readiness check run on the
// job's thread without the lock; the readiness checks of start and status
// run under it. The destructor raises every job's signal and joins the
// worker threads, so no worker outlives the manager (close alone returns at
// once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "asrmodels/install.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/settings.h"

namespace tavik::doctor {
class Fetcher;
}

namespace tavik::server {

using Progress = asrmodels::Progress;

// Installs whatever `cfg` needs, reporting through `report`.
using ModelPrepareFunc =
    std::function<Result<void>(const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report)>;
// No error when the model and its runtime are usable with `cfg`.
using ModelReadyFunc = std::function<Result<void>(const config::Config& cfg)>;
// `cfg` as it would be with catalogue model `id` selected for the engine.
using ModelManagedFunc = std::function<config::Config(const config::Config& cfg, std::string_view id)>;

// One installation request.
struct ModelJob {
  std::string id;
  config::Config cfg;  // the managed settings it installs for; never changed
  Progress progress;   // guarded by the manager's mu_
  std::stop_source stop;  // the job's own signal
};

// How long a readiness answer is reused for unchanged settings.
inline constexpr std::chrono::seconds kReadyCacheTTL{30};
// Running plus waiting jobs at most.
inline constexpr size_t kModelQueueLimit = 4;

class ModelManager {
 public:
  // `clock` (which outlives the manager) times the readiness cache.
  ModelManager(ModelPrepareFunc prepare, ModelReadyFunc ready, ModelManagedFunc managed,
               Clock& clock = SystemClock());
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;
  // Raises every job's signal and joins every worker.
  ~ModelManager();

  // Starts (or finds) the installation of `id` for `cfg`, the managed
  // settings of the id. 503 "服务正在关闭" after close; 202 with the job's
  // progress when one is running or queued for the id; 200 "ready" when
  // already usable; 429 "下载队列已满，请稍后重试" with four jobs in; else 202
  // with the new job ("preparing" on an idle manager, else "queued").
  [[nodiscard]] std::pair<Progress, int> Start(const std::string& id, const config::Config& cfg);
  // "not_installed" without a job; the running job turns "cancelling", a
  // queued one "cancelled"; an ended one is left alone.
  [[nodiscard]] Progress Cancel(const std::string& id);
  // The running, queued, failed or cancelled job's progress; else the
  // readiness of the managed settings of `cfg`: "ready", or "not_installed"
  // with the check's message.
  [[nodiscard]] Progress Status(const std::string& id, const config::Config& cfg);
  // Cancels every job and refuses new ones; does not wait for the worker.
  void Close();

  const ModelReadyFunc& Ready() const { return ready_; }
  const ModelManagedFunc& Managed() const { return managed_; }

  // Blocks until no job runs or waits (a test's end of the road).
  void WaitIdleForTesting();

 private:
  struct ReadyCacheEntry {
    std::string sig;
    std::chrono::steady_clock::time_point at;
    std::optional<Error> err;
  };
  struct Worker {
    std::shared_ptr<bool> exited;  // set under mu_ as the worker's last act
    std::jthread thread;
  };

  // Starts the first queued job unless closed or one runs. REQUIRES: mu_ held.
  void NextLocked();
  // The job's thread.
  void Run(std::shared_ptr<ModelJob> job, std::shared_ptr<bool> exited);
  // The job that answers for `id` as running or waiting. REQUIRES: mu_ held.
  std::shared_ptr<ModelJob> PendingLocked(const std::string& id) const;

  const ModelPrepareFunc prepare_;
  const ModelReadyFunc ready_;
  const ModelManagedFunc managed_;
  Clock& clock_;

  std::mutex mu_;  // guards everything below and every job's progress
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<ModelJob>> jobs_;  // newest job per id
  std::deque<std::shared_ptr<ModelJob>> queue_;
  std::shared_ptr<ModelJob> active_;
  bool closed_ = false;
  std::map<std::string, ReadyCacheEntry> ready_cache_;
  std::vector<Worker> workers_;  // joined by the destructor
};

// A text covering every field of `cfg` with its name: equal exactly when
// the settings are.
[[nodiscard]] std::string SettingsSignature(const config::Config& cfg);

// The managed settings of each kind: a copy of `cfg` with only the engine's
// backend and model set (the speech one also clears the custom model
// directory and program).
[[nodiscard]] config::Config ManagedModelConfig(const config::Config& cfg, std::string_view id);
[[nodiscard]] config::Config ManagedEmbedModelConfig(const config::Config& cfg, std::string_view id);
[[nodiscard]] config::Config ManagedClipModelConfig(const config::Config& cfg, std::string_view id);
[[nodiscard]] config::Config ManagedMultimodalModelConfig(const config::Config& cfg, std::string_view id);

// The readiness checks of the four kinds, over the program's catalogues.
[[nodiscard]] Result<void> ASRModelReady(const config::Config& cfg);
[[nodiscard]] Result<void> EmbedModelReady(const config::Config& cfg);
[[nodiscard]] Result<void> ClipModelReady(const config::Config& cfg);
[[nodiscard]] Result<void> MultimodalModelReady(const config::Config& cfg);

// What the preparations download with. The defaults are the program's own
// sources and clients; tests point them at a loopback mirror.
struct ModelInstallers {
  const doctor::Fetcher* fetcher = nullptr;  // ONNX Runtime; the process's own when null
  // Each installs a catalogue row into a directory (the cache root for text
  // and CLIP, the model directory for multimodal); the component's Install
  // when unset.
  std::function<Result<void>(const std::string& dir, const std::string& id, const asrmodels::ProgressFn& report,
                             const Context& ctx)>
      embed, clip, multimodal;
  // The speech preparation; doctor::PrepareASR when unset.
  ModelPrepareFunc speech;
};

// Unknown id: "未知本地 embedding 模型 %q". With the "local" backend the ONNX
// Runtime library is made usable first (each of its log lines reported as
// "preparing"), then the model installed into EmbedCacheDir or the default.
[[nodiscard]] Result<void> PrepareEmbedModel(const Context& ctx, const config::Config& cfg,
                                             const asrmodels::ProgressFn& report, const ModelInstallers& with = {});
// The same for CLIP ("未知 CLIP 模型 %q", ClipCacheDir).
[[nodiscard]] Result<void> PrepareClipModel(const Context& ctx, const config::Config& cfg,
                                            const asrmodels::ProgressFn& report, const ModelInstallers& with = {});
// The same for the multimodal model ("未知统一多模态模型 %q", MultimodalModelDir);
// the ONNX Runtime step always runs.
[[nodiscard]] Result<void> PrepareMultimodalModel(const Context& ctx, const config::Config& cfg,
                                                  const asrmodels::ProgressFn& report,
                                                  const ModelInstallers& with = {});

// The four managers with their kind's preparation, readiness and managed
// settings.
[[nodiscard]] std::unique_ptr<ModelManager> NewModelManager(const ModelInstallers& with = {});
[[nodiscard]] std::unique_ptr<ModelManager> NewEmbedModelManager(const ModelInstallers& with = {});
[[nodiscard]] std::unique_ptr<ModelManager> NewClipModelManager(const ModelInstallers& with = {});
[[nodiscard]] std::unique_ptr<ModelManager> NewMultimodalModelManager(const ModelInstallers& with = {});

}  // namespace tavik::server
