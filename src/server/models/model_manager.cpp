/*
 * Queues model installations and runs them one after another on worker threads. Start records a
 * job and calls NextLocked, which moves the front of the queue into active_ and gives it a thread.
 * Run prepares the model, checks it, writes the final state under mu_ and calls NextLocked again,
 * so each ending job starts the next. Status answers from the job's record or, failing that, from
 * a cached readiness check. The Prepare functions do the work for one engine kind, and the New
 * functions bind them to a manager.
 */
#include "server/models/model_manager.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "clipmodels/install.h"
#include "config/settings_json.h"
#include "doctor/check.h"
#include "doctor/onnxruntime.h"
#include "doctor/speech.h"
#include "embedmodels/install.h"
#include "multimodal/gemma_engine.h"
#include "multimodal/model_install.h"

namespace tavik::server {

namespace {

Progress StateOnly(std::string state, std::string error = {}) {
  return Progress{.state = std::move(state), .downloaded = 0, .total = 0, .error = std::move(error), .note = {}};
}

const doctor::Catalogs& DoctorCatalogs() {
  // Built at the first call and then shared; the language initialises a local static once even
  // when several threads arrive together.
  static const doctor::Catalogs c = doctor::DefaultCatalogs();
  return c;
}

// Passes an installer's report on field by field.
modelinstall::ProgressFn Forward(const asrmodels::ProgressFn& report) {
  // Holds `report` by reference, so the returned function is good only while the caller's `report`
  // lives.
  return [&report](const modelinstall::Progress& p) {
    if (report) report(Progress{.state = p.state, .downloaded = p.downloaded, .total = p.total, .error = p.error,
                                .note = p.note});
  };
}

// The ONNX Runtime step: every line it logs becomes a bare "preparing".
Result<void> EnsureRuntime(const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report,
                           const ModelInstallers& with) {
  const doctor::Logf logf = [&report](std::string_view, std::initializer_list<FmtArg>) {
    if (report) report(StateOnly("preparing"));
  };
  return doctor::internal::ensureORTLib(with.fetcher ? *with.fetcher : doctor::ProcessFetcher(), cfg, logf, ctx);
}

}  // namespace

ModelManager::ModelManager(ModelPrepareFunc prepare, ModelReadyFunc ready, ModelManagedFunc managed, Clock& clock)
    : prepare_(std::move(prepare)),
      ready_(std::move(ready)),
      managed_(std::move(managed)),
      clock_(clock) {}

ModelManager::~ModelManager() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    // Raised in the same locked section that empties workers_: a worker that ends later calls
    // NextLocked, which then returns at once and adds no thread after the move.
    closed_ = true;
    for (auto& [id, job] : jobs_) job->stop.request_stop();
    for (auto& job : queue_) job->progress = StateOnly("cancelled");
    queue_.clear();
    workers = std::move(workers_);
  }
  // Joined without the lock, which a finishing worker takes. The installers
  // stop at their next read of the raised signals.
  workers.clear();
}

std::shared_ptr<ModelJob> ModelManager::PendingLocked(const std::string& id) const {
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  // Comparing with active_ covers whatever state a running job shows, "cancelling" included, so a
  // Start during a cancellation finds that job and queues no second one. Ended jobs are still in
  // jobs_ but do not count.
  if (it->second == active_ || it->second->progress.state == "queued") return it->second;
  return nullptr;
}

std::pair<Progress, int> ModelManager::Start(const std::string& id, const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (closed_) return {StateOnly("failed", "服务正在关闭"), 503};
  // The order of the checks matters: a full queue still answers 202 for a job already in it and
  // 200 for a usable model.
  if (auto job = PendingLocked(id)) return {job->progress, 202};
  if (ready_(cfg)) return {StateOnly("ready"), 200};
  // With one job running and three waiting, 3 + 1 reaches the limit of 4 and the request is
  // refused.
  if (queue_.size() + (active_ ? 1 : 0) >= kModelQueueLimit) {
    return {StateOnly("failed", "下载队列已满，请稍后重试"), 429};
  }
  auto job = std::make_shared<ModelJob>();
  job->id = id;
  job->cfg = cfg;
  job->progress = StateOnly("queued");
  jobs_[id] = job;
  queue_.push_back(job);
  // May turn this very job from "queued" to "preparing", which is why the progress is read only
  // afterwards.
  NextLocked();
  return {job->progress, 202};
}

Progress ModelManager::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return StateOnly("not_installed");
  const std::shared_ptr<ModelJob>& job = it->second;
  if (job == active_) {
    // The job stays active_ until its worker returns, so the next one does not start while this
    // installer is still winding down.
    job->stop.request_stop();
    job->progress.state = "cancelling";
  } else if (auto q = std::find(queue_.begin(), queue_.end(), job); q != queue_.end()) {
    queue_.erase(q);
    job->stop.request_stop();
    job->progress.state = "cancelled";
    idle_.notify_all();
  }
  return job->progress;
}

