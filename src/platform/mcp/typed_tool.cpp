#include "platform/mcp/typed_tool.h"

#include "platform/json/parse.h"

namespace tavik::mcp::internal {

Result<CallToolResult> FinishStructured(Result<std::string> encoded, CallToolResult result,
                                        const json::SchemaValidator* validator, bool checked) {
  if (!encoded) return Fail(Wrap(encoded.error(), "marshaling output"));
  if (checked && validator != nullptr) {
    result.text_is_structured = result.content.empty();
    result.structured_text = std::move(*encoded);
    // A WriteCheck vouches for nothing with Raw text in it.
    result.structured_text_written = true;
    return result;
  }
  // The text is what is sent, so it is what is checked; a listing is
  // megabytes, of which the schema looks at the outline alone, so only that
  // becomes a tree.
  Result<json::Value> value = validator != nullptr ? validator->ParseForValidation(*encoded) : json::Parse(*encoded);
  if (!value) return Fail(Wrap(value.error(), "marshaling output"));
  if (validator != nullptr) {
    if (Result<void> ok = validator->Validate(*value); !ok) {
      return Fail(Wrap(ok.error(), "validating tool output"));
    }
  }
  result.text_is_structured = result.content.empty();
  result.structured_text = std::move(*encoded);
  return result;
}

}  // namespace tavik::mcp::internal
