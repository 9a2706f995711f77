// Pieces of the line formats, shared by the line handlers.
#pragma once

#include <string>
#include <string_view>

#include "platform/log/value.h"

namespace tavik::log::internal {

// Go's slog text form of a string: as it is, or Quote(s) when needed.
void AppendTextString(std::string& out, std::string_view s);
// A JSON string literal; invalid UTF-8 becomes \ufffd, U+2028 and U+2029
// are escaped.
void AppendJSONString(std::string& out, std::string_view s);

// Local time in RFC 3339: with exactly three fraction digits
// ("2006-01-02T15:04:05.000+08:00"), or with nine at most and trailing
// zeros dropped ("2006-01-02T15:04:05.5Z"); "Z" for a zero offset.
void AppendRFC3339Millis(std::string& out, TimePoint t);
void AppendRFC3339Nano(std::string& out, TimePoint t);

}  // namespace tavik::log::internal
