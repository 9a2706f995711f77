// Schema migrations on PRAGMA user_version.
//
//   const sqlite::MigrationStep kSteps[] = {
//       {1, "CREATE TABLE tasks (...);"},
//       {2, "ALTER TABLE tasks ADD COLUMN created_at TEXT NOT NULL DEFAULT '';"},
//   };
//   sqlite::MigrateOptions options;
//   options.newer_schema = [](int found, int latest) {
//     return Errorf("任务历史库 schema 版本 %d 高于当前支持的 %d（请升级 Tavik）", found, latest);
//   };
//   options.step_failed = [](int target, const Error& cause) {
//     return Errorf("迁移到 v%d: %w", target, cause);
//   };
//   auto r = sqlite::Migrate(writer, kSteps, options);
//
// A step brings the file from any lower version to its `version`; the steps
// are given in increasing order and the last one's version is the program's
// latest. The runner runs every step above the file's version, in order,
// and writes each reached version to user_version. Step by step (the
// default) each step runs in its own transaction together with its version,
// so a failure keeps the steps before it; all-in-one runs every step in one
// transaction, so a failure leaves the file at its old version, untouched.
//
// The version is read inside each BEGIN IMMEDIATE transaction, so several
// connections or processes opening one file at once run each step once:
// the later ones find the version already reached.
//
// A file whose version is above the latest (or negative, which no release
// writes) is refused before anything is changed; the error wraps
// ErrNewerSchema, and `newer_schema` words it.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/sqlite/connection.h"

namespace tavik::sqlite {

inline const Error ErrNewerSchema = Error::Sentinel("sqlite: schema version newer than supported");

struct MigrationStep {
  // A script of any number of statements.
  MigrationStep(int target, std::string script) : version(target), sql(std::move(script)) {}
  MigrationStep(int target, const char* script) : version(target), sql(script) {}
  // Code run inside the step's transaction; `from` is the version the file
  // is at when the step begins.
  using Apply = std::function<Result<void>(Connection& conn, int from)>;
  MigrationStep(int target, Apply fn) : version(target), apply(std::move(fn)) {}

  int version;
  std::string sql;  // used when `apply` is empty
  Apply apply;
};

struct MigrateOptions {
  // One transaction for all the steps instead of one per step.
  bool all_in_one = false;
  // Words the refusal of a newer (or negative) version. The runner's error
  // carries this message exactly and wraps it and ErrNewerSchema. Without
  // it: "sqlite: schema version <found> is newer than the supported <latest>".
  std::function<Error(int found, int latest)> newer_schema = nullptr;
  // Words the failure of a step (including writing its version). Without
  // it the step's own error is returned unchanged.
  std::function<Error(int target, const Error& cause)> step_failed = nullptr;
  // Words a failure to read user_version. Without it SQLite's error is
  // returned unchanged. Failures of BEGIN and COMMIT are always unchanged.
  std::function<Error(const Error& cause)> read_failed = nullptr;
};

struct MigrationResult {
  int from = 0;  // the file's version before
  int to = 0;    // the version now (the latest step's)
};

// Brings the file of `conn` to the latest version of `steps`. REQUIRES: no
// transaction open on `conn`; `steps` non-empty with strictly increasing
// positive versions (else a misuse error before anything runs).
[[nodiscard]] Result<MigrationResult> Migrate(Connection& conn,
                                              std::span<const MigrationStep> steps,
                                              const MigrateOptions& options = {});

// PRAGMA user_version, read and written. The value cannot be bound, so the
// setter formats the number into the statement.
[[nodiscard]] Result<int> UserVersion(Connection& conn);
[[nodiscard]] Result<void> SetUserVersion(Connection& conn, int version);

}  // namespace tavik::sqlite
