// The update manifest: the JSON document the update endpoint serves to
// describe the latest release and its downloads.
//
//   Result<Manifest> m = ParseManifest(body);
//   if (!m) return Fail(m.error());
//   if (const Asset* a = m->Pick("linux", "amd64", "default")) ...
//
// Decoding is that of an ordinary JSON decoder: unknown members are ignored
// and member names match without regard to case ("SHA256", "Url"); numbers
// must be integers of the member's type (1.0 is not a schema), and
// "released_at" must be an RFC 3339 date-time.
//
// Plain values; thread-compatible.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "base/error.h"
#include "platform/json/record.h"

namespace tavik::update {

// An RFC 3339 date-time as read: the instant (seconds and nanoseconds, so
// that years 0000 to 9999 all fit) and the offset it was written in.
struct DateTime {
  std::chrono::sys_seconds utc{};
  int32_t nanos = 0;  // 0 to 999,999,999
  int offset_minutes = 0;
  bool operator==(const DateTime&) const = default;
};

// Strict RFC 3339 ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.25+08:00"):
// four-digit year, a real calendar day, hours 00-23, seconds 00-59, an
// optional fraction after ".", and "Z" or a ±hh:mm offset below 24 hours.
[[nodiscard]] Result<DateTime> ParseRFC3339(std::string_view text);

// One downloadable build.
struct Asset {
  std::string Kind;      // "kind": "binary" or "installer"; empty reads as "binary"
  std::string GOOS;      // "goos": "darwin", "linux", ...
  std::string GOArch;    // "goarch": "amd64", "arm64"
  std::string Variant;   // "variant": "default" for binaries; "full" for the full installer
  std::string Filename;  // "filename": shown to the user
  std::string URL;       // "url": required
  std::string SHA256;    // "sha256": 64 lower-case hex digits, required, compared exactly
  int64_t Size = 0;      // "size": bytes; 0 turns the size checks off
  std::string Key;       // "key": not used
  bool operator==(const Asset&) const = default;
};

// The latest release.
struct Manifest {
  int64_t Schema = 0;         // "schema": must be 1
  std::string App;            // "app": not checked
  std::string Version;        // "version": trimmed, one leading "v" removed
  DateTime ReleasedAt;        // "released_at"
  std::string GitCommit;      // "git_commit"
  std::string Notes;          // "notes"
  std::vector<Asset> Assets;  // "assets": in order of preference

  // The first binary for this operating system, processor and variant.
  // Each returns the manifest's own element (it lives as long as the
  // manifest), or null when there is none. Comparisons are exact.
  const Asset* Pick(std::string_view goos, std::string_view goarch,
                    std::string_view variant) const;
  // The first installer for the platform that is not the full one.
  const Asset* PickInstaller(std::string_view goos, std::string_view goarch) const;
  // The first installer for the platform of variant "full".
  const Asset* PickFullInstaller(std::string_view goos, std::string_view goarch) const;
};

BOOST_DESCRIBE_STRUCT(Asset, (),
                      (Kind, GOOS, GOArch, Variant, Filename, URL, SHA256, Size, Key))
BOOST_DESCRIBE_STRUCT(Manifest, (),
                      (Schema, App, Version, ReleasedAt, GitCommit, Notes, Assets))
json::FieldTable JsonFields(const Asset*);
json::FieldTable JsonFields(const Manifest*);

// Decodes and checks a manifest. Errors: "update: 解析 manifest: %w" (not
// JSON, or a member of the wrong type), "update: 不支持的 manifest schema
// %d（仅支持 1）", "update: manifest 缺少 version", "update: assets[%d] 缺少
// url/sha256".
[[nodiscard]] Result<Manifest> ParseManifest(std::string_view data);

}  // namespace tavik::update

namespace tavik::json {

// RFC 3339 text; a null leaves the value as it is.
template <>
struct Codec<update::DateTime> {
  static constexpr std::string_view kName = "string";
  static void Encode(Writer& w, const update::DateTime& v);
  static bool Empty(const update::DateTime& v) { return v == update::DateTime{}; }
  static Result<void> Decode(const Value& v, update::DateTime& out, internal::DecodeState& st);
  static Result<Value> Schema(internal::SchemaState&) {
    return Value(Object{{"type", "string"}, {"format", "date-time"}});
  }
};

}  // namespace tavik::json
