// Records and the handler interface through which they leave a logger.
//
// A Handler decides which levels it wants (Enabled), writes records
// (Handle), and makes derived handlers that add attributes (WithAttrs) or put
// later attributes under a group name (WithGroup). Handlers are shared by the
// loggers derived from them, hence shared_ptr; a handler may give itself back
// from WithAttrs or WithGroup when it ignores bound attributes and groups.
// Every handler must be thread-safe: records come from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/log/level.h"
#include "platform/log/value.h"

namespace tavik::log {

struct Record {
  TimePoint time;  // of the call; the zero time means "unknown"
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;  // in the order given
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;

  virtual bool Enabled(Level level) const = 0;
  // Writes one record. Handle gets a const record, so a handler passing it on
  // cannot change what the next handler sees.
  [[nodiscard]] virtual Result<void> Handle(const Record& record) = 0;
  [[nodiscard]] virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  [[nodiscard]] virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

}  // namespace tavik::log
