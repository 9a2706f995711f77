// Records of the settings that only the daemon configuration file sets: the
// MCP access-key check and the analysis frameworks. Plain values; the JSON and
// TOML names are given beside each field, and the records are described for
// the JSON layer (json::Marshal, json::Unmarshal, json::SchemaOf).
#pragma once

#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/json/record.h"

namespace tavik::config {

// One MCP access key, created by the admin API.
struct MCPAPIKey {
  std::string ID;         // "id"
  std::string Name;       // "name"
  std::string Key;        // "key": the secret that clients present
  std::string CreatedAt;  // "created_at": RFC 3339
  bool operator==(const MCPAPIKey&) const = default;
};

// The MCP access-key check.
struct MCPAuth {
  bool Enabled = false;         // "enabled"; left out of TOML when false
  std::vector<MCPAPIKey> Keys;  // "keys"; left out of TOML when empty
  bool operator==(const MCPAuth&) const = default;
};

// One question of an analysis framework.
struct DescribeDimension {
  std::string Key;   // "key"
  std::string Hint;  // "hint"; left out when empty
  bool operator==(const DescribeDimension&) const = default;
};

// A named list of questions along which a video is analysed.
struct DescribeFramework {
  std::string ID;                            // "id"
  std::string Name;                          // "name"
  std::vector<DescribeDimension> Dimensions;  // "dimensions"
  bool operator==(const DescribeFramework&) const = default;
};

BOOST_DESCRIBE_STRUCT(MCPAPIKey, (), (ID, Name, Key, CreatedAt))
BOOST_DESCRIBE_STRUCT(MCPAuth, (), (Enabled, Keys))
BOOST_DESCRIBE_STRUCT(DescribeDimension, (), (Key, Hint))
BOOST_DESCRIBE_STRUCT(DescribeFramework, (), (ID, Name, Dimensions))

inline json::FieldTable JsonFields(const MCPAPIKey*) {
  return {{"ID", {.name = "id"}},
          {"Name", {.name = "name"}},
          {"Key", {.name = "key"}},
          {"CreatedAt", {.name = "created_at"}}};
}
inline json::FieldTable JsonFields(const MCPAuth*) {
  return {{"Enabled", {.name = "enabled"}}, {"Keys", {.name = "keys"}}};
}
inline json::FieldTable JsonFields(const DescribeDimension*) {
  return {{"Key", {.name = "key"}}, {"Hint", {.name = "hint", .omit_empty = true}}};
}
inline json::FieldTable JsonFields(const DescribeFramework*) {
  return {{"ID", {.name = "id"}}, {"Name", {.name = "name"}}, {"Dimensions", {.name = "dimensions"}}};
}

}  // namespace tavik::config
