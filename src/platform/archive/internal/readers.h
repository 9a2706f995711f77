// The format readers behind archive::Open.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "platform/archive/archive.h"
#include "platform/archive/internal/stream.h"

namespace tavik::archive::internal {

// A tar stream; `stream` is what Finish reads to the end and whose limit it
// checks (nullptr when unlimited).
[[nodiscard]] std::unique_ptr<Reader> NewTarReader(std::unique_ptr<ByteSource> in,
                                                   LimitedSource* stream);
[[nodiscard]] Result<std::unique_ptr<Reader>> OpenZip(const std::string& file, Context ctx);

}  // namespace tavik::archive::internal
