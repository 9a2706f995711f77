/*
 * Judges whether semantic search can work with the given settings, either as rows for display or
 * as a result that carries the cause. The backend setting picks the path: "http" is probed over
 * the network for the rows, while "local" looks for the runtime library on disk and has the
 * catalogue validate the model directory. The id and directory come from shared helpers, so the
 * checks look at the same place. The probe follows redirects itself, because it must decide at
 * each hop whether the key may go along.
 */
#include "doctor/embedding.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/settings.h"
#include "doctor/download.h"
#include "doctor/onnxruntime.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace tavik::doctor {
namespace {

// Limits the requests of one probe: nine redirects are followed, and a redirect in the tenth reply
// ends it.
constexpr int kMaxRedirects = 10;

std::string ModelID(const config::Config& cfg) {
  return cfg.EmbedModel.empty() ? std::string(kDefaultEmbedModel) : cfg.EmbedModel;
}

// The catalogue's default_cache_dir is called only when the settings name no directory.
std::string ModelDir(const config::Config& cfg, const EmbedCatalog& catalog) {
  std::string root = cfg.EmbedCacheDir.empty() ? catalog.default_cache_dir() : cfg.EmbedCacheDir;
  return path::Join(root, ModelID(cfg));
}

// Other 3xx codes, such as 304, count as final answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// `ref` resolved against `base`, as a browser would.
std::optional<std::string> Resolve(const std::string& base, std::string_view ref) {
  auto b = boost::urls::parse_uri(base);
  auto r = boost::urls::parse_uri_reference(ref);
  if (!b || !r) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return std::nullopt;
  return std::string(out.buffer());
}

// Takes `b` as a Result so that an address that does not parse counts as another origin, which
// withholds the key.
bool SameOrigin(const http::URLParts& a, const Result<http::URLParts>& b) {
  return b && a.scheme == b->scheme && a.host == b->host && a.port == b->port;
}

}  // namespace

std::vector<Status> CheckEmbedding(const config::Config& cfg, const EmbedCatalog& catalog) {
  const std::string& backend = cfg.EmbedBackend;
  if (backend.empty() || backend == "off") {
    return {{"语义搜索", true, "未启用（TAVIK_EMBED_BACKEND=local/http 开启）"}};
  }
  // The one branch that uses the network; it can block for as long as the probe's time limit.
  if (backend == "http") {
    auto [ok, detail] = internal::probeHTTP(cfg.EmbedBaseURL, cfg.EmbedAPIKey);
    return {{"语义搜索服务", ok, detail}};
  }
  if (backend == "local") {
    const std::string lib = OrtLibPath(cfg);
    const bool have_lib = ExistsNotDir(lib);
    const std::string name = cfg.EmbedModel.empty() ? std::string(kDefaultEmbedModel) + "（默认）" : cfg.EmbedModel;
    // A missing library fails its row, but a missing model does not, since it is downloaded on
    // first use.
    return {
        {"推理库（onnxruntime）", have_lib, have_lib ? lib : "未找到（--fix 自动下载）"},
        {"语义搜索模型", true,
         name + (EmbedModelInstalled(cfg, catalog) ? "（已就绪）" : "（首次使用自动下载，可在面板预下载）")},
    };
  }
  return {{"语义搜索", false, Sprintf("未知后端 %q", backend)}};
}

bool EmbedModelInstalled(const config::Config& cfg, const EmbedCatalog& catalog) {
  return catalog.validate(ModelDir(cfg, catalog)).has_value();
}

