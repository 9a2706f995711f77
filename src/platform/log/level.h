// Log levels: signed integers where higher is more severe. The four named
// levels leave room for levels in between ("INFO+2").
#pragma once

#include <string>

namespace tavik::log {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two named ones is written
// as the lower name and the distance: "INFO+2", "DEBUG-1", "ERROR+4".
std::string LevelName(Level level);

}  // namespace tavik::log
