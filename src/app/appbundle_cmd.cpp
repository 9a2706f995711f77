/*
 * Parses the bundle command's flags and hands them to the packager with the process's version and
 * environment.
 */
#include "app/build_info.h"
#include "app/commands.h"
#include "app/package/app_bundle.h"
#include "app/package_cmd.h"
#include "base/environment.h"
#include "base/flag.h"

namespace tavik::app {

Result<void> cmdAppBundle(const std::vector<std::string>& args) {
  flag::FlagSet fs("appbundle");
  package::AppBundleFlags flags;
  // Help texts are picked by position, so the table's first three entries must stay in the order
  // out, bin, windowed.
  std::string* out = fs.String("out", "", package::kAppBundleFlagHelp[0].help);
  std::string* bin = fs.String("bin", "", package::kAppBundleFlagHelp[1].help);
  bool* windowed = fs.Bool("windowed", false, package::kAppBundleFlagHelp[2].help);
  if (Result<void> r = fs.Parse(args); !r) return r;
  // Held in a local so that the subscription lasts until runAppBundle has returned.
  const SignalSubscription stop = scratchGoesOnSignal();
  flags.out = *out;
  flags.bin = *bin;
  flags.windowed = *windowed;
  return package::runAppBundle(flags, Version(), Environment::Process());
}

}  // namespace tavik::app
