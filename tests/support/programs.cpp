#include "tests/support/programs.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/process/process.h"

namespace tavik::testsupport {

Result<std::string> RequireProgram(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kPackages = {
      {"ffmpeg", "ffmpeg"},   {"ffprobe", "ffmpeg"}, {"espeak-ng", "espeak-ng"},
      {"sox", "sox"},         {"python3", "python3"},
  };
  auto found = process::LookPath(name);
  if (found) return found;
  auto pkg = kPackages.find(name);
  return Fail(Errorf("test needs the program %s, which is not on PATH (%s; scripts/setup installs it): %w",
                     name, pkg == kPackages.end() ? std::string("install it")
                                                 : "apt-get install " + std::string(pkg->second),
                     found.error()));
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavik-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();  // no scratch space: nothing can run
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() { (void)RemoveAll(path_); }

std::string TempDir::Join(std::string_view name) const { return path::Join(path_, name); }

}  // namespace tavik::testsupport
