/*
 * Reads JSON-RPC bodies and writes replies. ParseMessage builds a tree, classifies the message and
 * reports what is wrong with it; ParseToolCall reads only the common tools/call shape in one pass
 * and gives nothing for the rest, so a caller can fall back to ParseMessage. Both keep a numeric
 * id as its source text, which WriteId copies into the reply unchanged, while numbers in params
 * become plain values through NormalizeNumbers. IdKey serves for comparing ids, where different
 * spellings of one number must match.
 */
#include "platform/mcp/jsonrpc.h"

#include <charconv>
#include <cmath>

#include "platform/json/parse.h"
#include "platform/json/writer.h"

namespace tavik::mcp {

namespace {

// Numbers were read as text so that ids stay exact; everything else is
// turned into plain numbers here. False for a number beyond double range.
bool NormalizeNumbers(json::Value& v) {
  if (const json::RawNumber* raw = v.if_raw_number()) {
    const char* b = raw->text.data();
    const char* e = b + raw->text.size();
    int64_t i = 0;
    // The end test matters: for "1.5" the integer parse succeeds but stops at the dot, and the
    // text must go on to the double case.
    if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
      v = json::Value(i);
      return true;
    }
    // Reached by integers above the int64 range, such as 9223372036854775808, which a double could
    // not hold exactly in general.
    uint64_t u = 0;
    if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
      v = json::Value(u);
      return true;
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) return false;
    v = json::Value(d);
    return true;
  }
  if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) {
      if (!NormalizeNumbers(e)) return false;
    }
  } else if (json::Object* o = v.if_object()) {
    for (json::Member& m : *o) {
      if (!NormalizeNumbers(m.value)) return false;
    }
  }
  return true;
}

RpcError Invalid(std::string message) { return RpcError{kInvalidRequest, std::move(message)}; }

// A number goes out as the text it came in with, so an id sent as 1.0 is not answered as 1.
void WriteId(json::Writer& w, const json::Value& id) {
  if (const json::RawNumber* raw = id.if_raw_number()) {
    w.Raw(raw->text);
  } else {
    w.Write(id);
  }
}

}  // namespace

RpcResult<Message> ParseMessage(std::string_view body) {
  json::ParseOptions opts;
  opts.keep_number_text = true;
  Result<json::Value> parsed = json::Parse(body, opts);
  if (!parsed) return std::unexpected(RpcError{kParseError, "Parse error: " + parsed.error().message()});
  json::Object* obj = parsed->if_object();
  // Tested before the null check below, which an array would also meet, so that a batch gets its
  // own message.
  if (parsed->is_array()) return std::unexpected(Invalid("Invalid Request: batches are not supported"));
  if (obj == nullptr) return std::unexpected(Invalid("Invalid Request: not a JSON-RPC message"));
  const json::Value* version = obj->Find("jsonrpc");
  if (version == nullptr || version->AsString() != "2.0" || !version->is_string()) {
    return std::unexpected(Invalid("Invalid Request: \"jsonrpc\" must be \"2.0\""));
  }
  Message m;
  json::Value* id = obj->Find("id");
  // An "id" that is present but null is refused here, not taken for a notification.
  if (id != nullptr && !id->is_string() && !id->if_raw_number()) {
    return std::unexpected(Invalid("Invalid Request: \"id\" must be a string or a number"));
  }
  // Only the value is moved out. The pointer stays non-null, and the tests of `id` below still
  // tell whether the member was present.
  if (id != nullptr) m.id = std::move(*id);
  if (const json::Value* method = obj->Find("method")) {
    if (!method->is_string() || method->AsString().empty()) {
      return std::unexpected(Invalid("Invalid Request: \"method\" must be a non-empty string"));
    }
    m.method = std::string(method->AsString());
    m.kind = id != nullptr ? Message::Kind::kRequest : Message::Kind::kNotification;
    if (json::Value* params = obj->Find("params")) {
      if (!params->is_object() && !params->is_null()) {
        return std::unexpected(Invalid("Invalid Request: \"params\" must be an object"));
      }
      if (!NormalizeNumbers(*params)) {
        return std::unexpected(RpcError{kParseError, "Parse error: number out of range"});
      }
      m.params = std::move(*params);
    }
    return m;
  }
  // Looked at only when there is no "method". Just the kind and id are filled in; the result or
  // error itself is not kept.
  if (id != nullptr && (obj->Contains("result") || obj->Contains("error"))) {
    m.kind = Message::Kind::kResponse;
    return m;
  }
  return std::unexpected(Invalid("Invalid Request: neither a request, a notification nor a response"));
}

