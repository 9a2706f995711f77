// Whether a model directory holds a complete, sound copy of a catalogue model.
//
//   if (auto r = Validate(Dir(data_dir, m.id), m); !r) show(r.error());
//
// Reads the file system only and never follows a symbolic link; never changes
// or repairs anything. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "asrmodels/catalog.h"
#include "base/error.h"

namespace tavik::asrmodels {

// Fails with the first problem found: the model is unavailable, its file list
// is unusable, the directory is not a real directory, a required file is
// missing, not a non-empty regular file, too small, or not model data (a Git
// LFS pointer or a web page).
[[nodiscard]] Result<void> Validate(const std::string& model_dir, const Model& model);

namespace internal {

// The model's required relative paths, sorted by bytes, without repeats.
// Fails when a file option cannot be a command-line option, when there are
// none, or when a path is not safe.
[[nodiscard]] Result<std::vector<std::string>> RequiredFiles(const Model& model);

}  // namespace internal
}  // namespace tavik::asrmodels
