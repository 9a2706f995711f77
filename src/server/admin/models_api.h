// ModelsAPI: the model endpoints, the catalogues of the four local engines
// (speech, text embedding, CLIP, multimodal) with each model's installation
// state, and the start and cancellation of downloads through the model
// managers. Also the selection checks the settings endpoint runs.
//
// ModelsAPI borrows the live settings and the admin site's four manager
// slots, which must outlive the routes; the slots are read at each request,
// so a test may refill them (AdminSite::SetModelInstallersForTesting) after the
// routes are mounted, before serving. The environment is read at each
// request for the locks. Thread-safe: the managers lock for themselves.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "asrmodels/catalog.h"
#include "base/error.h"
#include "config/settings.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/admin/environment_func.h"
#include "server/core/live_settings.h"
#include "server/models/model_manager.h"

namespace tavik::server {

// The admin site's installation queues, one slot per kind; never null.
struct ModelQueues {
  const std::unique_ptr<ModelManager>& speech;
  const std::unique_ptr<ModelManager>& embed;
  const std::unique_ptr<ModelManager>& clip;
  const std::unique_ptr<ModelManager>& multimodal;
};

struct ModelsParts {
  const LiveSettings& settings;
  ModelQueues queues;
  EnvironmentFunc environment;
  // The speech rows used instead of the built-in catalogue when set.
  const std::optional<std::vector<asrmodels::Model>>& speech_rows;
};

class ModelsAPI {
 public:
  explicit ModelsAPI(ModelsParts parts) : p_(std::move(parts)) {}

  // GET: the kind's catalogue with each row's state, the active selection,
  // its readiness, the default model and the environment locks.
  void Speech(http::ResponseWriter& w, http::Request& r);
  void Embed(http::ResponseWriter& w, http::Request& r);
  void Clip(http::ResponseWriter& w, http::Request& r);
  void Multimodal(http::ResponseWriter& w, http::Request& r);
  // POST starts an installation with the managed settings, DELETE cancels
  // it. The first three take a body of the model id alone; the multimodal
  // one takes any object's "id", the default model without one.
  void SpeechDownload(http::ResponseWriter& w, http::Request& r);
  void EmbedDownload(http::ResponseWriter& w, http::Request& r);
  void ClipDownload(http::ResponseWriter& w, http::Request& r);
  void MultimodalDownload(http::ResponseWriter& w, http::Request& r);

 private:
  const ModelsParts p_;
};

// The selection checks: a chosen local speech, text-embedding or CLIP model
// must be in its catalogue and usable with its runtime. Each takes the
// merged settings and the kind's readiness check (the model manager's,
// uncached); no error when the kind is not set to a local model.
// Thread-safe.

// "未知的语音转写模型 %q", "模型不可用: %s", "模型及运行时尚未就绪，原配置保持不变: %w".
// validateModelSelection
[[nodiscard]] Result<void> ValidateModelSelection(const config::Config& cfg, const ModelReadyFunc& ready);
// "未知本地 embedding 模型 %q", "embedding 模型及运行时尚未就绪，原配置保持不变: %w".
// validateEmbedSelection
[[nodiscard]] Result<void> ValidateEmbedSelection(const config::Config& cfg, const ModelReadyFunc& ready);
// "未知 CLIP 模型 %q", "CLIP 模型及运行时尚未就绪，原配置保持不变: %w".
// validateClipSelection
[[nodiscard]] Result<void> ValidateClipSelection(const config::Config& cfg, const ModelReadyFunc& ready);

}  // namespace tavik::server
