// The lines code hands to its log sink (base/log_sink.h), kept for a test
// to read.
//
//   testsupport::LineLog log;
//   auto runner = NewTaskRunner(..., log.Sink(), ...);
//   EXPECT_TRUE(log.Has("[task t1] 开始索引 /v"));
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_sink.h"

namespace tavik::testsupport {

// Thread-safe: the sink may be called from any thread while the test reads.
// The sink refers to the object, which must outlive every call.
class LineLog {
 public:
  LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether `line` was logged, whole.
  bool Has(std::string_view line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavik::testsupport
