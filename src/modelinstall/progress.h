// The progress record every model installation reports, in the shape the
// configuration panel shows for all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json/record.h"

namespace tavik::modelinstall {

struct Progress {
  // "waiting", "downloading", "extracting", "validating", then one of the
  // final states "ready", "error", "cancelled".
  std::string state = {};
  int64_t downloaded = 0;   // bytes counted so far
  int64_t total = 0;        // bytes expected; 0 when unknown
  std::string error = {};   // the text of the error that ended the installation
  std::string note = {};    // a free remark
};
BOOST_DESCRIBE_STRUCT(Progress, (), (state, downloaded, total, error, note))

inline json::FieldTable JsonFields(const Progress*) {
  return {{"error", {.omit_empty = true}}, {"note", {.omit_empty = true}}};
}

// Receives a copy of the whole record at every change, on the installing
// thread; the download waits for it, so it should return quickly.
using ProgressFn = std::function<void(const Progress&)>;

inline bool IsFinalState(std::string_view state) {
  return state == "ready" || state == "error" || state == "cancelled";
}

}  // namespace tavik::modelinstall
