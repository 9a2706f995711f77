// Client: the one client of an OpenAI-compatible chat-completions service,
// for everything the system asks of a vision-language model: grid
// descriptions while indexing, shot descriptions and video analysis for
// source files. One user message of a text and optional images (as data
// URLs); the first choice's text comes back. No retries, no streaming, no
// conversation state: callers decide about retrying.
//
//   vlm::Client c = vlm::New(cfg.VLMBaseURL, cfg.VLMAPIKey, cfg.VLMModel, cfg.VLMCustomPrompt);
//   if (!c.Enabled()) ...                                    // not configured
//   Result<std::string> text = c.DescribeGrid(grid_jpg, 0, 39.6, ctx);
//
// A Client is a small handle: the default one is the absent client, whose
// calls fail with "vlm: 未配置". Each call has a deadline of Timeout() (120 s
// when 0 or less) on top of the caller's context, covering sending, waiting
// and reading; replies are read up to 8 MiB (a longer one is cut and then
// fails to parse). Every failure is returned, nothing is logged.
//
// Immutable: copies share their settings, and any number of calls may run
// at once on any threads. All clients share one HTTP client (proxies from
// the environment, keep-alive connections, no time-out of its own).
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tavik::vlm {

inline constexpr size_t kMaxReply = size_t{8} << 20;
inline constexpr Duration kDefaultTimeout = std::chrono::seconds(120);

// Also wrapped by the failures that came without any reply from the service
// (no connection, deadline passed, cancelled, reply cut off while read), so a
// caller can tell a service that is silent from one that answers badly.
inline const Error ErrNoReply = Error::Sentinel("vlm: 无响应");

// The instruction for grid descriptions when no custom prompt is set.
inline constexpr std::string_view kGridPrompt =
    "这是一段视频连续采样的画面帧网格，每帧右下角标有该帧在视频中的时间戳。"
    "请用中文按时间顺序简要描述这段画面：出现了什么人物/物体/场景，发生了什么动作，画面中出现的文字一并转述。"
    "若画面随时间变化，请按时间戳分段描述。只描述画面中真实存在的内容，不要复述时间戳本身，不要编造。";

class Client {
 public:
  // The absent client.
  Client() = default;
  // A client with these settings as they are (New checks and trims them).
  Client(std::string base_url, std::string api_key, std::string model, std::string prompt,
         Duration timeout = Duration::zero());

  bool Enabled() const { return s_ != nullptr; }

  // Empty for the absent client.
  const std::string& BaseURL() const;
  const std::string& APIKey() const;
  const std::string& Model() const;
  const std::string& Prompt() const;
  Duration Timeout() const;
  // This client with another deadline per call; the absent one stays absent.
  [[nodiscard]] Client WithTimeout(Duration timeout) const;

  // The description of one shot-grid image covering `start_sec` to
  // `end_sec` of the video: Chat with "（该网格覆盖视频的 %.0f 秒至 %.0f 秒）\n"
  // followed by Prompt(), or kGridPrompt when that is empty.
  [[nodiscard]] Result<std::string> DescribeGrid(const std::string& grid_path, double start_sec,
                                                 double end_sec, const Context& ctx) const;

  // The answer to `prompt` with the images (".jpg", ".jpeg", ".png",
  // ".webp", in any case), trimmed of white space around it. Failures: "vlm:
  // 未配置"; an image's (imageDataURL), before anything is sent; an address
  // that does not parse; "vlm: 请求失败: %w" (no reply: no connection,
  // deadline passed, context cancelled) and "vlm: 读取响应: %w", both also
  // wrapping ErrNoReply; "vlm: HTTP %d: %.500s" for any status but 200;
  // "vlm: 解析响应: %w"; "vlm: 响应格式异常（缺少内容字段）: %.200s" without
  // choices; "vlm: 响应内容为空".
  [[nodiscard]] Result<std::string> Chat(std::string_view prompt,
                                         std::span<const std::string> image_paths,
                                         const Context& ctx) const;

 private:
  struct Settings {
    std::string base_url;
    std::string api_key;
    std::string model;
    std::string prompt;
    Duration timeout;
  };
  explicit Client(std::shared_ptr<const Settings> s) : s_(std::move(s)) {}

  std::shared_ptr<const Settings> s_;
};

// The absent client when the base URL or the model is blank after trimming.
// Otherwise BaseURL is `base_url` with every trailing "/" removed (blanks are
// kept), the key and the model as given, the prompt trimmed, Timeout 0.
[[nodiscard]] Client New(std::string_view base_url, std::string api_key, std::string model,
                         std::string_view custom_prompt);

namespace internal {
// "data:<media type>;base64,<standard Base64 with padding>" of the file;
// "vlm: 读取网格图 %s: %w" when it cannot be read, "vlm: 不支持的图片类型: %s"
// for an extension other than the four (judged after reading).
[[nodiscard]] Result<std::string> imageDataURL(const std::string& path);
}  // namespace internal

}  // namespace tavik::vlm
