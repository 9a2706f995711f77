// What the doctor needs of a model catalogue and its installer, as
// functions, so that the checks, the fixes and the asset bundle can be
// tried against a catalogue of the test's own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tavik::doctor {

// Relays an installer's progress by the state of each record.
using StateFn = std::function<void(std::string_view state)>;

// What these checks need of a model catalogue and its installer. Unset
// functions make every id unknown.
struct ModelCatalog {
  // CLIP: the root of the model directories; multimodal: the model's own
  // directory. Used when the settings name none.
  std::function<std::string()> default_dir;
  std::function<bool(std::string_view id)> known;
  // Whether `dir` holds the complete model (the cause when not).
  std::function<Result<void>(const std::string& dir, std::string_view id)> validate;
  // Installs `id` into `dir` (the root for CLIP, the model directory for
  // the multimodal model).
  std::function<Result<void>(const std::string& dir, std::string_view id, const StateFn& progress,
                             const Context& ctx)>
      install;
};

}  // namespace tavik::doctor
