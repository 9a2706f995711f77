// The JSON form of the whole settings record: one object with every field
// under its own name, in declared order. Used where two settings records
// must compare by text (the model managers' readiness cache keys).
//
//   std::string sig = config::SettingsJSON(cfg);   // {"Addr":"…","AdminToken":…}
//
// Every field is covered: a field added to Config without a name here
// fails the build. Thread-safe.
#pragma once

#include <string>

#include "config/settings.h"

namespace tavik::config {

[[nodiscard]] std::string SettingsJSON(const Config& cfg);

}  // namespace tavik::config
