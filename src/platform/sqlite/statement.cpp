/*
 * Wraps one sqlite3_stmt through binding, stepping, column reads and its final release. Binding
 * calls reject an empty statement and pass SQLite's code through Check, which turns it into a
 * Result. Step is where SQL executes; Run loops over it, and the overloads without a context go
 * the same way with a shared default one. On destruction or reassignment the handle goes back to
 * its cache if it has one, or is finalized.
 */
#include "platform/sqlite/statement.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "base/format.h"
#include "platform/sqlite/internal/connection_state.h"
#include "platform/sqlite/internal/errors.h"

namespace tavik::sqlite {
namespace {

// Virtual-machine instructions between two looks at the context: frequent
// enough that a stop lands within well under a millisecond, rare enough that
// the look costs nothing measurable.
constexpr int kStepsPerPoll = 1000;

// SQLite's progress callback: a non-zero return makes the running sqlite3_step give up with
// SQLITE_INTERRUPT.
int ContextDone(void* ctx) { return static_cast<const Context*>(ctx)->Done() ? 1 : 0; }

const Context& Background() {
  static const Context ctx;
  return ctx;
}

}  // namespace

// Nulling the source's handle leaves one owner; otherwise both destructors would release the same
// statement.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::exchange(other.cache_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is given up before its handle is overwritten, or it would leak.
    // The self-check matters because releasing first would leave a self-assigned object empty.
    Release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_ = std::exchange(other.cache_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() { Release(); }

// The null check makes a repeated call harmless, and clearing both pointers at the end sets up
// that state. The key travels back with the handle, so cache_key_ is spent after this.
void Statement::Release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->ReturnCached(std::move(cache_key_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

// The error is taken from the connection, which holds the details of its latest failing call, so
// this has to follow the failing call directly. Callers have already ruled out a null stmt_.
Result<void> Statement::Check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return Fail(internal::FromResult(sqlite3_db_handle(stmt_), rc));
}

// Reached from the integer Bind template. Without it 9223372036854775808 (2^63) would be cast to
// INT64_MIN; here nothing is bound and the parameter keeps its earlier value.
Result<void> Statement::FailOverflow(int index) const {
  return Fail(internal::Misuse(Sprintf("parameter %d: integer does not fit in 64 signed bits", index)));
}

Result<void> Statement::BindInt64(int index, int64_t value) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  return Check(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::Bind(int index, double value) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  return Check(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::Bind(int index, std::string_view text) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  // SQLite takes the length as an int. A size of 2147483648 would turn negative in the cast, and a
  // negative length tells SQLite to read up to the first NUL instead.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return Check(SQLITE_TOOBIG);
  // A null pointer would bind NULL; an empty view may well have one.
  const char* data = text.empty() ? "" : text.data();
  return Check(sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT));
}

Result<void> Statement::Bind(int index, std::span<const std::byte> blob) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  if (blob.size() > static_cast<std::size_t>(INT_MAX)) return Check(SQLITE_TOOBIG);
  // sqlite3_bind_blob with a null pointer binds NULL, so an empty blob is
  // bound as a zero-length zeroblob.
  if (blob.empty()) return Check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return Check(sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()),
                                 SQLITE_TRANSIENT));
}

Result<void> Statement::BindNull(int index) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  return Check(sqlite3_bind_null(stmt_, index));
}

Result<int> Statement::ParameterIndex(std::string_view name) const {
  if (stmt_ == nullptr) return Fail(internal::Misuse("bind on an empty statement"));
  // SQLite wants a NUL-terminated name, which a string_view does not promise, hence the copy. Real
  // indexes start at 1, so 0 can mean "not found".
  int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
  if (index == 0) return Fail(internal::Misuse(Sprintf("no parameter named %s", name)));
  return index;
}

// SQLite reports the largest parameter index, not how many were written: "SELECT ?5" gives 5, and
// a name used twice counts once.
int Statement::ParameterCount() const {
  return stmt_ == nullptr ? 0 : sqlite3_bind_parameter_count(stmt_);
}

void Statement::ClearBindings() {
  if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

Result<bool> Statement::Step() { return Step(Background()); }

Result<bool> Statement::Step(const Context& ctx) {
  if (stmt_ == nullptr) return Fail(internal::Misuse("step on an empty statement"));
  // The progress handler looks only every kStepsPerPoll instructions, so a short statement could
  // finish unseen under a context that has already ended. This check stops it before it starts.
  if (auto err = ctx.Err()) return Fail(*err);
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Only a context that can end needs watching. The handler is the
  // connection's, so it is removed again before anything else runs on it.
  const bool watch = ctx.token().stop_possible() || ctx.deadline().has_value();
  // SQLite keeps the raw pointer to ctx until the handler is removed, so removal must come before
  // any return from here. The const_cast only satisfies the void* parameter; ContextDone casts it
  // back to const.
  if (watch) sqlite3_progress_handler(db, kStepsPerPoll, ContextDone, const_cast<Context*>(&ctx));
  const int rc = sqlite3_step(stmt_);
  if (watch) sqlite3_progress_handler(db, 0, nullptr, nullptr);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt becomes the context's error only if the context has really ended. One raised by
  // other means, such as sqlite3_interrupt, falls through and is reported as SQLite's own.
  if (rc == SQLITE_INTERRUPT && watch) {
    if (auto err = ctx.Err()) return Fail(*err);
  }
  return Fail(internal::FromResult(db, rc));
}

Result<void> Statement::Run() { return Run(Background()); }

// The context is checked again before each row, as every pass goes through Step. No Reset is made,
// neither before the first step nor after the last.
Result<void> Statement::Run(const Context& ctx) {
  for (;;) {
    Result<bool> row = Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

void Statement::Reset() {
  // The code returned repeats the last step's failure, already reported.
  if (stmt_ != nullptr) (void)sqlite3_reset(stmt_);
}

int Statement::ColumnCount() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

// SQLite may free or replace the name when the statement is re-prepared or finalized, so a copy is
// returned. A null name, as for a column out of range, gives "".
std::string Statement::ColumnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name == nullptr ? std::string() : std::string(name);
}

// The enumerators carry the numbers of SQLite's own type codes, so a cast is enough. Ask for the
// type before reading the column in another form: after a conversion SQLite leaves the reported
// type undefined.
ColumnType Statement::Type(int column) const {
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, column));
}

int64_t Statement::ColumnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::ColumnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::ColumnTextView(int column) const {
  // sqlite3_column_bytes must follow sqlite3_column_text: the text call may
  // convert the value, which changes its length.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string Statement::ColumnText(int column) const { return std::string(ColumnTextView(column)); }

// SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an empty
// span; IsNull tells them apart.
std::span<const std::byte> Statement::ColumnBlobView(int column) const {
  const void* blob = sqlite3_column_blob(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (blob == nullptr) return {};
  return {static_cast<const std::byte*>(blob), static_cast<std::size_t>(size)};
}

std::vector<std::byte> Statement::ColumnBlob(int column) const {
  std::span<const std::byte> view = ColumnBlobView(column);
  return {view.begin(), view.end()};
}

std::string Statement::sql() const {
  const char* text = stmt_ == nullptr ? nullptr : sqlite3_sql(stmt_);
  return text == nullptr ? std::string() : std::string(text);
}

}  // namespace tavik::sqlite
