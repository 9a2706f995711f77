// The desktop's login items: programs the user's session starts at login.
// Here an XDG autostart entry "<id>.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart when that variable is empty), which starts the
// running executable with the given arguments.
//
//   Result<gui::LoginItems> items = gui::LoginItems::ForUser("Tavik");
//   items->Enable("com.tavik.desktop", {"desktop"});
//   Result<bool> on = items->Enabled("com.tavik.desktop");
//
// An item is enabled while its entry exists and does not say Hidden=true
// (how a desktop hides an entry the user switched off). Thread-compatible:
// each call reads or writes the one entry file.
#pragma once

#include <string>
#include <vector>

#include "base/environment.h"
#include "base/error.h"

namespace tavik::gui {

class LoginItems {
 public:
  // The user's autostart folder and the running executable; an error when
  // neither XDG_CONFIG_HOME nor the home directory is known.
  [[nodiscard]] static Result<LoginItems> ForUser(std::string app_name,
                                                  const Environment& env = Environment::Process());
  LoginItems(std::string app_name, std::string autostart_dir, std::string executable);

  // Writes the entry (replacing an older one).
  [[nodiscard]] Result<void> Enable(const std::string& id, const std::vector<std::string>& args) const;
  // Removes the entry; none is fine.
  [[nodiscard]] Result<void> Disable(const std::string& id) const;
  [[nodiscard]] Result<bool> Enabled(const std::string& id) const;

  std::string EntryPath(const std::string& id) const;
  // The Exec value for `program` and `args` by the Desktop Entry rules: an
  // argument holding a reserved character goes in double quotes (with ",
  // `, $ and \ escaped inside), "%" is doubled, and the value's own string
  // escapes come last (so a backslash in a quoted argument is four).
  static std::string ExecValue(const std::string& program, const std::vector<std::string>& args);

 private:
  std::string app_name_;
  std::string dir_;
  std::string executable_;
};

}  // namespace tavik::gui
