// Statement: one prepared SQL statement of a Connection.
//
//   auto st = conn.PrepareCached("SELECT id, vec FROM embeddings WHERE model = ?1");
//   if (!st) return Fail(st.error());
//   if (auto b = st->Bind(1, model); !b) return Fail(b.error());
//   for (;;) {
//     auto row = st->Step(ctx);
//     if (!row) return Fail(row.error());   // ErrCanceled when ctx ended
//     if (!*row) break;
//     Use(st->ColumnInt64(0), st->ColumnBlobView(1));
//   }
//
// Parameters are 1-based (SQLite's numbering), columns 0-based. Values are
// copied into SQLite when bound, so arguments need not outlive the call.
// Text is bound and read as UTF-8 bytes, unchanged; an empty text or blob
// stays empty (it does not become NULL).
//
// Made by Connection::Prepare or PrepareCached; must be destroyed before its
// Connection. Same thread rules as its connection: one thread at a time.
// Move-only; a moved-from or default-constructed Statement is empty and every
// call on it fails.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sqlite3_stmt;

namespace tavik::sqlite {

namespace internal {
struct ConnectionState;
}  // namespace internal

// SQLite's storage classes.
enum class ColumnType { kInteger = 1, kFloat = 2, kText = 3, kBlob = 4, kNull = 5 };

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A cached statement goes back to its connection's cache, reset and with
  // its bindings cleared; any other is finalized.
  ~Statement();

  bool empty() const { return stmt_ == nullptr; }

  // Binding by 1-based index. An index out of range is SQLite's range error.
  [[nodiscard]] Result<void> Bind(int index, double value);
  [[nodiscard]] Result<void> Bind(int index, std::string_view text);
  [[nodiscard]] Result<void> Bind(int index, std::span<const std::byte> blob);
  [[nodiscard]] Result<void> Bind(int index, std::nullptr_t) { return BindNull(index); }
  [[nodiscard]] Result<void> Bind(int index, std::nullopt_t) { return BindNull(index); }
  [[nodiscard]] Result<void> BindNull(int index);
  [[nodiscard]] Result<void> BindInt64(int index, int64_t value);
  // Any integer type, bool as 0/1. An unsigned value above INT64_MAX fails
  // instead of wrapping to a negative number.
  template <std::integral T>
  [[nodiscard]] Result<void> Bind(int index, T value) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) return FailOverflow(index);
    }
    return BindInt64(index, static_cast<int64_t>(value));
  }
  // An absent value binds NULL.
  template <typename T>
  [[nodiscard]] Result<void> Bind(int index, const std::optional<T>& value) {
    if (!value) return BindNull(index);
    return Bind(index, *value);
  }
  // Binding by name, the name with its prefix as written in the SQL (":id",
  // "@id", "$id"). An unknown name fails.
  template <typename T>
  [[nodiscard]] Result<void> Bind(std::string_view name, const T& value) {
    Result<int> index = ParameterIndex(name);
    if (!index) return std::unexpected(index.error());
    return Bind(*index, value);
  }
  // Binds `values` to parameters 1, 2, ... in order; stops at the first
  // failure.
  template <typename... Args>
  [[nodiscard]] Result<void> BindAll(const Args&... values) {
    int index = 0;
    Result<void> result;
    (void)((result = Bind(++index, values), result.has_value()) && ...);
    return result;
  }
  [[nodiscard]] Result<int> ParameterIndex(std::string_view name) const;
  int ParameterCount() const;
  // Unbinds every parameter (they read as NULL).
  void ClearBindings();

  // Runs to the next row: true when a row is available, false when the
  // statement is done. A stop or deadline of `ctx` interrupts a long step
  // and gives ctx's error (ErrCanceled, ErrDeadlineExceeded); a stop that
  // lands before the call gives it without running. An interrupted write in
  // an explicit transaction has rolled that transaction back (SQLite's rule).
  // Waiting on another connection's lock (the busy time-out) is not
  // interrupted.
  [[nodiscard]] Result<bool> Step();
  [[nodiscard]] Result<bool> Step(const Context& ctx);
  // Steps until done, discarding rows: for statements run for their effect.
  [[nodiscard]] Result<void> Run();
  [[nodiscard]] Result<void> Run(const Context& ctx);
  // Rewinds to run again; bindings are kept. A failure of the last step was
  // already reported by Step, so nothing is reported here.
  void Reset();

  // Column access on the current row. REQUIRES: the last Step gave true and
  // 0 <= column < ColumnCount(). Values convert as SQLite converts them (a
  // NULL reads as 0, 0.0, "" or no bytes; test it with IsNull).
  int ColumnCount() const;
  std::string ColumnName(int column) const;
  ColumnType Type(int column) const;
  bool IsNull(int column) const { return Type(column) == ColumnType::kNull; }
  int64_t ColumnInt64(int column) const;
  double ColumnDouble(int column) const;
  std::string ColumnText(int column) const;
  std::vector<std::byte> ColumnBlob(int column) const;
  // Views valid until the next Step, Reset or destruction of the statement.
  std::string_view ColumnTextView(int column) const;
  std::span<const std::byte> ColumnBlobView(int column) const;

  // The SQL text as prepared.
  std::string sql() const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, internal::ConnectionState* cache, std::string cache_key)
      : stmt_(stmt), cache_(cache), cache_key_(std::move(cache_key)) {}
  void Release();
  [[nodiscard]] Result<void> Check(int rc) const;
  [[nodiscard]] Result<void> FailOverflow(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  internal::ConnectionState* cache_ = nullptr;  // the owning cache, for cached statements
  std::string cache_key_;
};

}  // namespace tavik::sqlite
