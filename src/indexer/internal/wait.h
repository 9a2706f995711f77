// Waiting on a condition variable until a predicate holds or a context ends.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace tavik::indexer::internal {

// Waits on `cv` (with `lock` held) until `pred` holds, the context's token
// is stopped or its deadline passes; returns whether `pred` holds.
template <typename Pred>
bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, const Context& ctx,
             Pred pred) {
  std::stop_token token = ctx.token();
  if (auto deadline = ctx.deadline()) return cv.wait_until(lock, token, *deadline, pred);
  return cv.wait(lock, token, pred);
}

}  // namespace tavik::indexer::internal
