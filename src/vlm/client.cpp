/*
 * Sends one user message, with optional images, to a chat-completions service and returns the
 * trimmed text of the first choice. DescribeGrid builds a prompt around one image and hands it to
 * Chat, which turns the images into data URLs, writes the JSON body, posts it through the shared
 * HTTP client and decodes the reply into the chat structs. New normalises the settings; Client
 * keeps them in a shared immutable block, and a null block marks the absent client.
 */
#include "vlm/client.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/client.h"
#include "platform/http/limited_body.h"
#include "platform/json/record.h"
#include "platform/json/writer.h"

namespace tavik::vlm {
namespace {

// The three chat structs mirror the nesting of the reply, choices[].message.content, and their
// member names are the JSON keys. Renaming a member would break decoding.
struct chatMessage {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(chatMessage, (), (content))

struct chatChoice {
  chatMessage message;
};
BOOST_DESCRIBE_STRUCT(chatChoice, (), (message))

struct chatReply {
  std::vector<chatChoice> choices;
};
BOOST_DESCRIBE_STRUCT(chatReply, (), (choices))

// Shared by every client of the process; never destroyed, so that calls
// still running while the process ends find it.
const http::Client& SharedClient() {
  // The initialisation of a function-local static runs once, even when several threads make the
  // first call together.
  static const http::Client* const client = new http::Client(http::ClientOptions{});
  return *client;
}

std::string Base64(std::string_view data) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator and is
  // not part of the count it returns.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // Whole input at once: no line breaks, padded.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// An empty result means an unsupported extension. The views point at string literals, so they
// outlive the local lower-case copy.
std::string_view MediaType(std::string_view ext) {
  const std::string lower = strings::AsciiLower(ext);
  if (lower == ".jpg" || lower == ".jpeg") return "image/jpeg";
  if (lower == ".png") return "image/png";
  if (lower == ".webp") return "image/webp";
  return {};
}

// Without images the content is a plain string; with images it becomes an array holding a text
// part first and then one image_url part per image, in the given order.
Result<std::string> RequestBody(const std::string& model, std::string_view prompt,
                                std::span<const std::string> data_urls) {
  std::string body;
  json::Writer w(body);
  w.BeginObject().Key("model").String(model).Key("messages").BeginArray();
  w.BeginObject().Key("role").String("user").Key("content");
  if (data_urls.empty()) {
    w.String(prompt);
  } else {
    w.BeginArray().BeginObject().Key("type").String("text");
    if (!prompt.empty()) w.Key("text").String(prompt);
    w.EndObject();
    for (const std::string& url : data_urls) {
      w.BeginObject().Key("type").String("image_url");
      w.Key("image_url").BeginObject().Key("url").String(url).EndObject();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject().EndArray().EndObject();
  // The writer keeps its error until asked, so the chain above needs a single check, made before
  // the body is handed out.
  if (w.error()) return Fail(*w.error());
  return body;
}

// "<prefix><cause>", wrapping the cause and ErrNoReply.
Error NoReply(std::string_view prefix, const Error& cause) {
  // Both errors are wrapped, so a caller can test for ErrNoReply and still find the underlying
  // cause.
  return Error(std::string(prefix) + cause.message(), {cause, ErrNoReply});
}

}  // namespace

// The block is created whatever the strings hold, so a client built this way counts as enabled
// even with blank settings.
Client::Client(std::string base_url, std::string api_key, std::string model, std::string prompt,
               Duration timeout)
    : s_(std::make_shared<const Settings>(Settings{std::move(base_url), std::move(api_key),
                                                   std::move(model), std::move(prompt), timeout})) {}

namespace {
// The getters return references, so the absent client needs an empty string that outlives the
// call; a temporary would dangle.
const std::string kNone;
}

const std::string& Client::BaseURL() const { return s_ ? s_->base_url : kNone; }
const std::string& Client::APIKey() const { return s_ ? s_->api_key : kNone; }
const std::string& Client::Model() const { return s_ ? s_->model : kNone; }
const std::string& Client::Prompt() const { return s_ ? s_->prompt : kNone; }
Duration Client::Timeout() const { return s_ ? s_->timeout : Duration::zero(); }

Client Client::WithTimeout(Duration timeout) const {
  if (!s_) return Client();
  // The block is shared with other copies of this client and is const, so the change is made on a
  // copy and they keep their timeout.
  Settings s = *s_;
  s.timeout = timeout;
  return Client(std::make_shared<const Settings>(std::move(s)));
}

Result<std::string> Client::DescribeGrid(const std::string& grid_path, double start_sec,
                                         double end_sec, const Context& ctx) const {
  if (!s_) return Fail("vlm: 未配置");
  const std::string_view prompt = s_->prompt.empty() ? kGridPrompt : std::string_view(s_->prompt);
  // %.0f rounds to whole seconds: a range of 0 to 39.6 is announced as 0 to 40.
  const std::string text =
      Sprintf("（该网格覆盖视频的 %.0f 秒至 %.0f 秒）\n%s", start_sec, end_sec, prompt);
  const std::string images[] = {grid_path};
  return Chat(text, images, ctx);
}

Result<std::string> Client::Chat(std::string_view prompt, std::span<const std::string> image_paths,
                                 const Context& ctx) const {
  if (!s_) return Fail("vlm: 未配置");
  std::vector<std::string> data_urls;
  data_urls.reserve(image_paths.size());
  // All images are read and encoded before anything is sent, and the first one that fails ends the
  // call.
  for (const std::string& p : image_paths) {
    Result<std::string> url = internal::imageDataURL(p);
    if (!url) return Fail(url.error());
    data_urls.push_back(std::move(*url));
  }
  Result<std::string> body = RequestBody(s_->model, prompt, data_urls);
  if (!body) return Fail(body.error());

  http::ClientRequest req;
  req.method = "POST";
  req.url = s_->base_url + "/chat/completions";
  // A malformed address is reported here, before any connection is tried, and the message shows it
  // as RedactURL returns it.
  if (auto parsed = boost::urls::parse_absolute_uri(req.url); !parsed) {
    return Fail(Sprintf("parse %s: %s", Quote(http::RedactURL(req.url)), parsed.error().message()));
  }
  req.body = std::move(*body);
  req.headers.Set("Content-Type", "application/json");
  // Without a key the header is left out altogether, rather than sent with an empty token.
  if (!s_->api_key.empty()) req.headers.Set("Authorization", "Bearer " + s_->api_key);

  const Duration timeout = s_->timeout > Duration::zero() ? s_->timeout : kDefaultTimeout;
  Result<http::LimitedResponse> reply =
      http::DoLimited(SharedClient(), req, kMaxReply, ctx.WithTimeout(timeout));
  // This check comes first because the lines below dereference reply. The two failures here carry
  // ErrNoReply; the later ones mean that the service did answer.
  if (!reply) return Fail(NoReply("vlm: 请求失败: ", reply.error()));
  if (reply->read_error) return Fail(NoReply("vlm: 读取响应: ", *reply->read_error));
  // A body cut at the limit came with a success status; it fails to parse.
  if (!reply->truncated && reply->status != 200) {
    return Fail(Errorf("vlm: HTTP %d: %.500s", reply->status, reply->body));
  }
  Result<chatReply> parsed = json::Unmarshal<chatReply>(reply->body, {.allow_invalid_utf8 = true});
  if (!parsed) return Fail(Errorf("vlm: 解析响应: %w", parsed.error()));
  // Guards the access to choices[0] below.
  if (parsed->choices.empty()) {
    return Fail(Errorf("vlm: 响应格式异常（缺少内容字段）: %.200s", reply->body));
  }
  std::string_view answer = strings::TrimSpace(parsed->choices[0].message.content);
  // Content of nothing but white space is a failure too, so a successful result is never empty.
  // The answer is a view into parsed and has to be copied on return.
  if (answer.empty()) return Fail("vlm: 响应内容为空");
  return std::string(answer);
}

Client New(std::string_view base_url, std::string api_key, std::string model,
           std::string_view custom_prompt) {
  // The key is not required, so a service without authentication can be configured.
  if (strings::TrimSpace(base_url).empty() || strings::TrimSpace(model).empty()) return Client();
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  // With the slashes gone, a base ending in "/v1//" becomes "/v1", and Chat can append
  // "/chat/completions" without doubling one. The timeout stays zero, which Chat turns into
  // kDefaultTimeout, and a blank prompt becomes empty, which makes DescribeGrid use kGridPrompt.
  return Client(std::string(base_url), std::move(api_key), std::move(model),
                std::string(strings::TrimSpace(custom_prompt)));
}

namespace internal {

Result<std::string> imageDataURL(const std::string& path) {
  Result<std::string> data = ReadFile(path);
  if (!data) return Fail(Errorf("vlm: 读取网格图 %s: %w", path, data.error()));
  // The type comes from the file name alone, not from the bytes: "grid.JPG" is labelled image/jpeg
  // whatever it contains.
  const std::string_view type = MediaType(path::Ext(path));
  if (type.empty()) return Fail(Errorf("vlm: 不支持的图片类型: %s", path));
  return "data:" + std::string(type) + ";base64," + Base64(*data);
}

}  // namespace internal
}  // namespace tavik::vlm
