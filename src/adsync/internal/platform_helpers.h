// Small helpers the providers share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adsync/provider.h"
#include "platform/json/value.h"

namespace tavik::adsync::internal {

// The local calendar day of `t` as YYYY-MM-DD.
std::string LocalDay(SysTime t);

// RFC 3339 ("2026-12-14T15:42:21Z", "…+08:00", fractions allowed); nothing
// when the text does not read.
std::optional<SysTime> ParseRFC3339(std::string_view text);

// The member `key` of an object, or null when `v` is not an object or lacks it.
const json::Value* Member(const json::Value* v, std::string_view key);
// A text member; "" when absent, null or not a text.
std::string Text(const json::Value* v, std::string_view key);
// The elements of an array member; empty when absent or not an array.
const json::Array& Elements(const json::Value* v, std::string_view key);

// The extension of an image link: the first of .png .jpg .jpeg .webp .gif,
// each by its first occurrence, that ends the lower-cased link or stands
// before "?"; ".jpeg" gives "jpg", none gives "jpg".
std::string imageExt(std::string_view link);

}  // namespace tavik::adsync::internal
