// HTTP: text embeddings from an OpenAI-compatible service ("POST
// <base>/embeddings" with {"model", "input": [texts]}).
//
//   Result<std::unique_ptr<HTTP>> e = NewHTTP(cfg);   // contacts nothing
//   Result<DocumentVectors> docs = (*e)->EmbedDocuments(texts, ctx);
//
// Documents are cut into chunks (text.h), texts without meaning are skipped,
// and the chunks go out 64 to a request, one request at a time per call; a
// query is sent as it is. Vectors come back as the service sent them (not
// normalised), placed by their "index". A reply is refused as a whole when
// its entries are not exactly one per text with every index in range and
// none repeated, or when a vector is empty or its length differs from the
// others' or from Dim(). Replies are read up to 64 MiB; a longer one is cut
// there (and then fails to parse). Each request may take 120 s.
//
// Dim() is 0 until the first successful reply, then the length of its
// vectors, fixed from then on.
//
// Thread-safe: calls may run on any number of threads at once. Close stops
// new calls, waits for those running and releases the connections; calls
// after it fail with ErrEngineClosed. Destroy an engine only once no call
// can reach it any more.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "embedding/call_guard.h"
#include "embedding/engine.h"

namespace tavik::config {
struct Config;
}
namespace tavik::http {
class Client;
}

namespace tavik::embedding {

inline constexpr size_t kHTTPBatch = 64;
inline constexpr size_t kMaxEmbeddingsReply = size_t{64} << 20;

class HTTP final : public Embedder, public SemanticMiner, public Closer {
 public:
  // `base_url` is used as given: NewHTTP removes its trailing "/".
  HTTP(std::string base_url, std::string api_key, std::string model);
  ~HTTP() override;
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  int Dim() const override { return dim_.load(); }
  std::string Name() const override { return model_; }
  double SemanticMin() const override { return kDefaultSemanticMin; }

  // Failures: the context's own error before a batch; "embedding: 请求失败:
  // %w" (no reply, cancellation and time-out included), "embedding: 读取响应:
  // %w", "embedding: HTTP %d: %.300s" (status not 200, with the start of the
  // body), "embedding: 解析响应: %w", "embedding: 返回 %d 条, 期望 %d",
  // "embedding: 非法 index %d", "embedding: 重复 index %d", "embedding: 缺少
  // index %d", "embedding: index %d 的向量为空", "embedding: index %d 的向量长度
  // %d, 期望 %d"; ErrEngineClosed after Close.
  [[nodiscard]] Result<DocumentVectors> EmbedDocuments(std::span<const std::string> texts,
                                                       const Context& ctx) const override;
  // The vector of `text` sent unchanged (no cut, no meaning test); the
  // failures of EmbedDocuments but the context's, which ends the request.
  [[nodiscard]] Result<Vector> EmbedQuery(std::string_view text,
                                          const Context& ctx) const override;

  Result<void> Close() override;

 private:
  // One request for `texts`: one vector per text, in their order.
  Result<std::vector<Vector>> embed(std::span<const std::string> texts, const Context& ctx) const;

  const std::string baseURL_;
  const std::string apiKey_;
  const std::string model_;
  // 0 until the first good reply; set once, by whichever call gets there
  // first.
  mutable std::atomic<int> dim_{0};
  // Released by Close behind guard_; never null while a pass is out.
  std::unique_ptr<http::Client> hc_;
  CallGuard guard_;
};

// The engine for EmbedBaseURL (trailing "/" removed), EmbedAPIKey and
// EmbedModel. Fails with "embedding: http 后端需配置 TAVIK_EMBED_BASE_URL 与
// TAVIK_EMBED_MODEL" when the address or the model is empty.
[[nodiscard]] Result<std::unique_ptr<HTTP>> NewHTTP(const config::Config& cfg);

}  // namespace tavik::embedding
