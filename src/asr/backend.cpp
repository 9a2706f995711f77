/*
 * Checks the context before the virtual call, so even an engine that ignores contexts does not
 * start on an ended one.
 */
#include "asr/backend.h"

namespace tavik::asr {

Result<std::vector<Segment>> TranscribeContext(const Backend& engine, const std::string& wav_path,
                                               const Context& ctx) {
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return engine.TranscribeContext(wav_path, ctx);
}

}  // namespace tavik::asr
