/*
 * Gets vectors for texts by POSTing them as JSON to an embeddings endpoint and checking the reply
 * before any vector is handed out. EmbedDocuments goes through EmbedInBatches and EmbedQuery wraps
 * its single text, and both end in embed, which builds the request, reads a size-limited reply,
 * parses it and has PlaceByIndex put the vectors in input order. Calls share the client, which
 * stays alive while a pass from guard_ is held, and dim_, which the first good reply sets
 * atomically.
 */
#include "embedding/http_engine.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "config/settings.h"
#include "embedding/text.h"
#include "platform/http/client.h"
#include "platform/http/limited_body.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace tavik::embedding {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(120);

// One entry of the reply. An absent "index" leaves 0, so two entries without one count as a
// repeat.
struct embeddingDatum {
  int64_t index = 0;
  std::vector<float> embedding;
};
BOOST_DESCRIBE_STRUCT(embeddingDatum, (), (index, embedding))

struct embeddingsReply {
  std::vector<embeddingDatum> data;
};
BOOST_DESCRIBE_STRUCT(embeddingsReply, (), (data))

std::string RequestBody(const std::string& model, std::span<const std::string> texts) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Key("model").String(model).Key("input").BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray().EndObject();
  return body;
}

// The vectors of a parsed reply to `n` texts, in input order, with the
// length they all share.
Result<std::vector<Vector>> PlaceByIndex(embeddingsReply& reply, size_t n, int known_dim) {
  if (reply.data.size() != n) {
    return Fail(Errorf("embedding: 返回 %d 条, 期望 %d", reply.data.size(), n));
  }
  std::vector<Vector> out(n);
  std::vector<bool> seen(n, false);
  for (embeddingDatum& d : reply.data) {
    if (d.index < 0 || static_cast<uint64_t>(d.index) >= n) {
      return Fail(Errorf("embedding: 非法 index %d", d.index));
    }
    const size_t i = static_cast<size_t>(d.index);
    // A repeated index would leave another text without a vector, stored
    // later as an empty one.
    if (seen[i]) return Fail(Errorf("embedding: 重复 index %d", d.index));
    seen[i] = true;
    out[i] = std::move(d.embedding);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!seen[i]) return Fail(Errorf("embedding: 缺少 index %d", i));
  }
  if (n == 0) return out;
  // Once the length is known each reply must match it; before that a reply is measured against its
  // own first vector. With known_dim 0 and lengths 4 and 3, index 1 fails with 3 against 4.
  const size_t want = known_dim > 0 ? static_cast<size_t>(known_dim) : out[0].size();
  for (size_t i = 0; i < n; ++i) {
    // Tested before the length: with no known length an empty first vector would make 0 the wanted
    // length and let a reply of empty vectors pass.
    if (out[i].empty()) return Fail(Errorf("embedding: index %d 的向量为空", i));
    if (out[i].size() != want) {
      return Fail(Errorf("embedding: index %d 的向量长度 %d, 期望 %d", i, out[i].size(), want));
    }
  }
  return out;
}

http::ClientOptions ServiceClientOptions() {
  http::ClientOptions o;
  o.timeout = kRequestTimeout;
  return o;
}

}  // namespace

HTTP::HTTP(std::string base_url, std::string api_key, std::string model)
    : baseURL_(std::move(base_url)),
      apiKey_(std::move(api_key)),
      model_(std::move(model)),
      hc_(std::make_unique<http::Client>(ServiceClientOptions())) {}

// Defined here because the header only declares http::Client, and unique_ptr needs the complete
// type to delete it.
HTTP::~HTTP() = default;

Result<void> HTTP::Close() {
  guard_.Close([&] { hc_.reset(); });
  return {};
}

Result<DocumentVectors> HTTP::EmbedDocuments(std::span<const std::string> texts,
                                             const Context& ctx) const {
  // The pass lasts until return, so hc_ outlives each batch. It is taken before the empty check,
  // so a closed engine fails even for no texts.
  Result<CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("embedding: %w", pass.error()));
  if (texts.empty()) return DocumentVectors{};
  return internal::EmbedInBatches(texts, kHTTPBatch, ctx,
                                  [&](std::span<const std::string> chunks) { return embed(chunks, ctx); });
}

Result<Vector> HTTP::EmbedQuery(std::string_view text, const Context& ctx) const {
  Result<CallGuard::Pass> pass = guard_.Enter();
  if (!pass) return Fail(Errorf("embedding: %w", pass.error()));
  const std::string one[] = {std::string(text)};
  Result<std::vector<Vector>> vecs = embed(one, ctx);
  if (!vecs) return Fail(vecs.error());
  return std::move((*vecs)[0]);
}

Result<std::vector<Vector>> HTTP::embed(std::span<const std::string> texts,
                                        const Context& ctx) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/embeddings";
  req.body = RequestBody(model_, texts);
  req.headers.Set("Content-Type", "application/json");
  if (!apiKey_.empty()) req.headers.Set("Authorization", "Bearer " + apiKey_);

  Result<http::LimitedResponse> reply = http::DoLimited(*hc_, req, kMaxEmbeddingsReply, ctx);
  if (!reply) return Fail(Errorf("embedding: 请求失败: %w", reply.error()));
  if (reply->read_error) return Fail(Errorf("embedding: 读取响应: %w", *reply->read_error));
  // A body cut at the limit came with a success status; it fails to parse.
  if (!reply->truncated && reply->status != 200) {
    return Fail(Errorf("embedding: HTTP %d: %.300s", reply->status, reply->body));
  }
  Result<embeddingsReply> parsed =
      json::Unmarshal<embeddingsReply>(reply->body, {.allow_invalid_utf8 = true});
  if (!parsed) return Fail(Errorf("embedding: 解析响应: %w", parsed.error()));
  Result<std::vector<Vector>> vecs = PlaceByIndex(*parsed, texts.size(), dim_.load());
  if (!vecs) return Fail(vecs.error());
  if (!vecs->empty()) {
    // Two first replies may race: one fixes the length, the other must
    // agree with it.
    const int got = static_cast<int>((*vecs)[0].size());
    int expected = 0;
    // With dim_ at 0 the exchange stores got. Otherwise it fails and loads the stored length into
    // expected: a stored 4 lets a got of 4 pass and refuses a got of 3.
    if (!dim_.compare_exchange_strong(expected, got) && expected != got) {
      return Fail(Errorf("embedding: index %d 的向量长度 %d, 期望 %d", 0, got, expected));
    }
  }
  return vecs;
}

Result<std::unique_ptr<HTTP>> NewHTTP(const config::Config& cfg) {
  // Only this view is shortened, not the setting: an address ending in "/v1//" then ends in "/v1",
  // and "///" becomes empty and is refused below.
  std::string_view base = cfg.EmbedBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty() || cfg.EmbedModel.empty()) {
    return Fail("embedding: http 后端需配置 TAVIK_EMBED_BASE_URL 与 TAVIK_EMBED_MODEL");
  }
  return std::make_unique<HTTP>(std::string(base), cfg.EmbedAPIKey, cfg.EmbedModel);
}

}  // namespace tavik::embedding
