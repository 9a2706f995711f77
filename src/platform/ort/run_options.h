// Options of one model run; here they carry the terminate flag through which
// a run is stopped from another thread. Session::Run makes its own from the
// caller's stop token, so few callers need this type directly.
#pragma once

#include "base/error.h"
#include "platform/ort/env.h"

extern "C" {
struct OrtRunOptions;
}

namespace tavik::ort {

// Owns one OrtRunOptions. Move-only. Terminate and Unterminate may be called
// from any thread, also while a run that uses the options is under way.
class RunOptions {
 public:
  [[nodiscard]] static Result<RunOptions> Create(const Env& env);

  ~RunOptions();
  RunOptions(RunOptions&& other) noexcept;
  RunOptions& operator=(RunOptions&& other) noexcept;
  RunOptions(const RunOptions&) = delete;
  RunOptions& operator=(const RunOptions&) = delete;

  // Makes every run that uses these options fail soon, those under way and
  // those started later, until Unterminate: the flag stays set.
  [[nodiscard]] Result<void> Terminate() const;
  [[nodiscard]] Result<void> Unterminate() const;

  const OrtRunOptions* get() const { return options_; }

 private:
  friend class Session;  // makes its own per run, from the api alone
  RunOptions(const OrtApi* api, OrtRunOptions* options) : api_(api), options_(options) {}

  const OrtApi* api_;
  OrtRunOptions* options_;
};

}  // namespace tavik::ort
