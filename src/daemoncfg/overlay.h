// Between "daemon.toml" and the settings record: the overlay of the file's
// values, the snapshot of the effective engine settings, the locks that
// environment variables put on panel edits, and the check of engine sections
// submitted from the panel.
//
//   config::Config settings = config::Load();
//   ApplyOverlay(settings, &file);              // then normalised
//   Config shown = SnapshotEngines(settings);   // the panel's settings page
//   if (auto bad = ValidateEngines(submitted); !bad) return Reply(400, bad.error());
//
// One table drives the overlay, the snapshot and the locks: each row names a
// file key, the settings field it sets and the variable that locks it. A row
// applies when the file's value counts as set (text not empty, number above
// 0, flag true, `multimodal.audio` present, list not empty) and its variable
// is not present in the environment; present but empty still locks. The
// backend names, `clip.level`, `vector_engine` and `adsync.google_video` are
// lower-cased afterwards whatever their source, as the exact comparisons
// downstream need. All functions work on records the caller owns.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/environment.h"
#include "config/settings.h"
#include "daemoncfg/config.h"

namespace tavik::daemoncfg {

// Lays `file` over `settings` by the table, then calls Normalize. With no
// file record nothing happens (not even Normalize). A NaN or infinite file
// number counts as not set. Reads the process environment for the locks;
// never fails.
void ApplyOverlay(config::Config& settings, const Config* file);
void ApplyOverlay(config::Config& settings, const Config* file, const config::Environment& env);

// The effective engine settings as a file record: index_concurrency,
// vector_engine and the sections [asr], [embedding], [vlm], [clip],
// [describe], [similarity] and [multimodal] (audio always present); the rest
// stays empty. The custom frameworks are copied.
[[nodiscard]] Config SnapshotEngines(const config::Config& settings);

// A file key that an environment variable keeps out of the overlay and
// locks against panel edits.
struct LockedKey {
  std::string_view section;   // "asr"; "" for a top-level key
  std::string_view key;       // "backend"
  std::string_view variable;  // "TAVIK_ASR_BACKEND"
  bool operator==(const LockedKey&) const = default;
};

// The keys whose lock variable is present in `env`, in table order.
[[nodiscard]] std::vector<LockedKey> LockedKeys(const config::Environment& env);

// Sets each key of `record` that `env` locks to its value in `file`: a
// record about to be saved takes the values in force, and those a variable
// fixes belong to the variable, never to the file.
void KeepLockedKeys(Config& record, const Config& file, const config::Environment& env);

// The checks of engine sections submitted from the panel, in a fixed order;
// the first failure, as the panel shows it. Names are compared without case;
// a NaN or infinite threshold fails its range check. Not part of loading the
// file.
[[nodiscard]] Result<void> ValidateEngines(const Config& cfg);

}  // namespace tavik::daemoncfg
