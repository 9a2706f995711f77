/*
 * Combines a stop token with an optional deadline, and passes a parent's cancellation on to child
 * sources through a callback on the parent's token.
 */
#include "base/context.h"

#include <functional>

namespace tavik {

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

std::optional<Error> Context::Err() const {
  // Tested first, so cancellation wins when the deadline has passed too.
  if (token_.stop_requested()) return ErrCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

CancelSource::CancelSource() : state_(std::make_shared<State>()) {}

CancelSource::CancelSource(const Context& parent) : state_(std::make_shared<State>()) {
  // The token carries no deadline, so it is copied separately.
  deadline_ = parent.deadline();
  // Weak, because the state stores the callback: a strong pointer would form a cycle and leak.
  std::weak_ptr<State> weak = state_;
  // If the parent has already stopped, emplace runs the callback at once and the child starts
  // cancelled.
  state_->link.emplace(parent.token(), std::function<void()>([weak] {
                         if (auto s = weak.lock()) s->source.request_stop();
                       }));
}

Context CancelSource::context() const {
  Context c(state_->source.get_token());
  c.deadline_ = deadline_;
  // Keeps the link to the parent alive when the context outlives this source.
  c.keep_ = state_;
  return c;
}

}  // namespace tavik
