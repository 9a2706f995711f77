// Where "daemon.toml" lives, the move from its older place, and the
// databases kept beside it.
//
//   if (!flag_config) MigrateLegacy();        // copies ~/.tavik/daemon.toml once
//   std::string path = ConfigPath();          // TAVIK_CONFIG, default, legacy
//   std::string history = HistoryDBPath(path);
//
// Each function reads the environment when it is called (a TAVIK_CONFIG line
// of ".env" counts once config::Load has copied it into the environment); the
// overloads with an Environment read that one instead. A file "exists" here
// when its status can be read through links and it is not a directory.
#pragma once

#include <string>
#include <string_view>

#include "config/environment.h"

namespace tavik::daemoncfg {

inline constexpr std::string_view kConfigFileName = "daemon.toml";

// XDG_CONFIG_HOME/tavik when that is not empty; else HOME/.config/tavik;
// with no home directory, the data directory's "config".
[[nodiscard]] std::string ConfigDir();
[[nodiscard]] std::string ConfigDir(const config::Environment& env);
// ConfigDir()/daemon.toml.
[[nodiscard]] std::string DefaultPath();
[[nodiscard]] std::string DefaultPath(const config::Environment& env);
// The data directory's daemon.toml, where older versions kept it.
[[nodiscard]] std::string LegacyPath();
[[nodiscard]] std::string LegacyPath(const config::Environment& env);

// "history.db" and "logs.db" in the directory of the configuration file in
// use, also of one named by TAVIK_CONFIG.
[[nodiscard]] std::string HistoryDBPath(std::string_view config_path);
[[nodiscard]] std::string LogDBPath(std::string_view config_path);
// "instance.lock" beside them: the service that holds a lock on it owns them.
[[nodiscard]] std::string InstanceLockPath(std::string_view config_path);

// A non-empty TAVIK_CONFIG as it is (not made absolute, not checked); else
// the default file when it exists; else the legacy file when it exists; else
// the default file, which does not exist yet.
[[nodiscard]] std::string ConfigPath();
[[nodiscard]] std::string ConfigPath(const config::Environment& env);

struct Migration {
  std::string path;     // the file to use
  bool copied = false;  // the legacy file was copied to `path` just now
};

// Copies the legacy file to the default place when only the legacy one
// exists: the default directory is created (0755) and the bytes go through a
// temporary sibling and a rename (0600), so a copy cut short never passes for
// the file. Any failure gives the legacy path, not copied, and nothing else
// (no message; the temporary file is removed). The legacy file is never
// changed. The caller logs "已迁移配置文件到新位置: %s（旧文件保留于 %s）".
[[nodiscard]] Migration MigrateLegacy();
[[nodiscard]] Migration MigrateLegacy(const config::Environment& env);

}  // namespace tavik::daemoncfg
