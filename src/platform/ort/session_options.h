// How a session is built: thread counts, graph optimisation, execution mode.
// The options are read when a session is created, so they may be released
// right after; one set may serve several sessions.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/ort/env.h"
#include "platform/ort/types.h"

extern "C" {
struct OrtSessionOptions;
}

namespace tavik::ort {

// Owns one OrtSessionOptions. Move-only; one thread at a time.
class SessionOptions {
 public:
  [[nodiscard]] static Result<SessionOptions> Create(const Env& env);

  ~SessionOptions();
  SessionOptions(SessionOptions&& other) noexcept;
  SessionOptions& operator=(SessionOptions&& other) noexcept;
  SessionOptions(const SessionOptions&) = delete;
  SessionOptions& operator=(const SessionOptions&) = delete;

  // Threads inside one operator; 0 lets the runtime choose (one per core).
  [[nodiscard]] Result<void> SetIntraOpThreads(int n);
  // Threads across operators; they matter only in ExecutionMode::kParallel.
  [[nodiscard]] Result<void> SetInterOpThreads(int n);
  [[nodiscard]] Result<void> SetGraphOptimizationLevel(GraphOptimizationLevel level);
  [[nodiscard]] Result<void> SetExecutionMode(ExecutionMode mode);
  // Saves the graph as optimised to `path` when a session is created.
  [[nodiscard]] Result<void> SetOptimizedModelFilePath(const std::string& path);
  // One of the runtime's session configuration keys ("session.…").
  [[nodiscard]] Result<void> AddConfigEntry(const std::string& key, const std::string& value);

  const OrtSessionOptions* get() const { return options_; }

 private:
  SessionOptions(const OrtApi* api, OrtSessionOptions* options) : api_(api), options_(options) {}

  const OrtApi* api_;
  OrtSessionOptions* options_;
};

}  // namespace tavik::ort
