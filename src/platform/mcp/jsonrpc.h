// JSON-RPC 2.0 messages as MCP exchanges them over HTTP: one message per
// body (batches are refused), request ids echoed exactly as they were sent.
//
//   auto m = mcp::ParseMessage(body);
//   if (!m) return Reply(400, mcp::EncodeError(json::Value(), m.error()));
//   std::string reply = mcp::EncodeResult(m->id, R"({"tools":[]})");
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/pull.h"
#include "platform/json/value.h"

namespace tavik::mcp {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Implementation-defined codes of the HTTP transport's refusals.
inline constexpr int kTransportError = -32000;
inline constexpr int kSessionNotFound = -32001;

struct RpcError {
  int code = kInternalError;
  std::string message;
};

template <typename T>
using RpcResult = std::expected<T, RpcError>;

struct Message {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  // Requests and responses: a string or a number kept as its text.
  json::Value id;
  std::string method;
  // An object, or null when absent; numbers are plain ints and doubles.
  json::Value params;
};

// Parses one message. kParseError for text that is not JSON, kInvalidRequest
// for JSON that is not one JSON-RPC 2.0 message (a batch among them).
[[nodiscard]] RpcResult<Message> ParseMessage(std::string_view body);

// The usual params of a tools/call, read without a tree: a string "name",
// "arguments" an object or absent, any other members.
struct ToolCallParams {
  std::string name;
  // The arguments object's text, inside the text read; empty when absent.
  std::string_view arguments;
};

// Reads the params object that comes next in `r` when it is of the usual
// kind, no member given twice; false otherwise, wherever the reader is.
[[nodiscard]] bool ReadToolCallParams(json::PullReader& r, ToolCallParams& out);

// A tools/call request read without a tree.
struct ToolCallMessage {
  json::Value id;
  ToolCallParams params;
};

// The body when it is a well-formed tools/call request with the usual
// params; nothing otherwise, for ParseMessage to read and to answer
// (malformed messages, other methods, keys given twice).
[[nodiscard]] std::optional<ToolCallMessage> ParseToolCall(std::string_view body);

// One JSON value read as ParseMessage reads params: numbers plain ints and
// doubles; the same errors.
[[nodiscard]] RpcResult<json::Value> ParseParams(std::string_view text);

// A key that is equal for ids that JSON-RPC counts as the same (1 and 1.0).
std::string IdKey(const json::Value& id);

// `result_json` is one JSON value, copied as it is.
std::string EncodeResult(const json::Value& id, std::string_view result_json);
// The same into `out`, replacing what it held (its room is kept).
void EncodeResultInto(std::string& out, const json::Value& id, std::string_view result_json);
// `id` null gives "id": null, for messages that could not be read.
std::string EncodeError(const json::Value& id, const RpcError& error);

}  // namespace tavik::mcp
