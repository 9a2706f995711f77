// Records of the settings that only the daemon configuration file sets: the
// MCP access-key check and the analysis frameworks. Plain values; the JSON and
// TOML names are given beside each field.
#pragma once

#include <string>
#include <vector>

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

}  // namespace tavik::config
