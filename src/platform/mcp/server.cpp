/*
 * Answers MCP requests for a set of registered tools, turning each into result JSON or an
 * RpcError. A tool call comes in as a parsed tree or as text; both routes look the tool up by
 * name, run it and end in Finish, which encodes the outcome. The tool table is the shared mutable
 * state: AddTool locks mu_ exclusively, readers share it, and an entry is not changed once built.
 * A call copies a pointer to its entry and runs the handler with the lock released, so a slow tool
 * does not hold up listings or registrations.
 */
#include "platform/mcp/server.h"

#include <mutex>

#include "base/base64.h"
#include "platform/json/writer.h"

namespace tavik::mcp {

namespace {

RpcError InvalidParams(std::string message) { return RpcError{kInvalidParams, std::move(message)}; }

// Only a handler that fails outright becomes a JSON-RPC error; a result with is_error set is still
// a success at this level. Moving the result picks the encoder that may reuse its buffer.
RpcResult<std::string> Finish(Result<CallToolResult> result) {
  if (!result) return std::unexpected(RpcError{kInternalError, result.error().message()});
  return EncodeCallToolResult(std::move(*result));
}

}  // namespace

bool SupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kProtocolVersions) {
    if (v == version) return true;
  }
  return false;
}

CallToolResult ToolError(std::string message) {
  CallToolResult r;
  r.content.push_back(TextContent{std::move(message)});
  r.is_error = true;
  return r;
}

// Writes the content list, led by structured_text as a text item when text_is_structured is set,
// then structuredContent, then isError only when it is true.
std::string EncodeCallToolResult(const CallToolResult& result) {
  std::string out;
  // A guess that leaves a quarter for escapes: 1000 bytes of text count as 1282. It only saves
  // regrowth, so a low guess costs time and not correctness.
  auto quoted_size = [](size_t n) { return n + n / 4 + 32; };
  size_t expected = result.structured_text.size() + 64;
  if (result.text_is_structured) expected += quoted_size(result.structured_text.size());
  for (const Content& c : result.content) {
    if (const auto* text = std::get_if<TextContent>(&c)) expected += quoted_size(text->text.size());
  }
  out.reserve(expected);
  json::Writer w(out);
  w.BeginObject().Key("content").BeginArray();
  if (result.text_is_structured && result.structured_text_written) {
    w.BeginObject().Key("type").String("text").Key("text").WrittenString(result.structured_text).EndObject();
  } else if (result.text_is_structured) {
    w.BeginObject().Key("type").String("text").Key("text").String(result.structured_text).EndObject();
  }
  for (const Content& c : result.content) {
    // A new kind of content needs its own branch here, as one that matches neither writes nothing.
    if (const auto* text = std::get_if<TextContent>(&c)) {
      w.BeginObject().Key("type").String("text").Key("text").String(text->text).EndObject();
    } else if (const auto* image = std::get_if<ImageContent>(&c)) {
      w.BeginObject().Key("type").String("image");
      w.Key("data").String(base64::Std.Encode(image->data));
      w.Key("mimeType").String(image->mime_type).EndObject();
    }
  }
  w.EndArray();
  // A large listing is megabytes of JSON: its text goes out as written.
  if (!result.structured_text.empty()) {
    // Raw inserts the text as it stands, so it must be one complete JSON value or the whole reply
    // is broken. When both forms are set, this text wins over structured_content.
    w.Key("structuredContent").Raw(result.structured_text);
  } else if (result.structured_content) {
    w.Key("structuredContent").Write(*result.structured_content);
  }
  if (result.is_error) w.Key("isError").Bool(true);
  w.EndObject();
  return out;
}

// The fixed pieces used here have room for one text item and no isError, which is why a result
// with its own content or an error goes to the general form.
std::string EncodeCallToolResult(CallToolResult&& result) {
  // The usual reply of a typed tool: its structured text as the one text
  // item and as the structured content, built around that text in its own
  // buffer. The same bytes as the general form.
  if (result.text_is_structured && result.structured_text_written && result.content.empty() &&
      !result.structured_text.empty() && !result.is_error) {
    std::string out = std::move(result.structured_text);
    // For {"a":1} the buffer ends as
    // {"content":[{"type":"text","text":"{\"a\":1}"}],"structuredContent":{"a":1}}.
    json::EmbedWrittenTwice(out, R"({"content":[{"type":"text","text":)", R"(}],"structuredContent":)", "}");
    return out;
  }
  return EncodeCallToolResult(static_cast<const CallToolResult&>(result));
}

