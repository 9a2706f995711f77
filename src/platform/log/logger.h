// The process logger and its call forms.
//
//   log::Info("已添加目录", {{"path", dir}, {"videos", n}});
//   log::Warn("⚠️  向量库不可用", {{"err", err}});
//   log::Printf("📥 新文件: %s", path);          // a plain line: one info record
//   log::Logger db = log::Default().With({{"db", path}});
//   db.Debug("连接已打开");
//
// There is one process-wide handler. Until SetDefault installs another, it is
// a text handler on standard error at level info. Every call form, also
// Printf, makes a record and hands it to that handler; nothing is formatted
// when the handler is not enabled for the level. All functions are
// thread-safe and may be called at any time, also during static destruction.
#pragma once

#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "platform/log/handler.h"

namespace tavik::log {

// A handle on a handler. Cheap to copy; thread-safe.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler);

  bool Enabled(Level level) const { return handler_->Enabled(level); }
  // Handler failures are dropped: a logger has nowhere to report them.
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::kError, msg, attrs); }

  [[nodiscard]] Logger With(std::vector<Attr> attrs) const { return Logger(handler_->WithAttrs(std::move(attrs))); }
  [[nodiscard]] Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }

  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;  // never null
};

// Installs `handler` as the process handler and gives back the one it
// replaces; null puts back the standard-error text handler.
std::shared_ptr<Handler> SetDefault(std::shared_ptr<Handler> handler);
// A logger on the current process handler.
Logger Default();

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::kError, msg, attrs); }

// A plain line: one info record whose message is `line` without one final
// newline, with no attributes.
void Print(std::string_view line);
// Print of Sprintf(format, args...) (Go verbs, see base/format.h).
template <typename... Args>
void Printf(std::string_view format, const Args&... args) {
  if (!Default().Enabled(Level::kInfo)) return;
  Print(Sprintf(format, args...));
}

}  // namespace tavik::log
