// The schemas of the service's MCP tools, inferred from their argument and
// result records.
//
//   json::Value in = mcptool::ToolSchema<SearchArgs>();
//   json::Value out = mcptool::OutSchema<SearchOut>({{"hits", mcptool::OutArray()}});
//
// ToolSchema tightens the argument names every tool shares: "folders" is an
// array (never null) of at least one entry, each with a character that is
// not white space; "folder" has such a character; "video_id" is 64
// lower-case hexadecimal digits. The patterns are RE2's and unanchored, so
// "\S" is met by any character but ASCII white space; the handlers' own
// trimming catches the rest. A record whose schema cannot be inferred gets
// {"type": "object"}, which admits any arguments.
//
// OutSchema puts each override in place of the inferred property (or adds
// it), for free-form fields that clients should see as an array of objects,
// an object or a nullable array of objects; "required" stays as inferred.
//
// Every schema has root type "object", no "$ref" or "$defs", and {} for a
// free-form property. Each call builds a new value.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "platform/json/record.h"
#include "platform/json/value.h"

namespace tavik::mcptool {

// {"type": "array", "items": {"type": "object"}}
json::Value OutArray();
// {"type": "object"}
json::Value OutObject();
// {"type": ["null", "array"], "items": {"type": "object"}}
json::Value OutNullableArray();

namespace internal {
json::Value Tighten(Result<json::Value> inferred);
json::Value Override(Result<json::Value> inferred, std::map<std::string, json::Value> overrides);
}  // namespace internal

template <typename Args>
json::Value ToolSchema() {
  return internal::Tighten(json::SchemaOf<Args>());
}

template <typename Out>
json::Value OutSchema(std::map<std::string, json::Value> overrides = {}) {
  return internal::Override(json::SchemaOf<Out>(), std::move(overrides));
}

}  // namespace tavik::mcptool
