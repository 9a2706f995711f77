// The OpenAI-compatible transcription client: sends the WAV file to a
// remote service speaking the OpenAI audio-transcription protocol
// (POST <base>/audio/transcriptions, multipart form, verbose_json reply)
// and turns the reply's timed segments into Segments.
//
//   Result<std::unique_ptr<OpenAI>> engine = NewOpenAI(cfg);
//   if (!engine) return Fail(engine.error());
//   auto segs = TranscribeContext(**engine, wav, ctx);   // one request
//
// Immutable after construction and thread-safe: every call makes its own
// request on the shared HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "asr/backend.h"
#include "base/context.h"
#include "base/error.h"

namespace tavik::config {
struct Config;
}
namespace tavik::http {
class Client;
}

namespace tavik::asr {

// The whole exchange of one request, upload included.
inline constexpr std::chrono::seconds kTranscriptionTimeout{600};
// Replies past this size fail as an exchange failure: a transcript is a
// small fraction of this, so a larger body is not one.
inline constexpr size_t kMaxTranscriptionReply = 64 << 20;

class OpenAI final : public Backend {
 public:
  // `base_url` as it will be used, `api_key` possibly empty.
  OpenAI(std::string base_url, std::string api_key, std::string model);
  ~OpenAI() override;
  OpenAI(const OpenAI&) = delete;
  OpenAI& operator=(const OpenAI&) = delete;

  // "openai:" and the model name.
  [[nodiscard]] std::string Name() const;

  [[nodiscard]] Result<std::vector<Segment>> Transcribe(const std::string& wav_path) const override;

  // One request; cancelling `ctx` aborts it. Failures, in the order the
  // steps can fail: "asr: 读取音频: %w" (the file cannot be opened), the
  // read failure itself, the base address's parse failure, "asr: 请求失败:
  // %w" (connection, time-out, cancellation, a reply over
  // kMaxTranscriptionReply), "asr: 解析响应: %w" (the body is not the JSON
  // reply, whatever the status), "asr: HTTP %d: %.300s" (any status but 200,
  // with the reply's "text"), "asr: 转写结果为空" (nothing transcribed).
  // Errors never show the base address's user-info or the key.
  [[nodiscard]] Result<std::vector<Segment>> TranscribeContext(const std::string& wav_path,
                                                               const Context& ctx) const override;

 private:
  const std::string baseURL_;
  const std::string apiKey_;
  const std::string model_;
  const std::unique_ptr<http::Client> hc_;  // thread-safe
};

// The engine of the settings: ASRBaseURL with every trailing "/" removed,
// ASRAPIKey (optional) and ASRModel. Fails with "asr: openai 后端需配置
// TAVIK_ASR_BASE_URL 与 TAVIK_ASR_MODEL" when the base address is blank or
// the model empty.
[[nodiscard]] Result<std::unique_ptr<OpenAI>> NewOpenAI(const config::Config& cfg);

}  // namespace tavik::asr
