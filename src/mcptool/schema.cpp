/*
 * Builds the JSON schemas for tool arguments and results: small output shapes that serve as
 * overrides, and two passes that edit an inferred schema before returning it. Both passes take the
 * inference as a Result and fall back to a bare object schema when it failed or is not an object,
 * so neither reports an error.
 */
#include "mcptool/schema.h"

namespace tavik::mcptool {

json::Value OutArray() {
  return json::Object{{"type", "array"}, {"items", json::Object{{"type", "object"}}}};
}

json::Value OutObject() { return json::Object{{"type", "object"}}; }

json::Value OutNullableArray() {
  return json::Object{{"type", json::Array{"null", "array"}}, {"items", json::Object{{"type", "object"}}}};
}

namespace internal {

namespace {

constexpr std::string_view kNotBlank = "\\S";
constexpr std::string_view kVideoID = "^[0-9a-f]{64}$";

}  // namespace

json::Value Tighten(Result<json::Value> inferred) {
  if (!inferred || !inferred->is_object()) return json::Object{{"type", "object"}};
  json::Value schema = std::move(*inferred);
  json::Value* props = schema.Find("properties");
  if (props == nullptr) return schema;
  if (json::Value* folders = props->Find("folders"); folders != nullptr && folders->is_object()) {
    // Set replaces whatever type was inferred, null included, while the property's other members,
    // such as its items, stay.
    folders->if_object()->Set("type", "array");
    folders->if_object()->Set("minItems", 1);
    if (json::Value* items = folders->Find("items"); items != nullptr && items->is_object()) {
      items->if_object()->Set("pattern", kNotBlank);
    }
  }
  if (json::Value* folder = props->Find("folder"); folder != nullptr && folder->is_object()) {
    folder->if_object()->Set("pattern", kNotBlank);
  }
  if (json::Value* id = props->Find("video_id"); id != nullptr && id->is_object()) {
    id->if_object()->Set("pattern", kVideoID);
  }
  return schema;
}

json::Value Override(Result<json::Value> inferred, std::map<std::string, json::Value> overrides) {
  // The overrides are dropped here too, so only the root type is left.
  if (!inferred || !inferred->is_object()) return OutObject();
  json::Value schema = std::move(*inferred);
  json::Value& props = schema["properties"];
  // Gives the overrides an object to go into when the record has no properties of its own.
  if (!props.is_object()) props = json::Object();
  for (auto& [name, sub] : overrides) props.if_object()->Set(name, std::move(sub));
  return schema;
}

}  // namespace internal

}  // namespace tavik::mcptool
