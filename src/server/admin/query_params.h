// Readers of the admin API's query parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavik::server {

// The pieces of a comma-separated list, each trimmed of white space, empty
// ones dropped, in order; "" gives none.
[[nodiscard]] std::vector<std::string> SplitCSV(std::string_view text);  // splitCSV

// The decimal integer `text` when it parses (an optional sign, digits) and
// is above 0; else 0. A malformed number means "not given", never an error.
[[nodiscard]] int64_t PositiveOrZero(std::string_view text);

}  // namespace tavik::server
