/*
 * Gives out the first entry of each of two embedded file tables, or an empty view when a table has
 * none, so front() is not called on an empty vector.
 */
#include "brand/brand.h"

#include <vector>

#include "base/embedded.h"

namespace tavik::embedded {
extern const std::vector<File> brand_mark;
extern const std::vector<File> brand_icon;
}  // namespace tavik::embedded

namespace tavik::brand {
namespace {

std::string_view First(const std::vector<embedded::File>& table) {
  return table.empty() ? std::string_view() : table.front().data;
}

}  // namespace

std::string_view MarkSVG() { return First(embedded::brand_mark); }
std::string_view AppIconPNG() { return First(embedded::brand_icon); }

}  // namespace tavik::brand