Server::Server(Implementation impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

void Server::AddTool(Tool tool, ToolHandler handler, DirectToolHandler direct) {
  // ListTools writes inputSchema for each tool without a null check, so the default has to be
  // filled in here.
  if (tool.input_schema.is_null()) tool.input_schema = json::Object{{"type", "object"}};
  auto entry = std::make_shared<const Entry>(Entry{std::move(tool), std::move(handler), std::move(direct)});
  std::unique_lock lock(mu_);
  for (auto& e : tools_) {
    if (e->tool.name == entry->tool.name) {
      // Taking over the slot keeps the tool's place in the listing. A running call holds its own
      // pointer to the old entry, which lives until that call lets go. The return is needed, as
      // entry is null after the move.
      e = std::move(entry);
      return;
    }
  }
  tools_.push_back(std::move(entry));
}

std::vector<Tool> Server::Tools() const {
  std::shared_lock lock(mu_);
  std::vector<Tool> out;
  out.reserve(tools_.size());
  for (const auto& e : tools_) out.push_back(e->tool);
  return out;
}

RpcResult<InitializeReply> Server::Initialize(const json::Value& params) const {
  const json::Value* requested = params.Find("protocolVersion");
  if (requested == nullptr || !requested->is_string()) {
    return std::unexpected(InvalidParams("Invalid params: \"protocolVersion\" must be a string"));
  }
  InitializeReply reply;
  // An unsupported version is no error: a client asking for 2024-11-05 is offered the first
  // element of kProtocolVersions, so the order of that array matters.
  reply.protocol_version = SupportedProtocolVersion(requested->AsString())
                               ? std::string(requested->AsString())
                               : std::string(kProtocolVersions.front());
  json::Writer w(reply.result_json);
  w.BeginObject().Key("protocolVersion").String(reply.protocol_version);
  w.Key("capabilities").BeginObject().Key("tools").BeginObject().EndObject().EndObject();
  w.Key("serverInfo").BeginObject().Key("name").String(impl_.name).Key("version").String(impl_.version);
  w.EndObject().EndObject();
  return reply;
}

RpcResult<std::string> Server::Call(const Context& ctx, std::string_view method, json::Value params,
                                    std::string_view session_id) const {
  if (method == "tools/call") return CallTool(ctx, std::move(params), session_id);
  if (method == "tools/list") return ListTools();
  if (method == "ping") return std::string("{}");
  if (method == "initialize") {
    return std::unexpected(RpcError{kInvalidRequest, "Invalid Request: the session is initialized already"});
  }
  return std::unexpected(RpcError{kMethodNotFound, "Method not found: " + std::string(method)});
}

RpcResult<std::string> Server::ListTools() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("tools").BeginArray();
  {
    std::shared_lock lock(mu_);
    for (const auto& e : tools_) {
      w.BeginObject().Key("name").String(e->tool.name);
      w.Key("description").String(e->tool.description);
      w.Key("inputSchema").Write(e->tool.input_schema);
      if (!e->tool.output_schema.is_null()) w.Key("outputSchema").Write(e->tool.output_schema);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  if (w.error()) return std::unexpected(RpcError{kInternalError, w.error()->message()});
  return out;
}

RpcResult<std::string> Server::CallTool(const Context& ctx, json::Value params,
                                        std::string_view session_id) const {
  const json::Value* name = params.Find("name");
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(InvalidParams("Invalid params: \"name\" must be a string"));
  }
  CallToolRequest req;
  req.session_id = std::string(session_id);
  req.name = std::string(name->AsString());
  if (json::Value* args = params.Find("arguments")) {
    // Null passes this check along with objects, while a list or a string is refused.
    if (!args->is_object() && !args->is_null()) {
      return std::unexpected(InvalidParams("Invalid params: \"arguments\" must be an object"));
    }
    req.arguments = std::move(*args);
  }
  std::shared_ptr<const Entry> entry = Find(req.name);
  if (!entry) return std::unexpected(InvalidParams("Unknown tool: " + req.name));
  return Finish(entry->handler(ctx, req));
}

std::shared_ptr<const Server::Entry> Server::Find(std::string_view name) const {
  std::shared_lock lock(mu_);
  for (const auto& e : tools_) {
    if (e->tool.name == name) return e;
  }
  return nullptr;
}

RpcResult<std::string> Server::CallToolText(const Context& ctx, std::string_view params,
                                            std::string_view session_id) const {
  // The usual params, {"name": ..., "arguments": {...}}, are read here and
  // the arguments go to the tool as text; anything else is answered from
  // the tree, which has the words for what is wrong.
  auto from_tree = [&]() -> RpcResult<std::string> {
    // Starts over from the full text, so whatever the reader below filled in before giving up is
    // not used.
    RpcResult<json::Value> tree = ParseParams(params);
    if (!tree) return std::unexpected(tree.error());
    return CallTool(ctx, std::move(*tree), session_id);
  };
  json::PullReader r(params);
  ToolCallParams usual;
  if (!ReadToolCallParams(r, usual) || !r.AtEnd()) return from_tree();
  return CallTool(ctx, usual, session_id);
}

RpcResult<std::string> Server::CallTool(const Context& ctx, const ToolCallParams& params,
                                        std::string_view session_id) const {
  std::shared_ptr<const Entry> entry = Find(params.name);
  if (!entry) return std::unexpected(InvalidParams("Unknown tool: " + params.name));
  CallToolRequest req;
  req.name = params.name;
  req.session_id = std::string(session_id);
  // The direct handler gets {} when the arguments are absent, so it has text to read. The later
  // check looks at the original and leaves req.arguments untouched in that case.
  const std::string_view arguments = params.arguments.empty() ? "{}" : params.arguments;
  if (entry->direct) {
    // No value means the direct handler passes and the ordinary handler runs instead. A value is
    // final even when it holds an error, which Finish reports. A direct handler must therefore
    // pass before it does anything with effects, or the call could do it twice.
    if (std::optional<Result<CallToolResult>> result = entry->direct(ctx, req, arguments)) {
      return Finish(std::move(*result));
    }
  }
  // The tree is built only now, so a call answered directly does not pay for it.
  if (!params.arguments.empty()) {
    RpcResult<json::Value> tree = ParseParams(params.arguments);
    if (!tree) return std::unexpected(tree.error());
    req.arguments = std::move(*tree);
  }
  return Finish(entry->handler(ctx, req));
}

}  // namespace tavik::mcp
