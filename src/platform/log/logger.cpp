/*
 * Routes log calls to one process-wide handler kept in an atomic slot. The free functions load a
 * shared pointer of their own for each call, so a handler that SetDefault replaces meanwhile stays
 * alive until the call is done. Levels are tested before a record is built, and Emit stamps the
 * time.
 */
#include "platform/log/logger.h"

#include <atomic>
#include <chrono>

#include "platform/log/line_handler.h"
#include "platform/log/writer.h"

namespace tavik::log {

namespace {

std::shared_ptr<Handler> StderrHandler() { return NewTextHandler(StderrWriter()); }

// Never destroyed: threads may still log while static destructors run.
std::atomic<std::shared_ptr<Handler>>& Slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Handler>>(StderrHandler());
  return *slot;
}

void Emit(Handler& h, Level level, std::string_view msg, std::vector<Attr> attrs) {
  if (!h.Enabled(level)) return;
  Record r{std::chrono::system_clock::now(), level, std::string(msg), std::move(attrs)};
  (void)h.Handle(r);
}

}  // namespace

Logger::Logger(std::shared_ptr<Handler> handler)
    : handler_(handler ? std::move(handler) : StderrHandler()) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Emit tests the level too; testing here first spares a disabled call the copy of its attribute
  // list.
  if (!handler_->Enabled(level)) return;
  Emit(*handler_, level, msg, std::vector<Attr>(attrs));
}

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  Emit(*handler_, level, msg, std::move(attrs));
}

std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> handler) {
  if (!handler) handler = StderrHandler();
  return Slot().exchange(std::move(handler));
}

Logger Default() { return Logger(Slot().load()); }

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Default().Log(level, msg, attrs);
}

void Print(std::string_view line) {
  const std::shared_ptr<Handler> h = Slot().load();
  if (!h->Enabled(Level::kInfo)) return;
  // One newline goes at most, so "two\n\n" is logged as "two\n". back() needs the empty test
  // before it.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Emit(*h, Level::kInfo, line, {});
}

}  // namespace tavik::log
