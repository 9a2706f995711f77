// Unwrapping of results a test cannot go on without.
//
//   auto db = testsupport::Must(db::DB::Open(file));
#pragma once

#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavik::testsupport {

// The value of `r`; on failure the test fails with the message and ends
// through the exception (gtest reports it), so no caller reads a value
// that is not there.
template <typename T>
T Must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(*r);
}

inline void Must(Result<void> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
}

}  // namespace tavik::testsupport
