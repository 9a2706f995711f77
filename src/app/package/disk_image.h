// The macOS disk image (the windowed app next to a link to /Applications,
// compressed read-only UDZO, volume "Tavik"), the portable Windows zip
// archive, and the placing of an offline asset bundle inside an app.
//
//   auto r = buildDMG("dist/Tavik.dmg", exe_bytes, icon_png, work, bundle_dir, notarize, signer, version);
//   auto z = buildZipPortable("dist/tavik-windows.zip", exe, gui_exe, bundle_dir);
//
// The archive takes its name only once whole, in place of whatever entry
// held it (a link too); a failed build leaves that entry as it was. So does
// a failed hdiutil for the image. The caller removes its work directory.
// Thread-compatible.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/package/apple_signer.h"
#include "base/error.h"

namespace tavik::package {

// Copies the bundle (when `bundle_dir` is not empty) to
// Contents/Resources/bundled and re-signs the app. A failed re-sign is a
// warning, unless `notarize` is on: an app whose signature no longer
// matches cannot pass notarisation, so the build fails instead.
[[nodiscard]] Result<void> injectBundleResources(const std::string& app, const std::string& bundle_dir,
                                                 AppleSigner& signer, bool notarize = false);

// "dmg-root" in `work_dir` holds Tavik.app and the link Applications ->
// /Applications; `hdiutil` makes the image, the signer signs it and, with
// `notarize`, has it notarised. With `notarize` on, a signing failure fails
// the build (no unsigned image passes as notarised); without it, it is a
// warning. `version` is the program's version text for the app's plist;
// `companions` go beside the executable in the app (buildApp). hdiutil
// makes the image in a hidden folder beside the output (under TMPDIR where
// the output's folder takes no new names), under the output's file name;
// once made, it takes the output's name and is signed and notarised there,
// so a failed signing or notarisation leaves it built.
[[nodiscard]] Result<void> buildDMG(const std::string& output, std::string_view executable,
                                    const std::string& icon_png, const std::string& work_dir,
                                    const std::string& bundle_dir, bool notarize, AppleSigner& signer,
                                    std::string_view version, const std::vector<std::string>& companions = {});

// tavik.exe (0755), tavik-gui.exe (0755) when given, and every regular file
// of the bundle as "resources/bundled/<relative path>" (0755 with any
// execute bit, else 0644, invalid UTF-8 in names as "_"), in walk order.
[[nodiscard]] Result<void> buildZipPortable(const std::string& output, const std::string& executable,
                                            const std::string& gui_executable, const std::string& bundle_dir);

// Go's strings.ToValidUTF8(s, "_"): each run of invalid bytes becomes one "_".
std::string validUTF8Name(std::string_view s);

}  // namespace tavik::package
