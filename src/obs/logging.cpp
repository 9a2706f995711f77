/*
 * Builds the process log handler from two environment settings and the caller's extras, then
 * installs it as the default. SetupLogging has newHandler make the line handler, puts it first in
 * a list and wraps the list in a fanoutHandler when it holds more than one entry. From there a
 * record goes to the handlers one after another, each applying its own level, so a strict base
 * handler does not starve the extras.
 */
#include "obs/logging.h"

#include <cstdlib>
#include <string>

#include "base/environment.h"
#include "base/strings.h"
#include "obs/internal/log_handlers.h"
#include "platform/log/line_handler.h"
#include "platform/log/logger.h"

namespace tavik::obs {

namespace internal {

namespace {
log::Level ParseLevel(std::string_view text) {
  const std::string t = strings::AsciiLower(strings::TrimSpace(text));
  if (t == "debug") return log::Level::kDebug;
  if (t == "warn" || t == "warning") return log::Level::kWarn;
  if (t == "error") return log::Level::kError;
  return log::Level::kInfo;
}
}  // namespace

std::shared_ptr<log::Handler> newHandler(std::shared_ptr<log::Writer> writer,
                                         std::string_view level_text,
                                         std::string_view format_text) {
  const log::HandlerOptions options{ParseLevel(level_text)};
  if (strings::EqualFoldAscii(strings::TrimSpace(format_text), "json")) {
    return log::NewJSONHandler(std::move(writer), options);
  }
  return log::NewTextHandler(std::move(writer), options);
}

bool fanoutHandler::Enabled(log::Level level) const {
  for (const auto& h : hs_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

Result<void> fanoutHandler::Handle(const log::Record& record) {
  Result<void> first;
  for (const auto& h : hs_) {
    // The fan-out's own Enabled is true if just one handler wants the level, so each is asked
    // again before it gets the record.
    if (!h->Enabled(record.level)) continue;
    Result<void> r = h->Handle(record);
    // first starts as a success and takes only the first failure: with results ok, A, B it ends as
    // A.
    if (!r && first) first = std::move(r);
  }
  return first;
}

std::shared_ptr<log::Handler> fanoutHandler::WithAttrs(std::vector<log::Attr> attrs) {
  std::vector<std::shared_ptr<log::Handler>> next;
  next.reserve(hs_.size());
  // attrs is not moved here, because each later handler needs the same full list.
  for (const auto& h : hs_) next.push_back(h->WithAttrs(attrs));
  return std::make_shared<fanoutHandler>(std::move(next));
}

std::shared_ptr<log::Handler> fanoutHandler::WithGroup(std::string_view name) {
  std::vector<std::shared_ptr<log::Handler>> next;
  next.reserve(hs_.size());
  for (const auto& h : hs_) next.push_back(h->WithGroup(name));
  return std::make_shared<fanoutHandler>(std::move(next));
}

}  // namespace internal

void SetupLogging(std::shared_ptr<log::Writer> writer,
                  std::vector<std::shared_ptr<log::Handler>> extra) {
  if (!writer) writer = log::StderrWriter();
  const Environment env = Environment::Process();
  std::vector<std::shared_ptr<log::Handler>> hs;
  hs.push_back(internal::newHandler(std::move(writer), env.Get("TAVIK_LOG_LEVEL"), env.Get("TAVIK_LOG_FORMAT")));
  for (auto& h : extra) {
    if (h) hs.push_back(std::move(h));
  }
  // Plain lines (log::Print) always go through the process handler, so
  // installing it routes them as well.
  if (hs.size() == 1) {
    log::SetDefault(std::move(hs.front()));
  } else {
    log::SetDefault(std::make_shared<internal::fanoutHandler>(std::move(hs)));
  }
}

}  // namespace tavik::obs
