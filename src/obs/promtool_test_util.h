// Runs Debian's `promtool check metrics` on a metrics text, for tests.
#pragma once

#include <string>
#include <string_view>

namespace tavik::obs {

struct PromtoolResult {
  int status = -1;     // 0: valid and lint-clean; 3: valid with lint remarks; 1: invalid
  std::string output;  // what promtool printed
};

// Fails the calling test when promtool cannot be run.
PromtoolResult PromtoolCheck(std::string_view text);

}  // namespace tavik::obs
