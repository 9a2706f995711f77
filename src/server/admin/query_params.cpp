/*
 * Turns raw query text into lists and positive numbers.
 */
#include "server/admin/query_params.h"

#include "base/strconv.h"
#include "base/strings.h"

namespace tavik::server {

std::vector<std::string> SplitCSV(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const std::string& piece : strings::Split(text, ",")) {
    std::string_view trimmed = strings::TrimSpace(piece);
    // A blank piece trims to nothing: "a, ,b" gives "a" and "b".
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

int64_t PositiveOrZero(std::string_view text) {
  Result<int64_t> n = strconv::Atoi(text);
  // "-3" parses but is not above 0, so it gives 0.
  return n && *n > 0 ? *n : 0;
}

}  // namespace tavik::server
