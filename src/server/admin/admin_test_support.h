// Helpers shared by the admin objects' tests.
#pragma once

#include <string>
#include <string_view>

namespace tavik::server::testing {

// `s` as a JSON string, for the temporary paths the tests make, which hold
// nothing to escape.
inline std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace tavik::server::testing
