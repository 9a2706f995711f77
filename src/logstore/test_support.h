// Helpers of this component's tests: records with chosen times, a clock the
// test moves, and a writer for the failure lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/simulated_clock.h"
#include "logstore/hub.h"
#include "platform/log/handler.h"
#include "platform/log/writer.h"

namespace tavik::logstore::testing {

using TimePoint = std::chrono::system_clock::time_point;

// 2023-11-14 22:13:20.123 UTC.
inline constexpr int64_t kSomeTimeMs = 1700000000123;

inline TimePoint FromMillis(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

inline int64_t NowMillis(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
}

// A hub on `clock` (which outlives it) whose failure lines go to `errors`
// (may be null).
inline std::shared_ptr<Hub> NewHub(SimulatedClock& clock, std::shared_ptr<log::StringWriter> errors = nullptr) {
  HubOptions options;
  options.clock = &clock;
  options.errors = errors ? errors : std::make_shared<log::StringWriter>();
  return std::make_shared<Hub>(std::move(options));
}

inline void Emit(Hub& hub, log::Level level, std::string msg, std::vector<log::Attr> attrs = {},
                 int64_t ts_ms = kSomeTimeMs) {
  (void)hub.Handle(log::Record{FromMillis(ts_ms), level, std::move(msg), std::move(attrs)});
}

inline void Info(Hub& hub, std::string msg) { Emit(hub, log::Level::kInfo, std::move(msg)); }

inline std::vector<int64_t> Seqs(const Page& page) {
  std::vector<int64_t> seqs;
  for (const Entry& e : page.Logs) seqs.push_back(e.Seq);
  return seqs;
}

}  // namespace tavik::logstore::testing
