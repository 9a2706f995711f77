// One row of the environment check.
#pragma once

#include <string>

namespace tavik::doctor {

// Whether one tool, runtime or model is usable, as shown to the user. It
// has no serialised form; it is only printed.
struct Status {
  std::string Component;  // the row's fixed label
  bool OK = false;
  std::string Detail;  // a path, model id, endpoint or the error; may be empty

  bool operator==(const Status&) const = default;
};

}  // namespace tavik::doctor
