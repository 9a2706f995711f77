// Login autostart: through the framework's login-item service when there
// is one, else through a launch-agent property list of our own in
// ~/Library/LaunchAgents.
#pragma once

#include <string>
#include <string_view>

#include "base/environment.h"
#include "base/error.h"
#include "desktop/shell.h"

namespace tavik::desktop {

inline constexpr char kLoginItemID[] = "com.tavik.desktop";
inline constexpr char kLaunchAgentFile[] = "com.tavik.desktop.plist";

// &, <, >, " and ' as XML entities, in that order.
std::string escapeXML(std::string_view s);
// The launch agent's property list for the executable at `exe`.
std::string launchAgentPlist(const std::string& exe);

// ~/Library/LaunchAgents/com.tavik.desktop.plist; an unknown home is the error.
[[nodiscard]] Result<std::string> getLaunchAgentPath(const Environment& env = Environment::Process());
// Whether the file exists and is not a directory.
[[nodiscard]] Result<bool> isAutoStartEnabled(const Environment& env = Environment::Process());
// Writes the file for the running executable, or removes it.
[[nodiscard]] Result<void> setAutoStartEnabled(bool enabled, const Environment& env = Environment::Process());

// The state and the switch as the bridge uses them: the framework's
// login-item service when the application has one, else the launch agent.
[[nodiscard]] Result<bool> autoStartState(const App& app);
[[nodiscard]] Result<void> switchAutoStart(const App& app, bool enabled);

}  // namespace tavik::desktop
