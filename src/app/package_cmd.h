// The package command's own pieces: default output names, the Debian
// artefact, a plain file copy and the end of a build that a signal stops.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/signals.h"
#include "base/error.h"

namespace tavik::app {

// Relative to the working directory, under "dist".
[[nodiscard]] std::string defaultPackageOut(std::string_view target, std::string_view arch, bool bundle);

// The executable, an ELF file (stripped where binutils is installed), the
// files it loads (`companions`, ELF files too, stripped alike, in the
// private library directory under /usr/local), icons at 256 and 512 pixels
// when `icon` is given, and the desktop entry, packed into `out`. Depends
// holds the packages of what the ELF files link (by dpkg-shlibdeps, else
// through the dpkg database) above ffmpeg, the window's toolkits, the
// panel's fonts and the player's GStreamer plugins; a library that cannot
// be placed fails the build.
[[nodiscard]] Result<void> buildDebArtifact(const std::string& out, std::string_view arch, std::string_view version,
                                            std::string_view exe, const std::string& icon, const std::string& work,
                                            const std::vector<std::string>& companions = {});

// For as long as it lives, SIGINT, SIGTERM or SIGHUP removes the build's
// scratch files and folders (its temporary output, staging and work
// folders) and then ends the process by that signal, the old output left as
// it was. From then on a write past the file-size limit (ulimit -f) is an
// error of that write: SIGXFSZ is ignored.
[[nodiscard]] SignalSubscription scratchGoesOnSignal();

// The whole source written to `dst` with mode 0644.
[[nodiscard]] Result<void> copyFile(const std::string& src, const std::string& dst);

}  // namespace tavik::app
