// Where a component hands the lines of its own log (a task's log, a sync
// run's, a download's progress), one whole line per call without its line
// end. An empty sink logs nothing; callers check before calling. Whether a
// sink may be called from several threads at once is its owner's to say.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "base/format.h"

namespace tavik {

using LogSink = std::function<void(std::string_view line)>;

// The same for a line still to be formatted: a format with Go verbs and its
// arguments (base/format.h), which the sink formats.
using FormatLogSink = std::function<void(std::string_view format, std::initializer_list<FmtArg> args)>;

}  // namespace tavik
