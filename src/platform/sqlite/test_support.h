// Helpers for this component's tests: a temporary directory and unwrapping
// of results that must succeed.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/file.h"
#include "platform/sqlite/connection.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::sqlite::testing {

// The shared scratch directory, with the name these tests give a file in it.
class TempDir : public testsupport::TempDir {
 public:
  std::string File(std::string_view name) const { return Join(name); }
};

using testsupport::Must;

// The first column of the first row of `sql`, as an integer.
inline int64_t QueryInt(Connection& conn, std::string_view sql) {
  Statement st = Must(conn.Prepare(sql));
  if (!Must(st.Step())) throw std::runtime_error("no row: " + std::string(sql));
  return st.ColumnInt64(0);
}

inline std::string QueryText(Connection& conn, std::string_view sql) {
  Statement st = Must(conn.Prepare(sql));
  if (!Must(st.Step())) throw std::runtime_error("no row: " + std::string(sql));
  return st.ColumnText(0);
}

}  // namespace tavik::sqlite::testing
