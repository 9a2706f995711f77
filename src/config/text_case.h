// Lower-casing of setting names ("Local", "OpenAI") as Go's strings.ToLower
// does it: every character by its Unicode simple lower-case mapping, so an
// accented or full-width letter is not left upper-case; an invalid UTF-8 byte
// becomes U+FFFD once the text holds any non-ASCII byte.
#pragma once

#include <string>
#include <string_view>

namespace tavik::config {

[[nodiscard]] std::string ToLower(std::string_view s);

}  // namespace tavik::config
