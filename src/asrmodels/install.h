// Installing a catalogue model into a model directory.
//
//   auto r = Install(Dir(data_dir, id), *Lookup(id), [](const Progress& p) {
//     show(p.state, p.downloaded, p.total);
//   }, ctx);
//
// The release archive is downloaded (https only), only the model's required
// files are unpacked into a working directory beside the destination,
// validated, and published with one rename that never replaces anything. An
// existing destination is validated, never replaced or repaired.
//
// Thread-safe. Installations of one model into one destination within the
// process are coalesced (the later callers wait, "waiting", and share the
// outcome); across processes a lock on "<destination>.install-lock" keeps
// two from working on one destination, the second failing at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/describe/class.hpp>

#include "asrmodels/catalog.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/json/record.h"

namespace tavik::http {
class Downloader;
}  // namespace tavik::http

namespace tavik::asrmodels {

// Progress of one installation, as reported to the caller. Its JSON form
// (json::Marshal) is the one every model installer reports in and the admin
// API shows: "state", "downloaded", "total", then "error" and "note" only
// when set.
struct Progress {
  // "waiting", "downloading", "extracting", "validating", "ready", "error",
  // "cancelled".
  std::string state;
  int64_t downloaded = 0;  // bytes received so far
  int64_t total = 0;       // announced archive length; 0 when none
  std::string error;       // the failure message, in "error" and "cancelled"
  std::string note;        // never set here; other installers use it
  bool operator==(const Progress&) const = default;
};
BOOST_DESCRIBE_STRUCT(Progress, (), (state, downloaded, total, error, note))
inline json::FieldTable JsonFields(const Progress*) {
  return {{"error", {.omit_empty = true}}, {"note", {.omit_empty = true}}};
}

// Called on the installing thread with each change; it should return
// quickly, since the download waits for it. May be empty.
using ProgressFn = std::function<void(const Progress&)>;

// Installs `model` (looked up in the catalogue by id; its address must be the
// built-in one) into `destination`. Bounded by `ctx` and 45 minutes; the last
// report is "ready", "error" or "cancelled" (cancellation or the limit).
[[nodiscard]] Result<void> Install(const std::string& destination, const Model& model,
                                   const ProgressFn& progress, const Context& ctx);

// Installs from an archive already on disk: no download, no progress, no
// lock, no coalescing, no time limit of its own. `destination` must not
// exist.
[[nodiscard]] Result<void> InstallFromArchive(const std::string& archive, const std::string& destination,
                                              const Model& model, const Context& ctx);

namespace internal {
using Downloader = http::Downloader;

// Install's work with `row` taken as the built-in row and `downloader` as
// the client; tests use it to point a row at a loopback server.
[[nodiscard]] Result<void> InstallRow(const std::string& destination, const Model& row,
                                                const ProgressFn& progress, const Context& ctx,
                                                const Downloader& downloader);
}  // namespace internal

}  // namespace tavik::asrmodels
