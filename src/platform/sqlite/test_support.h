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

namespace tavik::sqlite::testing {

// A fresh directory under TMPDIR, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/tavik-sqlite-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { (void)RemoveAll(path_); }

  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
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
