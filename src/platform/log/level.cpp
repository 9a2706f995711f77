/*
 * Names a level by the closest named level at or below it plus the distance; anything under DEBUG
 * counts down from DEBUG, so -8 becomes "DEBUG-4".
 */
#include "platform/log/level.h"

namespace tavik::log {

namespace {
std::string Named(const char* base, int distance) {
  std::string s = base;
  if (distance == 0) return s;
  // to_string supplies the minus itself, so just the plus is added.
  if (distance > 0) s.push_back('+');
  s += std::to_string(distance);
  return s;
}
}  // namespace

std::string LevelName(Level level) {
  const int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return Named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return Named("INFO", l);
  if (l < static_cast<int>(Level::kError)) return Named("WARN", l - static_cast<int>(Level::kWarn));
  return Named("ERROR", l - static_cast<int>(Level::kError));
}

}  // namespace tavik::log
