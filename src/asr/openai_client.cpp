#include "asr/openai_client.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>

#include "asr/pcm_wav.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/settings.h"
#include "platform/http/client.h"
#include "platform/json/record.h"

namespace tavik::asr {
namespace {

// The reply's JSON; keys not listed are ignored.
struct whisperSegment {
  double start = 0;
  double end = 0;
  std::string text;
};
BOOST_DESCRIBE_STRUCT(whisperSegment, (), (start, end, text))

struct whisperResponse {
  std::string text;
  std::string language;  // read, not used
  std::vector<whisperSegment> segments;
};
BOOST_DESCRIBE_STRUCT(whisperResponse, (), (text, language, segments))

// `url` without the user-info of its authority ("http://u:p@h/x" gives
// "http://h/x"). Textual, so it also works on addresses that do not parse.
std::string WithoutUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const size_t authority = scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view auth =
      url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                    : authority_end - authority);
  const size_t at = auth.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out += url.substr(authority + at + 1);
  return out;
}

// The client's failure with every mention of `url` in its message replaced
// by the form without user-info (the client itself shows it with the
// password masked, the user name still there). The causes stay, so
// cancellation and deadline remain recognisable; they never name the
// address themselves.
Error Redacted(const Error& err, const std::string& url) {
  const std::string safe = WithoutUserInfo(url);
  if (safe == url) return err;
  std::string msg = err.message();
  for (const std::string& shown : {url, http::RedactURL(url)}) {
    msg = strings::ReplaceAll(msg, Quote(shown), Quote(safe));
    msg = strings::ReplaceAll(msg, shown, safe);
  }
  return Error(std::move(msg), err.causes());
}

// The request's address must parse as an absolute URI before anything is
// sent, as building the request would require.
Result<void> CheckRequestURL(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (parsed) return {};
  return Fail(Sprintf("parse %s: %s", Quote(WithoutUserInfo(url)), parsed.error().message()));
}

// A header value may not carry a line break or NUL: it would end the
// header and start another.
bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The whole file: "asr: 读取音频: %w" when it cannot be opened, the read
// failure unchanged.
Result<std::string> ReadAudio(const std::string& wav_path) {
  Result<internal::InputFile> f = internal::InputFile::Open(wav_path);
  if (!f) return Fail(Errorf("asr: 读取音频: %w", f.error()));
  std::string data;
  std::array<char, 64 * 1024> buf;
  while (true) {
    Result<size_t> n = f->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return data;
    data.append(buf.data(), *n);
  }
}

Result<whisperResponse> DecodeReply(std::string_view body) {
  // Services are not ours to reject for a bad byte in a transcript.
  Result<json::Value> v = json::Parse(body, {.allow_invalid_utf8 = true});
  if (!v) return Fail(v.error());
  whisperResponse out;
  if (Result<void> r = json::Decode(*v, out); !r) return Fail(r.error());
  return out;
}

http::ClientOptions ClientOptionsForService() {
  http::ClientOptions o;
  o.timeout = kTranscriptionTimeout;
  o.max_body_bytes = kMaxTranscriptionReply;
  return o;
}

}  // namespace

OpenAI::OpenAI(std::string base_url, std::string api_key, std::string model)
    : baseURL_(std::move(base_url)),
      apiKey_(std::move(api_key)),
      model_(std::move(model)),
      hc_(std::make_unique<http::Client>(ClientOptionsForService())) {}

OpenAI::~OpenAI() = default;

std::string OpenAI::Name() const { return "openai:" + model_; }

Result<std::vector<Segment>> OpenAI::Transcribe(const std::string& wav_path) const {
  return TranscribeContext(wav_path, Context::Background());
}

Result<std::vector<Segment>> OpenAI::TranscribeContext(const std::string& wav_path,
                                                       const Context& ctx) const {
  Result<std::string> audio = ReadAudio(wav_path);
  if (!audio) return Fail(audio.error());

  http::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/audio/transcriptions";
  if (Result<void> r = CheckRequestURL(req.url); !r) return Fail(r.error());
  req.form = {
      {.name = "model", .value = model_},
      {.name = "response_format", .value = "verbose_json"},
      {.name = "file",
       .value = std::move(*audio),
       .filename = path::Base(wav_path),
       .content_type = "application/octet-stream"},
  };
  if (!apiKey_.empty()) {
    if (!ValidHeaderValue(apiKey_)) {
      return Fail(Errorf("asr: 请求失败: %w",
                         Error(Sprintf("Post %s: invalid header field value for \"Authorization\"",
                                       Quote(WithoutUserInfo(req.url))))));
    }
    req.headers.Set("Authorization", "Bearer " + apiKey_);
  }

  Result<http::ClientResponse> resp = hc_->Do(req, ctx);
  if (!resp) return Fail(Errorf("asr: 请求失败: %w", Redacted(resp.error(), req.url)));

  // Decoded before the status is looked at: a body that is not the reply
  // (an HTML error page from a proxy) fails as such whatever the status.
  Result<whisperResponse> reply = DecodeReply(resp->body);
  if (!reply) return Fail(Errorf("asr: 解析响应: %w", reply.error()));
  if (resp->status != 200) return Fail(Errorf("asr: HTTP %d: %.300s", resp->status, reply->text));

  std::vector<Segment> segments;
  for (const whisperSegment& s : reply->segments) {
    std::string_view text = strings::TrimSpace(s.text);
    if (text.empty()) continue;
    segments.push_back(Segment{.Start = s.start, .End = s.end, .Text = std::string(text)});
  }
  if (segments.empty()) {
    std::string_view whole = strings::TrimSpace(reply->text);
    if (!whole.empty()) segments.push_back(Segment{.Start = 0, .End = 0, .Text = std::string(whole)});
  }
  if (segments.empty()) return Fail("asr: 转写结果为空");
  return segments;
}

Result<std::unique_ptr<OpenAI>> NewOpenAI(const config::Config& cfg) {
  std::string_view base = cfg.ASRBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (strings::TrimSpace(base).empty() || cfg.ASRModel.empty()) {
    return Fail("asr: openai 后端需配置 TAVIK_ASR_BASE_URL 与 TAVIK_ASR_MODEL");
  }
  return std::make_unique<OpenAI>(std::string(base), cfg.ASRAPIKey, cfg.ASRModel);
}

}  // namespace tavik::asr