// Stops at the first problem, in the order library, model id, model directory. Success for "http"
// says nothing about the service, which is not contacted here.
Result<void> EmbedReady(const config::Config& cfg, const EmbedCatalog& catalog) {
  const std::string& backend = cfg.EmbedBackend;
  if (backend.empty() || backend == "off" || backend == "http") return {};
  if (backend != "local") return Fail(Errorf("语义搜索: 未知后端 %q（可选 off/local/http）", backend));
  const std::string lib = OrtLibPath(cfg);
  if (!ExistsNotDir(lib)) {
    return Fail(Errorf("缺少 AI 推理库 onnxruntime（%s）：下载模型时自动安装，或运行 tavik doctor --fix", lib));
  }
  const std::string id = ModelID(cfg);
  // Asked before the directory is validated, so a mistyped id is reported as unknown and not as a
  // model that is not ready.
  if (!catalog.known(id)) return Fail(Errorf("未知的语义搜索模型 %q", id));
  const std::string dir = ModelDir(cfg, catalog);
  if (auto r = catalog.validate(dir); !r) return Fail(Errorf("模型尚未就绪（%s）: %w", dir, r.error()));
  return {};
}

namespace internal {

std::pair<bool, std::string> probeHTTP(std::string_view base_url, std::string_view api_key, Duration timeout) {
  std::string base(base_url);
  while (base.ends_with("/")) base.pop_back();
  // A base made only of slashes is trimmed to nothing and also counts as not configured.
  if (base.empty()) return {false, "未配置 TAVIK_EMBED_BASE_URL"};
  std::string url = base + "/models";
  Result<http::URLParts> origin = http::ParseURLParts(url);
  if (!origin) return {false, origin.error().message()};
  // A line break in the key would end the header line early, so such a key is refused before any
  // request is sent.
  if (api_key.find_first_of("\r\n") != std::string_view::npos) {
    return {false, "net/http: invalid header field value for \"Authorization\""};
  }
  // With max_redirects at 0 the client leaves redirects to the loop below. One client serves all
  // probes and is never destroyed.
  static const http::Client* const client = new http::Client({.max_redirects = 0});
  // The whole probe, every hop included, within the one time limit.
  const Context ctx = Context().WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(timeout));
  for (int redirects = 0;; ++redirects) {
    http::RelayRequest req{.method = "GET", .url = url};
    // The key is for the configured service only: a redirect to another
    // origin would hand it to whoever that is (or send it in clear).
    if (!api_key.empty() && SameOrigin(*origin, http::ParseURLParts(url))) {
      req.headers.Set("Authorization", "Bearer " + std::string(api_key));
    }
    // The status is the answer: the transfer stops at the reply's head, so
    // a service that answers at once and sends its model list slowly is
    // reachable all the same.
    struct Head {
      int status;
      http::Headers headers;
    };
    // Fresh for each hop, so a hop without a reply cannot be mistaken for the one before.
    std::optional<Head> head;
    auto at_head = [&head](int status, const http::Headers& headers) -> Result<void> {
      head = Head{status, headers};
      // Failing on purpose is what ends the transfer. `sent` therefore holds an error even after a
      // good reply, and the code below tests `head` first.
      return Fail("probe: reply head read");
    };
    Result<void> sent = client->Relay(req, {.on_head = at_head, .on_body = {}}, ctx);
    if (!head) return {false, "无法连接: " + (sent ? std::string("no reply") : sent.error().message())};
    std::string_view location = head->headers.Get("Location");
    // A redirect status without a Location is final too and is reported as its HTTP code.
    if (!IsRedirect(head->status) || location.empty()) {
      if (head->status == 200) return {true, base};
      return {false, Sprintf("HTTP %d（服务可达但模型列表接口异常，部分服务可忽略）", head->status)};
    }
    // Resolved against the current hop's address, not the configured one, so relative redirects
    // work after a change of host.
    std::optional<std::string> next = Resolve(url, location);
    if (!next) {
      return {false, "无法连接: " + Sprintf("Get %s: failed to parse Location header %q", Quote(url), location)};
    }
    if (redirects + 1 >= kMaxRedirects) {
      return {false, "无法连接: " + Sprintf("Get %s: stopped after 10 redirects", Quote(*next))};
    }
    url = *next;
  }
}

}  // namespace internal
}  // namespace tavik::doctor
