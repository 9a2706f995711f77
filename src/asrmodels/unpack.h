// Unpacking a model's release archive into a fresh directory: only the
// model's required files are written, at its top or below one common top
// directory of the archive, with every name checked before anything is
// written.
#pragma once

#include <string>

#include "asrmodels/catalog.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::asrmodels::internal {

// Unpacks `archive` (its format chosen by the ending of `model.url`'s path)
// into `target`, an existing empty directory of our own.
[[nodiscard]] Result<void> Unpack(const std::string& archive, const std::string& target,
                                  const Model& model, const Context& ctx);

}  // namespace tavik::asrmodels::internal
