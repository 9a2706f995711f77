// The speech-engine interface: a WAV file in, timed transcript pieces out.
//
//   std::unique_ptr<asr::Backend> engine = ...;   // built by the backend selection
//   Result<std::vector<asr::Segment>> segs = asr::TranscribeContext(*engine, wav, ctx);
//
// Every engine (the sherpa-onnx programs, the OpenAI-compatible client, the
// in-process recogniser) derives from Backend. Callers go through the free
// TranscribeContext, which refuses an already ended context before it
// touches the engine.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavik::asr {

// One transcript piece. Times are seconds from the start of the audio; the
// text is trimmed of surrounding white space by every engine. An engine that
// knows only the whole file's text gives one piece with Start and End 0.
struct Segment {
  double Start = 0;
  double End = 0;
  std::string Text;

  bool operator==(const Segment&) const = default;
};

// A speech engine. Implementations say what they lock; all of this
// subsystem's engines are thread-safe (several transcriptions may run at
// once on one engine).
class Backend {
 public:
  virtual ~Backend() = default;

  // The segments of the 16 kHz mono 16-bit PCM WAV file at `wav_path`, in
  // time order. Whether an empty list is a failure is the engine's choice.
  [[nodiscard]] virtual Result<std::vector<Segment>> Transcribe(
      const std::string& wav_path) const = 0;

  // Transcribe, stopping early when `ctx` ends. Engines that can be
  // cancelled override it (and then implement Transcribe as this with a
  // context that never ends); the default ignores `ctx`.
  [[nodiscard]] virtual Result<std::vector<Segment>> TranscribeContext(
      const std::string& wav_path, const Context& /*ctx*/) const {
    return Transcribe(wav_path);
  }
};

// The one way callers run an engine: the context's failure (ErrCanceled or
// ErrDeadlineExceeded) when it has already ended, without calling the
// engine; otherwise the engine's TranscribeContext, its result unchanged.
[[nodiscard]] Result<std::vector<Segment>> TranscribeContext(const Backend& engine,
                                                             const std::string& wav_path,
                                                             const Context& ctx);

}  // namespace tavik::asr