bool ReadToolCallParams(json::PullReader& r, ToolCallParams& out) {
  if (!r.BeginObject()) return false;
  bool named = false;
  bool argued = false;
  std::string_view key;
  while (r.NextMember(key)) {
    if (key == "name") {
      std::string_view name;
      if (named || !r.String(name)) return false;
      out.name = std::string(name);
      named = true;
    } else if (key == "arguments") {
      // Peek turns away an "arguments" that is not an object, null included. The view stored
      // refers to the text being read, which must outlive `out`.
      if (argued || r.Peek() != json::PullReader::Kind::kObject || !r.Skip(&out.arguments)) return false;
      argued = true;
    } else if (!r.Skip()) {
      return false;
    }
  }
  // The loop can also end because the reader failed, so leaving it does not prove that the object
  // was complete.
  return named && !r.failed();
}

// The arguments in the result point into `body`, so the caller must keep that text alive while
// using them.
std::optional<ToolCallMessage> ParseToolCall(std::string_view body) {
  json::PullReader r(body);
  if (!r.BeginObject()) return std::nullopt;
  ToolCallMessage m;
  bool version = false, id = false, method = false, params = false;
  std::string_view key;
  std::string_view s;
  while (r.NextMember(key)) {
    if (key == "jsonrpc") {
      if (version || !r.String(s) || s != "2.0") return std::nullopt;
      version = true;
    } else if (key == "id") {
      if (id) return std::nullopt;
      id = true;
      if (r.Peek() == json::PullReader::Kind::kString) {
        if (!r.String(s)) return std::nullopt;
        m.id = json::Value(s);
      } else {
        // Kept as its text, as ParseMessage keeps it.
        if (!r.Number(s)) return std::nullopt;
        m.id = json::Value(json::RawNumber{std::string(s)});
      }
    } else if (key == "method") {
      if (method || !r.String(s) || s != "tools/call") return std::nullopt;
      method = true;
    } else if (key == "params") {
      if (params || !ReadToolCallParams(r, m.params)) return std::nullopt;
      params = true;
    } else if (!r.Skip()) {
      return std::nullopt;
    }
  }
  // Members may come in any order, so completeness can be judged only here. AtEnd refuses text
  // that follows the object.
  if (!version || !id || !method || !params || !r.AtEnd()) return std::nullopt;
  return m;
}

RpcResult<json::Value> ParseParams(std::string_view text) {
  json::ParseOptions opts;
  opts.keep_number_text = true;
  Result<json::Value> parsed = json::Parse(text, opts);
  if (!parsed) return std::unexpected(RpcError{kParseError, "Parse error: " + parsed.error().message()});
  if (!NormalizeNumbers(*parsed)) return std::unexpected(RpcError{kParseError, "Parse error: number out of range"});
  return std::move(*parsed);
}

// The prefix keeps the string "1" (key "s1") apart from the number 1 (key "n1").
std::string IdKey(const json::Value& id) {
  if (const std::string* s = id.if_string()) return "s" + *s;
  json::Value n = id.Normalized();
  if (const int64_t* i = n.if_int()) return "n" + std::to_string(*i);
  if (const uint64_t* u = n.if_uint()) return "n" + std::to_string(*u);
  // The bound of 9.2e18 lies just under the int64 limit, so the cast cannot overflow. By this rule
  // 1.0 gives "n1", while 1.5 keeps its fraction.
  if (const double* d = n.if_double()) {
    // An integral double is the same id as the integer.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return "n" + std::to_string(static_cast<int64_t>(*d));
    return "n" + json::FormatDouble(*d);
  }
  return "x";
}

std::string EncodeResult(const json::Value& id, std::string_view result_json) {
  std::string out;
  EncodeResultInto(out, id, result_json);
  return out;
}

void EncodeResultInto(std::string& out, const json::Value& id, std::string_view result_json) {
  // `result_json` must not point into `out`, whose contents end here.
  out.clear();
  // The fixed members take 33 bytes without spaces, which leaves 7 for the id; a longer id just
  // makes the string grow.
  out.reserve(result_json.size() + 40);
  json::Writer w(out);
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id");
  WriteId(w, id);
  // The result is inserted unchecked, so text that is not exactly one JSON value would spoil the
  // whole reply.
  w.Key("result").Raw(result_json).EndObject();
}

std::string EncodeError(const json::Value& id, const RpcError& error) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id");
  WriteId(w, id);
  w.Key("error").BeginObject().Key("code").Int(error.code).Key("message").String(error.message);
  w.EndObject().EndObject();
  return out;
}

}  // namespace tavik::mcp
