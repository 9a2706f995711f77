// How a log record becomes an engine-log line, and how a line is matched by
// a filter. Shared by the hub's memory and database paths; pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logstore/hub.h"
#include "platform/log/handler.h"

namespace tavik::logstore::internal {

// "error", "warn" or "info": levels 8 and up are errors, 4 to 7 warnings;
// below that the message itself decides ("❌" anywhere: error, else "⚠"
// anywhere: warning). Attributes are not looked at.
[[nodiscard]] std::string_view Classify(log::Level level, std::string_view message);

// The message followed by " key=value" for each attribute, values in their
// default text form (lazy values resolved first).
[[nodiscard]] std::string FormatMessage(const log::Record& record);

// At most `max_bytes` bytes of `text`: the longest valid UTF-8 prefix of the
// first `max_bytes` bytes followed by kCutMarker, or `text` itself when it is
// short enough.
[[nodiscard]] std::string Truncate(std::string text, size_t max_bytes = kMaxMessageBytes);

// A filter prepared for matching many entries: `Q` lower-cased once.
class Matcher {
 public:
  explicit Matcher(const Filter& filter);

  struct Match {
    bool without_levels = false;  // everything but the level condition (for Counts)
    bool whole = false;
  };
  Match Test(const Entry& entry) const;

 private:
  const Filter& filter_;
  std::string q_lower_;
};

}  // namespace tavik::logstore::internal
