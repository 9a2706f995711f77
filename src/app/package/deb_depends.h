// The Depends entries of a Debian package for the shared libraries its ELF
// files link, worked out on the packing machine without dpkg-dev, the way
// dpkg-shlibdeps works them out: each DT_NEEDED library is looked for where
// the dynamic loader looks, and the package holding that file is read from
// the dpkg database. Where that package's symbols file has a block for the
// library, the entry is the block's dependency template at the highest
// minimal version among the symbols the files take from the library (and
// at least the block's smallest); else the package's shlibs line for the
// library; else the package's bare name.
//
//   auto deps = dependsFromDpkg({"/tmp/w/tavik", "/tmp/w/lib/vec0.so"}, DpkgLibraries{});
//   // "libc6 (>= 2.34)", "libstdc++6 (>= 12)", ...
//
// A library that cannot be found, or that no installed package holds, is an
// error naming it: a package that leaves it out would not start. Reads the
// file system only; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::package {

// The loader's directories for `ld_so_conf` and what it includes, then the
// system's own ones, multiarch first.
std::vector<std::string> loaderLibraryDirs(const std::string& ld_so_conf = "/etc/ld.so.conf");

struct DpkgLibraries {
  std::string dpkg_dir = "/var/lib/dpkg";  // holds info/<package>.list, .symbols and .shlibs
  std::vector<std::string> library_dirs = loaderLibraryDirs();
};

// Entries in the order the files first link them, then the alternative
// templates symbols ask for, each once. A library that is one of
// `elf_files` (by file name) comes with the package and is skipped; run
// paths relative to a file ($ORIGIN) are not searched. A symbols file with
// a minimal version dpkg would refuse is an error naming it.
[[nodiscard]] Result<std::vector<std::string>> dependsFromDpkg(const std::vector<std::string>& elf_files,
                                                               const DpkgLibraries& system);

}  // namespace tavik::package
