/*
 * Turns ".env" text into an ordered list of name and value pairs; the file reader only fetches the
 * text for the parser, which skips lines it cannot use instead of failing.
 */
#include "config/dotenv.h"

#include "base/file.h"
#include "base/strings.h"

namespace tavik::config {

EnvAssignments ParseDotEnv(std::string_view content) {
  EnvAssignments out;
  for (const std::string& raw : strings::Split(content, "\n")) {
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = strings::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = strings::TrimSpace(line.substr(0, eq));
    std::string_view value = strings::TrimSpace(line.substr(eq + 1));
    if (name.empty()) continue;
    // The size test keeps a lone quote, which is front and back at once: a value of one quote
    // stays, while two quotes become empty.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    out.emplace_back(name, value);
  }
  return out;
}

EnvAssignments ReadDotEnv(const std::string& path) {
  Result<std::string> content = ReadFile(path);
  // A missing or unreadable file means no assignments; nothing to report.
  if (!content) return {};
  return ParseDotEnv(*content);
}

}  // namespace tavik::config
