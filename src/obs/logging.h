// The process logger's set-up: one call at the very start of the process.
//
//   obs::SetupLogging(nullptr, {hub});   // standard error plus the engine log
//
// TAVIK_LOG_LEVEL ("debug", "info", "warn"/"warning", "error", any case;
// anything else is info) sets the least level of the standard-error lines
// only; each extra handler decides for itself what it takes. TAVIK_LOG_FORMAT
// "json" (any case) gives JSON lines, anything else text lines.
#pragma once

#include <memory>
#include <vector>

#include "platform/log/handler.h"
#include "platform/log/writer.h"

namespace tavik::obs {

// Installs the process handler: a line handler on `writer` (standard error
// when null), fanned out with the non-null `extra` handlers in their order.
// From then on plain lines (log::Printf) reach them too. Reads the
// environment, so call it before threads start.
void SetupLogging(std::shared_ptr<log::Writer> writer,
                  std::vector<std::shared_ptr<log::Handler>> extra);

}  // namespace tavik::obs
