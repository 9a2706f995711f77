// The TOML form of the daemon configuration record. Not for other components.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "daemoncfg/config.h"

namespace tavik::daemoncfg::internal {

// Decodes TOML text into a new record; nothing is validated. Keys the record
// does not know are ignored. Failures name the line: "line 3, column 9: ..."
// for syntax, "line 4: watch.debounce: expected string, found integer" for a
// value of the wrong type. Values never appear in the messages, so a
// mistyped secret is not echoed into a log.
[[nodiscard]] Result<Config> DecodeToml(std::string_view text);

// The record as TOML: keys in the record's order, the plain keys of a table
// before its sub-tables; empty values of keys that are left out when empty
// are not written, nor are tables whose values are all empty. DecodeToml
// gives back an equal record (text that is not UTF-8 is repaired, as TOML
// can only hold UTF-8).
[[nodiscard]] std::string EncodeToml(const Config& cfg);

}  // namespace tavik::daemoncfg::internal
