// The environment fix-up of the desktop shell, run once at the start of a
// window run: the platform's usual program folders joined to PATH (on macOS
// Homebrew's and /usr/local's, which a program started from the Dock lacks),
// and the system's proxy settings copied into the proxy variables, for the
// programs started afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/host.h"

namespace tavik::desktop {

// The folders PATH should hold on `os` (HostOS's names), in this order:
// on "darwin" Homebrew's and /usr/local's; elsewhere only /usr/local's, the
// one place of the Linux file system layout a session may leave out.
const std::vector<std::string>& pathCandidates(std::string_view os);

// Whether `dir` is one of the ":"-separated elements of `list`.
bool pathInList(std::string_view list, std::string_view dir);
// The PATH with the missing candidates of `os` in front and those
// candidates joined with ":"; nothing when none is missing.
std::optional<std::pair<std::string, std::string>> mergedPath(std::string_view path,
                                                              std::string_view os = HostOS());
void mergePath();

struct ScutilProxy {
  std::string http;
  std::string https;
  std::string socks;
  std::string exceptions;  // comma-separated, no blanks
};
// The proxies of `scutil --proxy` output.
ScutilProxy parseScutilProxy(std::string_view output);
// The variables to set for `proxy`: each only where `env` lacks it (a
// variable present with an empty value is kept).
EnvAssignments proxyAssignments(const ScutilProxy& proxy, const Environment& env);
// Runs `scutil --proxy` and sets what proxyAssignments gives; without
// scutil (or when it fails) nothing, silently.
void mergeSystemProxy();

// mergePath, then mergeSystemProxy.
void bootstrapEnv();

// The start-menu shortcut of another platform; nothing here.
void ensureStartMenuShortcut(const std::string& config_dir);

}  // namespace tavik::desktop
