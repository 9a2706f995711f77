// Text and JSON line handlers, in the forms of Go's log/slog handlers.
//
// Text:  time=2024-05-01T10:00:00.123+08:00 level=INFO msg="扫描 完成" files=3 db.reads=2
// JSON:  {"time":"2024-05-01T10:00:00.123456789+08:00","level":"INFO","msg":"扫描 完成","files":3,"db":{"reads":2}}
//
// One record is one line, handed to the writer as one Write while the
// handler's lock is held, so lines from many threads never interleave. The
// lock is shared by every handler derived through WithAttrs and WithGroup.
// Times are local with the zone. In text lines a key, the message or a value
// is double-quoted with Go escapes (Quote) when it is empty or holds a blank,
// "=", a double quote, white space, a character that does not print or
// invalid UTF-8, so a record never spans lines. JSON lines repair invalid
// UTF-8 to U+FFFD, give durations in nanoseconds and non-finite floats as the
// texts "NaN", "+Inf", "-Inf". A record with the zero time has no time key.
#pragma once

#include <memory>

#include "platform/log/handler.h"
#include "platform/log/writer.h"

namespace tavik::log {

struct HandlerOptions {
  Level level = Level::kInfo;  // least level written
};

std::shared_ptr<Handler> NewTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options = {});
std::shared_ptr<Handler> NewJSONHandler(std::shared_ptr<Writer> writer, HandlerOptions options = {});

}  // namespace tavik::log