Progress ModelManager::Status(const std::string& id, const config::Config& cfg) {
  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(id); it != jobs_.end()) {
    const std::string& state = it->second->progress.state;
    // Of the ended states only "ready" falls through to the check below, so a model that stops
    // being usable after its installation is not reported from the old record.
    if (it->second == active_ || state == "queued" || state == "failed" || state == "cancelled") {
      return it->second->progress;
    }
  }
  const config::Config managed = managed_(cfg, id);
  // Taken from the managed settings, not from `cfg`: a change to a field that managed_ overwrites,
  // such as the selected model, leaves the cached answer valid.
  std::string sig = SettingsSignature(managed);
  const auto now = clock_.SteadyNow();
  std::optional<Error> err;
  auto cached = ready_cache_.find(id);
  // Failures are reused as well as successes. An answer 29 s old still serves; at exactly 30 s the
  // check runs again.
  if (cached != ready_cache_.end() && cached->second.sig == sig && now - cached->second.at < kReadyCacheTTL) {
    err = cached->second.err;
  } else {
    if (Result<void> r = ready_(managed); !r) err = r.error();
    // `now` was read before the check, so the time a slow check takes counts towards the entry's
    // age.
    ready_cache_[id] = ReadyCacheEntry{.sig = std::move(sig), .at = now, .err = err};
  }
  if (err) return StateOnly("not_installed", err->message());
  return StateOnly("ready");
}

void ModelManager::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Only raises the signals; a running job keeps active_ until its worker comes back to Run's last
  // section and marks it "cancelled".
  for (auto& [id, job] : jobs_) job->stop.request_stop();
  for (auto& job : queue_) job->progress.state = "cancelled";
  queue_.clear();
  idle_.notify_all();
}

void ModelManager::WaitIdleForTesting() {
  std::unique_lock lock(mu_);
  // Run clears active_ and starts the next job under one hold of the lock, so a waiter never takes
  // the gap between two jobs for idleness.
  idle_.wait(lock, [&] { return !active_ && queue_.empty(); });
}

void ModelManager::NextLocked() {
  if (closed_ || active_ || queue_.empty()) return;
  // Workers that have ended are joined here; they set their flag under mu_
  // as their last act, so joining them waits for nothing.
  std::erase_if(workers_, [](const Worker& w) { return *w.exited; });
  std::shared_ptr<ModelJob> job = queue_.front();
  queue_.pop_front();
  active_ = job;
  job->progress.state = "preparing";
  // Shared, because Worker records move when workers_ grows or is pruned, while the thread needs a
  // flag that stays in place.
  auto exited = std::make_shared<bool>(false);
  workers_.push_back(Worker{.exited = exited, .thread = std::jthread([this, job, exited] { Run(job, exited); })});
}

void ModelManager::Run(std::shared_ptr<ModelJob> job, std::shared_ptr<bool> exited) {
  const Context ctx(job->stop.get_token());
  const asrmodels::ProgressFn relay = [this, job](const Progress& p) {
    std::lock_guard lock(mu_);
    // A cancelled job keeps "cancelling" (or, after close, its last report).
    if (!job->stop.stop_requested()) job->progress = p;
  };
  Result<void> result = prepare_(ctx, job->cfg, relay);
  // An installation without error is not yet "ready": the check must pass too, and its message
  // becomes the job's error if it does not.
  if (result) result = ready_(job->cfg);

  std::lock_guard lock(mu_);
  // Looked at before the result: an installation that succeeds after a cancel still ends
  // "cancelled", and the error of an interrupted one is not shown.
  if (job->stop.stop_requested()) {
    job->progress.state = "cancelled";
    job->progress.error.clear();
  } else if (!result) {
    job->progress.state = "failed";
    job->progress.error = result.error().message();
  } else {
    job->progress.state = "ready";
    job->progress.error.clear();
  }
  // Makes the relay drop any report that still arrives, so the final state stands. It has to
  // follow the test above, or every job would end as "cancelled".
  job->stop.request_stop();
  if (active_ == job) active_.reset();
  // An installation may change the readiness of any id.
  ready_cache_.clear();
  // Must come before the exited flag is set: NextLocked joins workers whose flag is up, and this
  // thread would be made to join itself.
  NextLocked();
  *exited = true;
  idle_.notify_all();
}

std::string SettingsSignature(const config::Config& cfg) { return config::SettingsJSON(cfg); }

config::Config ManagedModelConfig(const config::Config& cfg, std::string_view id) {
  config::Config c = cfg;
  c.ASRBackend = "local";
  c.ASRLocalModel = std::string(id);
  c.ASRModelDir.clear();
  c.ASRBin.clear();
  return c;
}

config::Config ManagedEmbedModelConfig(const config::Config& cfg, std::string_view id) {
  config::Config c = cfg;
  c.EmbedBackend = "local";
  c.EmbedModel = std::string(id);
  return c;
}

config::Config ManagedClipModelConfig(const config::Config& cfg, std::string_view id) {
  config::Config c = cfg;
  c.ClipBackend = "local";
  c.ClipModel = std::string(id);
  return c;
}

