/*
 * Validates a list of schema steps, compares its last version with the file's user_version and
 * applies what is missing. Migrate makes the checks that need no write lock, then one of two
 * runners takes BEGIN IMMEDIATE and reads the version again, since the first look may be stale by
 * then. On an error the runners simply return, and the Transaction going out of scope undoes
 * whatever was not committed.
 */
#include "platform/sqlite/migration.h"

#include "base/format.h"
#include "platform/sqlite/internal/errors.h"
#include "platform/sqlite/transaction.h"

namespace tavik::sqlite {
namespace {

// Starting from 0 lets one comparison catch zero, negative, repeated and falling versions: {2, 1}
// fails as 1 after 2, and {0} as 0 after 0. Gaps such as 1, 5 pass. The runners rely on this
// check, as they call steps.back() without testing for an empty list.
Result<void> CheckSteps(std::span<const MigrationStep> steps) {
  if (steps.empty()) return Fail(internal::Misuse("migration without steps"));
  int previous = 0;
  for (const MigrationStep& step : steps) {
    if (step.version <= previous) {
      return Fail(internal::Misuse(
          Sprintf("migration step versions must rise from 1: %d after %d", step.version, previous)));
    }
    previous = step.version;
  }
  return {};
}

Result<int> ReadVersion(Connection& conn, const MigrateOptions& options) {
  Result<int> version = UserVersion(conn);
  if (!version && options.read_failed) return Fail(options.read_failed(version.error()));
  return version;
}

// SQLite reports 0 for a file whose version was never set, so 0 counts as supported and makes
// every step due.
bool Supported(int version, int latest) { return version >= 0 && version <= latest; }

Error Refusal(int found, int latest, const MigrateOptions& options) {
  Error worded = options.newer_schema
                     ? options.newer_schema(found, latest)
                     : Error(Sprintf("sqlite: schema version %d is newer than the supported %d",
                                     found, latest));
  // Takes over the worded message alone and wraps both errors, so Is() finds ErrNewerSchema
  // without its text appearing in the message.
  return Error(worded.message(), {worded, ErrNewerSchema});
}

Error StepFailure(int target, const Error& cause, const MigrateOptions& options) {
  return options.step_failed ? options.step_failed(target, cause) : cause;
}

// Runs one step inside the open transaction, from version `from`.
Result<void> Apply(Connection& conn, const MigrationStep& step, int from) {
  Result<void> r = step.apply ? step.apply(conn, from) : conn.Exec(step.sql);
  if (!r) return r;
  // A step that commits or rolls back on its own would let the following
  // steps and the version run outside the transaction.
  if (!conn.InTransaction()) {
    return Fail(internal::Misuse(Sprintf("migration step %d ended the transaction", step.version)));
  }
  return {};
}

Result<void> RunAllInOne(Connection& conn, std::span<const MigrationStep> steps,
                         const MigrateOptions& options) {
  const int latest = steps.back().version;
  auto tx = Transaction::Begin(conn, TxKind::kImmediate);
  if (!tx) return Fail(tx.error());
  // Read again under the write lock: another connection may have migrated
  // the file since the first look.
  Result<int> version = ReadVersion(conn, options);
  if (!version) return Fail(version.error());
  if (!Supported(*version, latest)) return Fail(Refusal(*version, latest, options));
  if (*version == latest) return tx->Commit();
  // user_version is not written until the loop ends, so `at` carries the version reached so far.
  // With a file at 1 and steps 1, 2, 3, step 1 is skipped, step 2 gets from = 1 and step 3 gets
  // from = 2.
  int at = *version;
  for (const MigrationStep& step : steps) {
    if (step.version <= at) continue;
    if (auto r = Apply(conn, step, at); !r) return Fail(StepFailure(step.version, r.error(), options));
    at = step.version;
  }
  if (auto r = SetUserVersion(conn, latest); !r) return Fail(StepFailure(latest, r.error(), options));
  return tx->Commit();
}

Result<void> RunStepByStep(Connection& conn, std::span<const MigrationStep> steps,
                           const MigrateOptions& options) {
  const int latest = steps.back().version;
  for (const MigrationStep& step : steps) {
    // Lives for one iteration, so a continue or an early return ends this transaction before
    // another Begin can run.
    auto tx = Transaction::Begin(conn, TxKind::kImmediate);
    if (!tx) return Fail(tx.error());
    Result<int> version = ReadVersion(conn, options);
    if (!version) return Fail(version.error());
    if (!Supported(*version, latest)) return Fail(Refusal(*version, latest, options));
    if (*version >= step.version) continue;  // reached meanwhile; the rollback changes nothing
    if (auto r = Apply(conn, step, *version); !r) {
      return Fail(StepFailure(step.version, r.error(), options));
    }
    // Written before the commit, so a step's changes and its number land together or not at all;
    // user_version is stored in the database and rolls back with it.
    if (auto r = SetUserVersion(conn, step.version); !r) {
      return Fail(StepFailure(step.version, r.error(), options));
    }
    if (auto r = tx->Commit(); !r) return r;
  }
  return {};
}

}  // namespace

Result<MigrationResult> Migrate(Connection& conn, std::span<const MigrationStep> steps,
                                const MigrateOptions& options) {
  if (auto r = CheckSteps(steps); !r) return Fail(r.error());
  if (conn.is_open() && conn.InTransaction()) {
    return Fail(internal::Misuse("migration inside an open transaction"));
  }
  const int latest = steps.back().version;
  // A first look without the write lock, so a file already at the latest
  // version (every open but the first) costs no lock at all.
  Result<int> version = ReadVersion(conn, options);
  if (!version) return Fail(version.error());
  if (!Supported(*version, latest)) return Fail(Refusal(*version, latest, options));
  // `from` keeps the version seen by this first look, even when another connection moves the file
  // on before a runner gets the lock.
  MigrationResult result{*version, latest};
  if (*version == latest) return result;
  Result<void> r = options.all_in_one ? RunAllInOne(conn, steps, options)
                                      : RunStepByStep(conn, steps, options);
  if (!r) return Fail(r.error());
  return result;
}

Result<int> UserVersion(Connection& conn) {
  auto stmt = conn.Prepare("PRAGMA user_version");
  if (!stmt) return Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(internal::Misuse("PRAGMA user_version gave no row"));
  // SQLite keeps user_version as a signed 32-bit number, so the narrowing loses nothing, and a
  // negative value reaches Supported intact.
  return static_cast<int>(stmt->ColumnInt64(0));
}

Result<void> SetUserVersion(Connection& conn, int version) {
  return conn.Exec(Sprintf("PRAGMA user_version=%d", version));
}

}  // namespace tavik::sqlite
