// Helpers shared by the media tests.
#pragma once

#include <string>

#include "base/error.h"
#include "tests/support/process_state.h"

namespace tavik::media {

using testsupport::ScopedEnv;

// The message of a failed Result, or a marker when it did not fail.
template <typename T>
std::string ErrorText(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

}  // namespace tavik::media
