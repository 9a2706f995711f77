// The selection checks of the settings endpoint: a chosen local speech,
// text-embedding or CLIP model must be in its catalogue and usable with its
// runtime. Each takes the merged settings and the kind's readiness check
// (the model manager's, uncached); no error when the kind is not set to a
// local model. Thread-safe.
#pragma once

#include "base/error.h"
#include "config/settings.h"
#include "server/model_manager.h"

namespace tavik::server {

// "未知的语音转写模型 %q", "模型不可用: %s", "模型及运行时尚未就绪，原配置保持不变: %w".
[[nodiscard]] Result<void> validateModelSelection(const config::Config& cfg, const modelReadyFunc& ready);
// "未知本地 embedding 模型 %q", "embedding 模型及运行时尚未就绪，原配置保持不变: %w".
[[nodiscard]] Result<void> validateEmbedSelection(const config::Config& cfg, const modelReadyFunc& ready);
// "未知 CLIP 模型 %q", "CLIP 模型及运行时尚未就绪，原配置保持不变: %w".
[[nodiscard]] Result<void> validateClipSelection(const config::Config& cfg, const modelReadyFunc& ready);

}  // namespace tavik::server
