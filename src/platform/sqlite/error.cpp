#include "platform/sqlite/error.h"

#include <sqlite3.h>

#include <string>

#include "platform/sqlite/internal/errors.h"

namespace tavik::sqlite {
namespace {

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

std::optional<int> FindCode(const Error& err, int depth) {
  // Chains are finite; the cap only guards the stack against a pathological
  // construction, as base's own chain walk does.
  if (depth > 1000) return std::nullopt;
  if (err.code() && err.code().category() == ErrorCategory()) return err.code().value();
  for (const Error& cause : err.causes()) {
    if (auto code = FindCode(cause, depth + 1)) return code;
  }
  return std::nullopt;
}

bool HasPrimary(const Error& err, int primary) {
  auto code = PrimaryCode(err);
  return code && *code == primary;
}

}  // namespace

const std::error_category& ErrorCategory() {
  static const SqliteCategory category;
  return category;
}

std::optional<int> ExtendedCode(const Error& err) { return FindCode(err, 0); }

std::optional<int> PrimaryCode(const Error& err) {
  auto code = ExtendedCode(err);
  if (!code) return std::nullopt;
  return *code & 0xff;
}

bool IsBusy(const Error& err) { return HasPrimary(err, SQLITE_BUSY); }
bool IsConstraint(const Error& err) { return HasPrimary(err, SQLITE_CONSTRAINT); }
bool IsReadOnly(const Error& err) { return HasPrimary(err, SQLITE_READONLY); }

bool IsOpenFailure(const Error& err) {
  const std::optional<int> code = PrimaryCode(err);
  return !code || *code == SQLITE_CANTOPEN;
}

namespace internal {

Error FromResult(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the most recent failing call on `db`; when that
  // was not the call that returned `rc`, the generic text is the honest one.
  std::string message = db != nullptr && sqlite3_extended_errcode(db) == rc
                            ? sqlite3_errmsg(db)
                            : sqlite3_errstr(rc);
  return Error(std::move(message), std::error_code(rc, ErrorCategory()));
}

Error Misuse(std::string_view message) { return Error("sqlite: " + std::string(message)); }

}  // namespace internal
}  // namespace tavik::sqlite
