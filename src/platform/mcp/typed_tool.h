// Typed tool registration: arguments decoded into a described record,
// checked against the input schema first; the result record encoded as the
// structured content, checked against the output schema.
//
//   struct AddArgs { int64_t a = 0; int64_t b = 0; };
//   BOOST_DESCRIBE_STRUCT(AddArgs, (), (a, b))
//   struct AddOut { int64_t sum = 0; };
//   BOOST_DESCRIBE_STRUCT(AddOut, (), (sum))
//
//   Result<void> ok = mcp::AddTool<AddArgs, AddOut>(server, {.name = "add", .description = "..."},
//       [](const Context&, const mcp::CallToolRequest&, const AddArgs& in,
//          mcp::CallToolResult&) -> Result<AddOut> { return AddOut{in.a + in.b}; });
//
// Around the handler, in order:
// 1. The arguments (absent counts as {}) are validated against the input
//    schema; a violation is a tool error "validating \"arguments\": " and
//    the validator's explanation, and the handler does not run.
// 2. They are decoded into a value-initialised In; a decoding failure is a
//    tool error with the decoder's message.
// 3. The handler runs. It may put content items into the result it is given.
// 4. An error it returns is a tool error: its message as the one text item,
//    no structured content, whatever the handler had put there.
// 5. Otherwise its record is encoded ("marshaling output: " on failure) and
//    validated against the output schema ("validating tool output: " on
//    failure); both failures fail the call as protocol errors. The JSON is
//    the structured content, and also the one text item when the handler
//    supplied no content.
//
// Arguments the server hands on as text are checked against the schema and
// decoded as they are read, with no tree between; those that fail either
// are answered from their tree as above, so the answers are the same.
//
// Schemas left null in the Tool are inferred with json::SchemaOf. With Out
// json::Value the tool has no output schema and no structured content.
// AddTool fails when a schema cannot be inferred or compiled.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "platform/json/direct_decode.h"
#include "platform/json/pull.h"
#include "platform/json/record.h"
#include "platform/json/schema_validator.h"
#include "platform/mcp/server.h"
#include "platform/mcp/tool.h"

namespace tavik::mcp {

template <typename In, typename Out>
using TypedToolHandler =
    std::function<Result<Out>(const Context&, const CallToolRequest&, const In&, CallToolResult&)>;

namespace internal {

// Step 5 for an encoded record (`validator` null: no output check).
// `checked`: a WriteCheck of `validator` vouched for the text as it was
// written, which then is neither parsed nor validated again.
[[nodiscard]] Result<CallToolResult> FinishStructured(Result<std::string> encoded, CallToolResult result,
                                                      const json::SchemaValidator* validator, bool checked = false);

template <typename T>
[[nodiscard]] Result<json::Value> SchemaFor(const json::Value& given) {
  if (!given.is_null()) return given;
  return json::SchemaOf<T>();
}

}  // namespace internal

template <typename In, typename Out>
[[nodiscard]] Result<void> AddTool(Server& server, Tool tool, TypedToolHandler<In, Out> handler) {
  constexpr bool kStructured = !std::is_same_v<Out, json::Value>;
  Result<json::Value> in_schema = internal::SchemaFor<In>(tool.input_schema);
  if (!in_schema) return Fail(Wrap(in_schema.error(), "tool {}: input schema", tool.name));
  Result<json::SchemaValidator> in_check = json::SchemaValidator::Compile(*in_schema);
  if (!in_check) return Fail(Wrap(in_check.error(), "tool {}: input schema", tool.name));
  tool.input_schema = std::move(*in_schema);

  std::shared_ptr<const json::SchemaValidator> out_check;
  // Room for the reply to the tool's last output, reserved for the next: a
  // listing of megabytes is then written, and its reply made in the same
  // buffer (EncodeCallToolResult), without growing and copying it.
  auto last_size = std::make_shared<std::atomic<size_t>>(0);
  if constexpr (kStructured) {
    Result<json::Value> out_schema = internal::SchemaFor<Out>(tool.output_schema);
    if (!out_schema) return Fail(Wrap(out_schema.error(), "tool {}: output schema", tool.name));
    Result<json::SchemaValidator> compiled = json::SchemaValidator::Compile(*out_schema);
    if (!compiled) return Fail(Wrap(compiled.error(), "tool {}: output schema", tool.name));
    out_check = std::make_shared<const json::SchemaValidator>(std::move(*compiled));
    tool.output_schema = std::move(*out_schema);
  }

  // Shared by both ways in, so that they run the one handler.
  auto run_tool = [out_check, last_size, handler = std::move(handler)](
                 const Context& ctx, const CallToolRequest& req, const In& in) -> Result<CallToolResult> {
    CallToolResult result;
    Result<Out> out = handler(ctx, req, in, result);
    if (!out) return ToolError(out.error().message());
    if constexpr (kStructured) {
      std::string text;
      text.reserve(last_size->load(std::memory_order_relaxed));
      json::Writer w(text);
      // Checked as it is written: a listing is megabytes that would
      // otherwise be parsed again only to be checked.
      json::WriteCheck check(*out_check, text);
      w.Observe(&check);
      json::Encode(w, *out);
      if (w.error()) return internal::FinishStructured(Fail(*w.error()), std::move(result), out_check.get());
      // The reply holds the text twice, once quoted.
      last_size->store(text.size() * 2 + text.size() / 4 + 256, std::memory_order_relaxed);
      const bool checked = w.complete() && check.Conforms();
      return internal::FinishStructured(std::move(text), std::move(result), out_check.get(), checked);
    } else {
      return result;
    }
  };
  auto run = std::make_shared<const decltype(run_tool)>(std::move(run_tool));
  auto in_shared = std::make_shared<const json::SchemaValidator>(std::move(*in_check));
  auto raw = [in_check = in_shared, run](const Context& ctx, const CallToolRequest& req) -> Result<CallToolResult> {
    static const json::Value kEmptyArgs = json::Object();
    const json::Value& args = req.arguments.is_null() ? kEmptyArgs : req.arguments;
    if (Result<void> ok = in_check->Validate(args); !ok) {
      return ToolError("validating \"arguments\": " + ok.error().message());
    }
    In in{};
    if (Result<void> decoded = json::Decode(args, in); !decoded) return ToolError(decoded.error().message());
    return (*run)(ctx, req, in);
  };
  // Checked as read and decoded as read: the tree is made only for
  // arguments that fail either, for the words of the failure.
  auto direct = [in_check = in_shared, run](const Context& ctx, const CallToolRequest& req,
                                            std::string_view arguments) -> std::optional<Result<CallToolResult>> {
    std::string seen;
    json::WriteCheck check(*in_check, seen);
    json::PullReader r(arguments);
    r.Observe(&check, &seen);
    In in{};
    if (!json::DecodeDirect(r, in) || !r.AtEnd() || !check.Conforms()) return std::nullopt;
    return (*run)(ctx, req, in);
  };
  server.AddTool(std::move(tool), std::move(raw), std::move(direct));
  return {};
}

}  // namespace tavik::mcp
