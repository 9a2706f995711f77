/*
 * Installs what local transcription lacks and unpacks sherpa-onnx archives for that purpose. A
 * preparation enters through prepareASR, which filters out settings that need no install, takes
 * the process-wide slot, and lets PrepareHolding check each part and run the installers for the
 * missing ones. The default runtime installer leads through FetchSherpaTo to StageAndPublish, so a
 * runtime directory is replaced only after a complete unpacking. Errors travel back as Results,
 * and prepareASR turns a failure after its early checks into one "failed" record once the slot is
 * free.
 */
#include "doctor/speech.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "asr/select.h"
#include "asr/sherpa.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "base/temp_dir.h"
#include "config/settings.h"
#include "doctor/internal/download.h"
#include "doctor/internal/unpack.h"

namespace tavik::doctor {
namespace {

// The process's one speech preparation: a binary semaphore whose waiters
// give up when their Context ends. Thread-safe.
class PreparationSlot {
 public:
  // The free test has priority over the Context: if the slot is free, it is taken even when the
  // token has already been stopped. Callers therefore check the Context themselves, before and
  // after the work.
  Result<void> Acquire(const Context& ctx) {
    std::unique_lock lock(mu_);
    auto free = [this] { return !held_; };
    bool got = ctx.deadline() ? cv_.wait_until(lock, ctx.token(), *ctx.deadline(), free)
                              : cv_.wait(lock, ctx.token(), free);
    // The wait can end on the deadline or the token; ErrCanceled covers the case that the Context
    // itself reports no error.
    if (!got) return Fail(ctx.Err().value_or(ErrCanceled));
    held_ = true;
    return {};
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // Notified after unlocking, so the woken thread does not run straight into a held mutex. One
    // waiter is enough, as just one can take the slot.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards held_
  std::condition_variable_any cv_;
  bool held_ = false;
};

PreparationSlot& Slot() {
  // Never deleted, so a thread still preparing while the process shuts down does not touch a
  // destroyed mutex.
  static PreparationSlot* const slot = new PreparationSlot();
  return *slot;
}

// Releases the slot at scope end but does not take it. Create it only after Acquire has succeeded;
// otherwise it would free a slot that another thread holds.
class SlotHold {
 public:
  SlotHold() = default;
  ~SlotHold() { Slot().Release(); }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

asrmodels::Progress Record(std::string state, std::string note = {}, std::string error = {}) {
  asrmodels::Progress p;
  p.state = std::move(state);
  p.note = std::move(note);
  p.error = std::move(error);
  return p;
}

// A remote or unknown backend installs nothing here.
bool LocalBackend(const config::Config& cfg) { return cfg.ASRBackend.empty() || cfg.ASRBackend == "local"; }

// Steps after the slot is taken.
Result<void> PrepareHolding(const config::Config& cfg, const asrmodels::ProgressFn& send,
                            const SpeechInstallers& installers, const Context& ctx) {
  // Another caller may just have installed everything.
  if (asr::CheckConfig(cfg)) {
    send(Record("ready"));
    return {};
  }
  Result<asr::SherpaPaths> paths = asr::ModelPaths(cfg);
  if (!paths) return Fail(paths.error());
  // The default applies only to a forced preparation, since prepareASR returns early when no model
  // is named and force is off.
  const std::string id = cfg.ASRLocalModel.empty() ? std::string(kDefaultSpeechModel) : cfg.ASRLocalModel;
  std::optional<asrmodels::Model> model = asrmodels::Lookup(id);
  if (!model) return Fail(Errorf("未知的语音转写模型 %q", id));
  if (!model->unavailable_reason.empty()) {
    return Fail(Errorf("模型 %s 不可用: %s", id, model->unavailable_reason));
  }
  // Model and program are both tested before anything is downloaded, so a bad custom directory or
  // program ends the preparation without a wasted transfer.
  Result<void> model_ok = asrmodels::Validate(paths->model_dir, *model);
  if (!model_ok && !cfg.ASRModelDir.empty()) return Fail(Errorf("自定义模型目录校验失败: %w", model_ok.error()));
  Result<void> program_ok = asr::CheckProgram(*paths);
  if (!program_ok && !cfg.ASRBin.empty()) return Fail(program_ok.error());

  // Turns each log line of an installer into a "preparing" record. It refers to send, so it must
  // not outlive this call.
  Logf preparing = [&send](std::string_view format, std::initializer_list<FmtArg> args) {
    send(Record("preparing", SprintfArgs(format, args)));
  };
  if (!program_ok) {
    send(Record("runtime", "正在下载转写运行时…"));
    if (auto r = installers.runtime(preparing, ctx); !r) return r;
  }
  if (!model_ok) {
    send(Record("downloading"));
    if (auto r = installers.model(paths->model_dir, send, *model, ctx); !r) return r;
  }
  // An empty file counts as missing, so a zero-length leftover is fetched again. Streaming models
  // skip this step.
  if (!model->streaming && !nonemptyFile(paths->vad_model)) {
    send(Record("vad", "正在下载人声检测模型…"));
    // The directory is made here because no earlier step need have run: runtime and model may both
    // have been present.
    if (auto r = MakeDirs(path::Dir(paths->vad_model), 0755); !r) return r;
    if (auto r = installers.file(installers.vad_url, paths->vad_model, preparing, ctx); !r) return r;
  }
  // An installer may return success although the Context ended meanwhile; "ready" must not be
  // reported then.
  if (auto err = ctx.Err()) return Fail(*err);
  // The same test that ASRReady uses has the last word, so "ready" does not rest on the
  // installers' results alone.
  if (auto r = asr::CheckConfig(cfg); !r) return r;
  send(Record("ready"));
  return {};
}

}  // namespace

SpeechInstallers DefaultSpeechInstallers(const Fetcher& fetcher) {
  // Runtime and file keep a reference to the fetcher, while vad_url is computed now and stays as
  // it is. The model installer does not use the fetcher, and it swaps the last arguments: Install
  // takes the model before the progress function.
  return {
      .runtime = [&fetcher](const Logf& logf, const Context& ctx) {
        return internal::installSherpa(fetcher, logf, ctx);
      },
      .model = [](const std::string& dir, const asrmodels::ProgressFn& progress, const asrmodels::Model& model,
                  const Context& ctx) { return asrmodels::Install(dir, model, progress, ctx); },
      .file = [&fetcher](const std::string& url, const std::string& dest, const Logf& logf, const Context& ctx) {
        return internal::downloadFile(fetcher, url, dest, logf, ctx);
      },
      .vad_url = SileroVADURL(fetcher.sources()),
  };
}

std::string SileroVADURL(const ReleaseSources& sources) { return sources.sherpa_onnx + "/asr-models/silero_vad.onnx"; }

Result<void> ASRReady(const config::Config& cfg) { return asr::CheckConfig(cfg); }

Result<void> PrepareASR(const config::Config& cfg, const asrmodels::ProgressFn& progress, const Context& ctx) {
  return internal::prepareASR(cfg, progress, false, DefaultSpeechInstallers(), ctx);
}

Result<std::string> SherpaAssetName(std::string_view goos, std::string_view goarch) {
  return asr::PlatformAssetFor(goos, goarch, kSherpaVersion);
}

Result<std::string> SherpaURL(const Fetcher& fetcher, std::string_view goos, std::string_view goarch) {
  Result<std::string> name = SherpaAssetName(goos, goarch);
  if (!name) return Fail(name.error());
  return fetcher.sources().sherpa_onnx + "/" + std::string(kSherpaVersion) + "/" + *name;
}

namespace {

// Judges paths below the archive's top directory: "bin/sherpa-onnx" passes, "README.md" and
// "include/..." do not.
bool RuntimeMember(std::string_view rel) { return rel.starts_with("bin/") || rel.starts_with("lib/"); }

// Unpacks into a fresh staging directory beside `dest` and publishes it.
Result<void> StageAndPublish(const std::string& dest,
                             const std::function<Result<void>(const std::string& staging)>& unpack) {
  // Staging in the parent of dest normally keeps both on one filesystem, which moving a directory
  // into place by renaming requires.
  const std::string parent = path::Dir(dest);
  if (auto r = MakeDirs(parent, 0755); !r) return r;
  // Removed on every way out; after publishing it finds nothing.
  Result<TempDir> staging = TempDir::Make(parent, ".asr-runtime-");
  if (!staging) return Fail(staging.error());
  // Returning here leaves dest untouched, since nothing has been published yet.
  if (auto r = unpack(staging->path()); !r) return r;
  return internal::publishDir(staging->path(), dest);
}

}  // namespace

Result<void> FetchSherpaTo(const Fetcher& fetcher, const std::string& dest, std::string_view goos,
                           std::string_view goarch, const Logf& logf, const Context& ctx) {
  Result<std::string> url = SherpaURL(fetcher, goos, goarch);
  if (!url) return Fail(url.error());
  return StageAndPublish(dest, [&](const std::string& staging) -> Result<void> {
    if (auto r = internal::downloadExtract(fetcher, *url, staging, RuntimeMember, logf, ctx); !r) return r;
    // Checked before publishing, so a cancelled download does not replace a working runtime.
    if (auto err = ctx.Err()) return Fail(*err);
    return {};
  });
}

Result<void> FetchSherpaTo(const std::string& dest, std::string_view goos, std::string_view goarch,
                           const Logf& logf, const Context& ctx) {
  return FetchSherpaTo(ProcessFetcher(), dest, goos, goarch, logf, ctx);
}

Result<void> ExtractSherpaArchive(const std::string& archive_path, const std::string& dest, const Logf& logf) {
  return StageAndPublish(dest, [&](const std::string& staging) {
    return ExtractArchiveFile(archive_path, staging, RuntimeMember, logf);
  });
}

namespace internal {

Result<void> prepareASR(const config::Config& cfg, const asrmodels::ProgressFn& progress, bool force,
                        const SpeechInstallers& installers, const Context& ctx) {
  // A Context that has already ended returns here without any progress record, unlike one that
  // ends during the wait for the slot.
  if (auto err = ctx.Err()) return Fail(*err);
  if (!LocalBackend(cfg) || (cfg.ASRLocalModel.empty() && !force)) return asr::CheckConfig(cfg);
  // Lets the steps below report without testing for an empty function each time.
  const asrmodels::ProgressFn send = [&progress](const asrmodels::Progress& p) {
    if (progress) progress(p);
  };
  // The lambda sets the slot's lifetime: hold is destroyed when it returns, after the result has
  // been built and before the failure is reported.
  Result<void> result = [&]() -> Result<void> {
    if (auto r = Slot().Acquire(ctx); !r) return r;
    SlotHold hold;
    return PrepareHolding(cfg, send, installers, ctx);
  }();
  // Sent once the slot is free again, so a waiter is not held up by it.
  if (!result) send(Record("failed", {}, result.error().message()));
  return result;
}

Result<void> installSherpa(const Fetcher& fetcher, const Logf& logf, const Context& ctx) {
  Result<std::string> name = SherpaAssetName(HostOS(), HostArch());
  if (!name) return Fail(name.error());
  std::string dir = *name;
  // For example, "sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2" becomes the directory
  // "sherpa-onnx-v1.13.8-linux-x64-shared".
  if (dir.ends_with(".tar.bz2")) dir.resize(dir.size() - std::string_view(".tar.bz2").size());
  return FetchSherpaTo(fetcher, path::Join(toolsDir(), dir), HostOS(), HostArch(), logf, ctx);
}

}  // namespace internal
}  // namespace tavik::doctor
