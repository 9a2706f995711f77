/*
 * Cleans a path and replaces a leading tilde with the home directory passed in, failing only when
 * a tilde meets an empty home.
 */
#include "server/admin/home_path.h"

#include "base/path.h"
#include "base/strings.h"

namespace tavik::server {

Result<std::string> ResolveUserHomePath(std::string_view pattern, std::string_view home) {
  std::string p = path::Clean(strings::TrimSpace(pattern));
  // "~bob/x" matches none of these forms and is returned as an ordinary path.
  const bool tilde = p == "~" || p.starts_with("~/") || p.starts_with("~\\");
  if (!tilde) return p;
  if (home.empty()) return Fail(std::string(kNoHomeDir));
  if (p == "~") return std::string(home);
  return path::Join(home, std::string_view(p).substr(2));
}

}  // namespace tavik::server
