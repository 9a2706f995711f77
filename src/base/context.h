// Cancellation: a stop token plus an optional deadline, handed down to every
// blocking call (Go's context.Context, as far as the system uses it).
//
//   CancelSource src;                       // owner
//   Context ctx = src.context().WithTimeout(30s);
//   if (auto err = ctx.Err()) return Fail(*err);
//   src.Cancel();                           // ctx.Err() is now ErrCanceled
//
// Contexts are cheap copyable values; copies share state. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace tavik {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}

  static Context Background() { return Context(); }

  // A child that also ends at `deadline` (the earlier of the two deadlines).
  [[nodiscard]] Context WithDeadline(Clock::time_point deadline) const;
  [[nodiscard]] Context WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // ErrCanceled once stop was requested, ErrDeadlineExceeded once the
  // deadline passed, else nothing.
  [[nodiscard]] std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  bool Cancelled() const { return token_.stop_requested(); }

  const std::stop_token& token() const { return token_; }
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  // Time left before the deadline (nothing when there is none; zero when past).
  std::optional<Clock::duration> Remaining() const;

 private:
  friend class CancelSource;
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<void> keep_;  // the link to a parent's token, if any
};

// Owns a stop source; its contexts end when Cancel is called or, for a
// source made from a parent, when the parent ends by cancellation.
class CancelSource {
 public:
  CancelSource();
  explicit CancelSource(const Context& parent);
  void Cancel() { state_->source.request_stop(); }
  Context context() const;

 private:
  struct State {
    std::stop_source source;
    std::optional<std::stop_callback<std::function<void()>>> link;
  };
  std::shared_ptr<State> state_;
  std::optional<Context::Clock::time_point> deadline_;
};

}  // namespace tavik
