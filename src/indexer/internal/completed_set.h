// The content de-duplication of one folder run: two paths with the same
// content (a copy, a hard link) are never taken through the stages at the
// same time, and a content indexed to the end once in a run is not
// processed again in that run.
//
//   internal::completedSet set;                        // one per Run
//   auto claim = internal::claimContent(&set, hash, ctx);
//   if (!claim) return fail(claim.error());            // the run was cancelled
//   ...                                                // the stages
//   claim->Release(status == "done");
//
// A content hash is absent, then in flight (owned by exactly one worker),
// then absent again (the owner stopped short of "done") or completed for
// the rest of the run. A waiter wakes when the owner finishes; when the
// owner failed, one waiter becomes the new owner.
//
// Every function treats an absent set (nullptr) as no de-duplication: has
// is false, every claim owns, a release does nothing. Thread-safe.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace tavik::indexer::internal {

class completedSet {
 public:
  // Whether the content reached "done" in this run.
  bool has(const std::string& hash) const;

  struct Claim {
    bool owner = false;
    // Raised once the current owner finishes; none when not owner and the
    // content is completed already.
    std::shared_ptr<const bool> signal;
  };
  Claim claim(const std::string& hash);
  // Ends the ownership of `hash`, marks it completed when `completed`, and
  // wakes every waiter.
  void finish(const std::string& hash, bool completed);

  // Blocks until `signal` is raised or the context ends; false when the
  // context ended first.
  bool wait(const std::shared_ptr<const bool>& signal, const Context& ctx);

  size_t InflightForTesting() const;

 private:
  mutable std::mutex mu_;  // guards everything below, and the flags of the signals
  std::condition_variable_any raised_;
  std::set<std::string> m_;
  std::map<std::string, std::shared_ptr<bool>> inflight_;
};

// A worker's hold on one content: released exactly once, by Release or,
// as not completed, when it goes.
class ContentClaim {
 public:
  ContentClaim() = default;  // holds nothing
  ContentClaim(completedSet* set, std::string hash) : set_(set), hash_(std::move(hash)) {}
  ContentClaim(ContentClaim&& other) noexcept
      : set_(std::exchange(other.set_, nullptr)), hash_(std::move(other.hash_)), owner_(other.owner_) {}
  ContentClaim& operator=(ContentClaim&&) = delete;
  ContentClaim(const ContentClaim&) = delete;
  ~ContentClaim() { Release(false); }

  // The first call ends the hold; later calls do nothing.
  void Release(bool completed) {
    if (set_ == nullptr) return;
    std::exchange(set_, nullptr)->finish(hash_, completed);
  }
  // Whether this worker owns the content (also with no set at all).
  bool owner() const { return owner_; }

 private:
  friend Result<ContentClaim> claimContent(completedSet*, const std::string&, const Context&);
  completedSet* set_ = nullptr;
  std::string hash_;
  bool owner_ = true;
};

inline bool has(const completedSet* set, const std::string& hash) {
  return set != nullptr && set->has(hash);
}

// Becomes the owner of `hash`, waiting while another worker owns it. A
// content completed in this run gives a claim that owns nothing. Fails
// with the context's error when the run is cancelled during the wait: the
// caller must then leave the content alone, its owner may still be at work.
[[nodiscard]] Result<ContentClaim> claimContent(completedSet* set, const std::string& hash,
                                                const Context& ctx);

}  // namespace tavik::indexer::internal
