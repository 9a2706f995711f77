// SQLite failures as tavik::Error values.
//
// Every error this component returns for a failing SQLite call carries
// SQLite's own message, unchanged, and its extended result code as the
// error's std::error_code (category "sqlite"), so callers wrap it with what
// they know and still test it through any wrapping:
//
//   auto r = insert.Run();
//   if (!r && sqlite::IsConstraint(r.error())) return Fail(ErrAlreadyStored);
//   if (!r) return Fail(Errorf("写入 %s: %w", id, r.error()));
//
// The codes are SQLite's numbers (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...);
// code that needs the named constants includes <sqlite3.h> itself.
#pragma once

#include <optional>
#include <system_error>

#include "base/error.h"

namespace tavik::sqlite {

// The category of the std::error_code inside errors from SQLite.
const std::error_category& ErrorCategory();

// The extended result code of the first SQLite error in the chain of `err`.
std::optional<int> ExtendedCode(const Error& err);
// The primary code (the low byte of the extended one).
std::optional<int> PrimaryCode(const Error& err);

// SQLITE_BUSY anywhere in the chain: another connection held the lock past
// the busy time-out.
bool IsBusy(const Error& err);
// SQLITE_CONSTRAINT anywhere in the chain (unique, primary key, foreign key,
// check, not null).
bool IsConstraint(const Error& err);
// SQLITE_READONLY anywhere in the chain: a write on a read-only or
// query-only connection.
bool IsReadOnly(const Error& err);
// For an error of Connection::Open: true when the file itself could not be
// opened (SQLITE_CANTOPEN, or no SQLite code at all), false when it opened
// and one of the setup pragmas failed (a corrupt file, a lock). SQLite opens
// a file lazily, so only the first statement tells these apart.
bool IsOpenFailure(const Error& err);

}  // namespace tavik::sqlite