config::Config ManagedMultimodalModelConfig(const config::Config& cfg, std::string_view id) {
  config::Config c = cfg;
  c.MultimodalBackend = "gemma";
  c.MultimodalModel = std::string(id);
  return c;
}

Result<void> ASRModelReady(const config::Config& cfg) { return doctor::ASRReady(cfg); }
Result<void> EmbedModelReady(const config::Config& cfg) { return doctor::EmbedReady(cfg, DoctorCatalogs().embed); }
Result<void> ClipModelReady(const config::Config& cfg) { return doctor::ClipReady(cfg, DoctorCatalogs().clip); }
Result<void> MultimodalModelReady(const config::Config& cfg) {
  return doctor::MultimodalReady(cfg, DoctorCatalogs().multimodal);
}

Result<void> PrepareEmbedModel(const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report,
                               const ModelInstallers& with) {
  std::optional<embedmodels::Model> row = embedmodels::Lookup(cfg.EmbedModel);
  // Looked up first, so an unknown id fails before the runtime step begins.
  if (!row) return Fail(Errorf("未知本地 embedding 模型 %q", cfg.EmbedModel));
  if (cfg.EmbedBackend == "local") {
    if (Result<void> r = EnsureRuntime(ctx, cfg, report, with); !r) return r;
  }
  const std::string dir = embedmodels::ResolveCacheDir(cfg.EmbedCacheDir);
  // The installer is given the catalogue row's id, not the text from the settings.
  if (with.embed) return with.embed(dir, row->id, report, ctx);
  return embedmodels::Install(dir, *row, Forward(report), ctx);
}

Result<void> PrepareClipModel(const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report,
                              const ModelInstallers& with) {
  std::optional<clipmodels::Model> row = clipmodels::Lookup(cfg.ClipModel);
  if (!row) return Fail(Errorf("未知 CLIP 模型 %q", cfg.ClipModel));
  if (cfg.ClipBackend == "local") {
    // A runtime failure ends the preparation here, before any of the model is installed.
    if (Result<void> r = EnsureRuntime(ctx, cfg, report, with); !r) return r;
  }
  const std::string dir = clipmodels::ResolveCacheDir(cfg.ClipCacheDir);
  if (with.clip) return with.clip(dir, row->id, report, ctx);
  return clipmodels::Install(dir, *row, Forward(report), ctx);
}

Result<void> PrepareMultimodalModel(const Context& ctx, const config::Config& cfg,
                                    const asrmodels::ProgressFn& report, const ModelInstallers& with) {
  std::optional<multimodal::Model> row = multimodal::Lookup(cfg.MultimodalModel);
  if (!row) {
    // For an empty setting the message names the default model instead of quoting nothing.
    return Fail(Errorf("未知统一多模态模型 %q", cfg.MultimodalModel.empty() ? std::string(doctor::kDefaultMultimodalModel)
                                                                    : cfg.MultimodalModel));
  }
  if (Result<void> r = EnsureRuntime(ctx, cfg, report, with); !r) return r;
  // A configured directory is used as it stands; the default applies only when the setting is
  // empty.
  const std::string dir = cfg.MultimodalModelDir.empty() ? multimodal::DefaultCacheDir() : cfg.MultimodalModelDir;
  if (with.multimodal) return with.multimodal(dir, row->id, report, ctx);
  return multimodal::Install(dir, *row, Forward(report), ctx);
}

std::unique_ptr<ModelManager> NewModelManager(const ModelInstallers& with) {
  // Only the speech function of `with` is used here; the fetcher and the other installers do not
  // affect this manager.
  ModelPrepareFunc prepare = with.speech;
  if (!prepare) {
    prepare = [](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
      return doctor::PrepareASR(cfg, report, ctx);
    };
  }
  return std::make_unique<ModelManager>(std::move(prepare), ASRModelReady, ManagedModelConfig);
}

std::unique_ptr<ModelManager> NewEmbedModelManager(const ModelInstallers& with) {
  // The lambda keeps its own copy of `with`, which may be a temporary default argument, since jobs
  // run after this function has returned. The fetcher in it is still a plain pointer and must
  // outlive the manager's jobs.
  return std::make_unique<ModelManager>(
      [with](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
        return PrepareEmbedModel(ctx, cfg, report, with);
      },
      EmbedModelReady, ManagedEmbedModelConfig);
}

std::unique_ptr<ModelManager> NewClipModelManager(const ModelInstallers& with) {
  return std::make_unique<ModelManager>(
      [with](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
        return PrepareClipModel(ctx, cfg, report, with);
      },
      ClipModelReady, ManagedClipModelConfig);
}

std::unique_ptr<ModelManager> NewMultimodalModelManager(const ModelInstallers& with) {
  // The three functions have to be of one kind: Status passes the settings from the managed
  // function to the readiness check, and a mix would check one engine by another's selection.
  return std::make_unique<ModelManager>(
      [with](const Context& ctx, const config::Config& cfg, const asrmodels::ProgressFn& report) {
        return PrepareMultimodalModel(ctx, cfg, report, with);
      },
      MultimodalModelReady, ManagedMultimodalModelConfig);
}

}  // namespace tavik::server
