// The doctor's view of image search (a local CLIP model), the vector store
// and the unified multimodal model: rows, the ready hooks of the CLIP and
// multimodal model managers, and the fixes that install what is missing.
//
//   for (const doctor::Status& row : doctor::CheckClip(cfg, catalog)) print(row);
//   if (auto r = doctor::FixMultimodal(cfg, logf, ctx, catalog); !r) ...
//
// Only the multimodal paths demand ONNX Runtime 1.30.0; CLIP needs only the
// library file. Row builders never fail. No state, no locks; everything
// runs on the caller's thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "doctor/download.h"
#include "doctor/model_catalog.h"
#include "doctor/status.h"

namespace tavik::config {
struct Config;
}

namespace tavik::doctor {

inline constexpr std::string_view kDefaultClipModel = "chinese-clip-vit-b-16";
inline constexpr std::string_view kDefaultMultimodalModel = "embeddinggemma-2";

// The configured CLIP model (ClipModel or the default) validates in
// (ClipCacheDir or the default root)/<id>.
[[nodiscard]] bool ClipModelInstalled(const config::Config& cfg, const ModelCatalog& catalog);
[[nodiscard]] std::vector<Status> CheckClip(const config::Config& cfg, const ModelCatalog& catalog);
// Nothing for "" and "off"; for "local" the missing library, an unknown
// model ("未知的画面匹配模型 %q") or an incomplete directory ("画面匹配模型尚未就绪
// （%s）: %w"); "以图搜图: 未知后端 %q（可选 off/local）" otherwise.
[[nodiscard]] Result<void> ClipReady(const config::Config& cfg, const ModelCatalog& catalog);
// For "local" only: the library when its file is missing, then the model
// when it is not installed. Stops at the first error.
[[nodiscard]] Result<void> FixClip(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                                   const Context& ctx, const ModelCatalog& catalog);

// One row "向量存储" for VectorEngine.
[[nodiscard]] std::vector<Status> CheckVector(const config::Config& cfg);

// "<id>-<dim>d", the dimension 256 when the setting is 0 or less.
[[nodiscard]] std::string MultimodalDisplayName(const config::Config& cfg);
// The configured multimodal model validates in MultimodalModelDir (or the
// default directory).
[[nodiscard]] bool MultimodalModelInstalled(const config::Config& cfg, const ModelCatalog& catalog);
[[nodiscard]] std::vector<Status> CheckMultimodal(const config::Config& cfg, const ModelCatalog& catalog);
[[nodiscard]] Result<void> MultimodalReady(const config::Config& cfg, const ModelCatalog& catalog);
// For "gemma" only: the library installed or upgraded to 1.30.0 every time
// (a configured one only warned about), then the model when missing.
[[nodiscard]] Result<void> FixMultimodal(const Fetcher& fetcher, const config::Config& cfg, const Logf& logf,
                                         const Context& ctx, const ModelCatalog& catalog);

}  // namespace tavik::doctor
