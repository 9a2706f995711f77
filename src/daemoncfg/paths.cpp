/*
 * Builds the paths of the configuration file and of its neighbours from an environment, chooses
 * between the default and the legacy file, and copies the latter. Most functions only join text;
 * the choice also looks at the disk, and the migration is the one that writes. The overloads
 * without a parameter pass on the process environment.
 */
#include "daemoncfg/paths.h"

#include <sys/stat.h>

#include "base/file.h"
#include "base/path.h"
#include "config/paths.h"
#include "daemoncfg/internal/replace_file.h"

namespace tavik::daemoncfg {
namespace {

}  // namespace

std::string ConfigDir(const config::Environment& env) {
  if (std::string_view xdg = env.Get("XDG_CONFIG_HOME"); !xdg.empty()) {
    return path::Join(xdg, "tavik");
  }
  if (std::string_view home = env.Get("HOME"); !home.empty()) {
    return path::Join({home, ".config", "tavik"});
  }
  return path::Join(config::DefaultDataDir(env), "config");
}

std::string DefaultPath(const config::Environment& env) {
  return path::Join(ConfigDir(env), kConfigFileName);
}

std::string LegacyPath(const config::Environment& env) {
  return path::Join(config::DefaultDataDir(env), kConfigFileName);
}

std::string HistoryDBPath(std::string_view config_path) {
  return path::Join(path::Dir(config_path), "history.db");
}

std::string LogDBPath(std::string_view config_path) {
  return path::Join(path::Dir(config_path), "logs.db");
}

std::string InstanceLockPath(std::string_view config_path) {
  return path::Join(path::Dir(config_path), "instance.lock");
}

std::string ConfigPath(const config::Environment& env) {
  if (std::string_view explicit_path = env.Get("TAVIK_CONFIG"); !explicit_path.empty()) {
    return std::string(explicit_path);
  }
  // Asking for the default first matters after a migration, when both files exist and the old one
  // must no longer be chosen.
  std::string def = DefaultPath(env);
  if (ExistsNotDir(def)) return def;
  std::string legacy = LegacyPath(env);
  if (ExistsNotDir(legacy)) return legacy;
  return def;
}

Migration MigrateLegacy(const config::Environment& env) {
  std::string def = DefaultPath(env);
  if (ExistsNotDir(def)) return {def, false};
  std::string legacy = LegacyPath(env);
  if (!ExistsNotDir(legacy)) return {def, false};
  Result<std::string> bytes = ReadFile(legacy);
  // From here on a legacy file is known to exist, so a failure returns its path; the default would
  // name a file that is not there.
  if (!bytes) return {legacy, false};
  if (!MakeDirs(path::Dir(def), 0755)) return {legacy, false};
  // The directory is made first because the temporary file is created beside the target.
  if (!internal::ReplaceFile(def, *bytes)) return {legacy, false};
  return {def, true};
}

std::string ConfigDir() { return ConfigDir(config::Environment::Process()); }
std::string DefaultPath() { return DefaultPath(config::Environment::Process()); }
std::string LegacyPath() { return LegacyPath(config::Environment::Process()); }
std::string ConfigPath() { return ConfigPath(config::Environment::Process()); }
Migration MigrateLegacy() { return MigrateLegacy(config::Environment::Process()); }

}  // namespace tavik::daemoncfg
