#include "plugin/plugin.h"

namespace tavik::plugin {

// Out of line, so the two interfaces' vtables live in this one object file.
Host::~Host() = default;
Plugin::~Plugin() = default;

}  // namespace tavik::plugin
