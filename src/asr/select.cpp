/*
 * Turns the settings into a speech engine. fromConfig picks the backend; for a local one,
 * newLocalBackend tries an in-process engine from the registry and, with engine auto, turns to the
 * command-line one if that fails. localOptionsFromConfig maps the settings to the options the
 * registry is asked for. FromConfig and CheckConfig share this path and the process-wide registry,
 * so a check goes through the same construction and then drops its own reference.
 */
#include "asr/select.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "asr/openai_client.h"
#include "asr/sherpa.h"
#include "asrmodels/catalog.h"
#include "asrmodels/validate.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/settings.h"
#include "platform/log/logger.h"

namespace tavik::asr {
namespace internal {
namespace {

Result<std::shared_ptr<Backend>> NewCommandLine(const config::Config& cfg) {
  Result<Sherpa> s = NewConfigured(cfg);
  if (!s) return Fail(s.error());
  return std::make_shared<Sherpa>(std::move(*s));
}

Result<std::shared_ptr<Backend>> newLocalBackend(const config::Config& cfg, bool quiet,
                                                 LocalRegistry& registry) {
  // Only this lowercased copy is compared; the error below quotes the setting as it was written.
  std::string engine = strings::AsciiLower(cfg.ASREngine);
  if (engine.empty()) engine = "auto";
  if (engine == "sherpa-cli") return NewCommandLine(cfg);
  if (engine != "auto" && engine != "inproc") {
    return Fail(Errorf("asr: 未知 TAVIK_ASR_ENGINE %q（可选 auto/inproc/sherpa-cli）", cfg.ASREngine));
  }

  std::optional<Error> failure;
  // opts stays in scope in the else-if branch, so the registry is asked only once the options are
  // known to be good, and both kinds of failure land in one variable.
  if (Result<LocalOptions> opts = localOptionsFromConfig(cfg); !opts) {
    failure = opts.error();
  } else if (Result<std::shared_ptr<Local>> local = registry.Get(*opts); !local) {
    failure = local.error();
  } else {
    return std::shared_ptr<Backend>(std::move(*local));
  }
  if (engine == "inproc") return Fail(Errorf("asr: 进程内引擎不可用: %w", *failure));
  if (!quiet) log::Info("asr: 进程内引擎不可用，回退 sherpa-onnx CLI", {{"reason", *failure}});
  // From here the command-line engine alone decides: if it fails too, its error is returned and
  // the in-process one appears at most in the log line.
  return NewCommandLine(cfg);
}

}  // namespace

Result<LocalOptions> localOptionsFromConfig(const config::Config& cfg) {
  Result<SherpaPaths> paths = ModelPaths(cfg);
  if (!paths) return Fail(paths.error());
  LocalOptions opts{.model = "",
                    .tokens = "",
                    .vad_model = paths->vad_model,
                    .onnx_lib = cfg.EmbedOnnxLib,
                    .threads = 0,
                    .use_itn = true};
  if (cfg.ASRLocalModel.empty()) {
    opts.model = path::Join(paths->model_dir, "model.int8.onnx");
    opts.tokens = path::Join(paths->model_dir, "tokens.txt");
    return opts;
  }

  std::optional<asrmodels::Model> m = asrmodels::Lookup(cfg.ASRLocalModel);
  // An unknown model and an absent key both read as an empty name, which the test below treats as
  // unsupported.
  auto file = [&](const char* key) -> std::string {
    if (!m) return "";
    auto it = m->files.find(key);
    return it == m->files.end() ? "" : it->second;
  };
  // The test for a missing model must come first, since the later terms dereference m.
  if (!m || m->family != "sense-voice" || m->streaming || file("sense-voice-model").empty() ||
      file("tokens").empty()) {
    return Fail(Errorf("模型 %s 不是 SenseVoice，进程内引擎不支持", cfg.ASRLocalModel));
  }
  if (Result<void> r = asrmodels::Validate(paths->model_dir, *m); !r) return Fail(r.error());
  opts.model = path::Join(paths->model_dir, file("sense-voice-model"));
  opts.tokens = path::Join(paths->model_dir, file("tokens"));
  // Only this exact argument turns the option off: an empty list, or one ending in =true, leaves
  // use_itn true.
  opts.use_itn = std::ranges::find(m->extra_args, "--sense-voice-use-itn=false") ==
                 m->extra_args.end();
  return opts;
}

Result<std::shared_ptr<Backend>> fromConfig(const config::Config& cfg, bool quiet,
                                            LocalRegistry& registry) {
  const std::string backend = cfg.ASRBackend.empty() ? "local" : cfg.ASRBackend;
  if (backend == "local") return newLocalBackend(cfg, quiet, registry);
  if (backend == "openai") {
    Result<std::unique_ptr<OpenAI>> remote = NewOpenAI(cfg);
    if (!remote) return Fail(remote.error());
    return std::shared_ptr<Backend>(std::move(*remote));
  }
  return Fail(Errorf("asr: 未知引擎 %q（可选 local/openai）", backend));
}

}  // namespace internal

Result<std::shared_ptr<Backend>> FromConfig(const config::Config& cfg) {
  return internal::fromConfig(cfg, false, LocalRegistry::Process());
}

Result<void> CheckConfig(const config::Config& cfg) {
  Result<std::shared_ptr<Backend>> engine = internal::fromConfig(cfg, true, LocalRegistry::Process());
  if (!engine) return Fail(engine.error());
  return {};
}

}  // namespace tavik::asr
