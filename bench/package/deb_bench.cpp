// writeDebPackage of a 200 MB executable with two icons and the desktop
// entry against `dpkg-deb --build -Zgzip --root-owner-group` of the same
// tree in the same run, printed as a time ratio (ours / theirs). The best of
// three runs each, from a warm page cache.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/package/deb_package.h"
#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "bench/support/measure.h"
#include "platform/process/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// 200 * 1048576 = 209,715,200 bytes.
constexpr size_t kExecutableBytes = 200u << 20;

// f times itself and returns seconds, which lets it leave work outside its own clock. The huge
// start value is replaced by the first run.
template <typename F>
double Best(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) best = std::min(best, f());
  return best;
}

// Ends the program with status 1, so a failed step never leads to a printed ratio.
void Must(const tavik::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    std::exit(1);
  }
}

// Executable-like bytes: real machine code from the system's programs,
// repeated up to the size, so the compressor sees what it will meet.
std::string ExecutableBytes() {
  std::string code;
  for (const char* p : {"/usr/bin/dpkg", "/usr/bin/tar", "/usr/bin/gzip", "/usr/bin/cmake"}) {
    // A program that can't be read is skipped; the others still supply code.
    if (auto b = tavik::ReadFile(p)) code += *b;
  }
  // The fallback also keeps the loop below finite, since appending from an empty string would
  // never reach the size. The literal is split because E is a hex digit and would otherwise join
  // the \x7f escape.
  if (code.empty()) code = "\x7f" "ELF";
  std::string out;
  out.reserve(kExecutableBytes);
  while (out.size() < kExecutableBytes) out.append(code, 0, std::min(code.size(), kExecutableBytes - out.size()));
  return out;
}

}  // namespace

int main() {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-deb-");
  const std::string& dir = scratch.path();
  const std::string root = tavik::path::Join(dir, "root");
  struct File {
    std::string dest;
    std::string body;
    int64_t mode;
  };
  std::string png(300000, '\0');
  // Fixed arithmetic instead of a random source, so every run packs the same bytes. The cast keeps
  // the low eight bits after the shift: i = 1 gives 324027, stored as 187.
  for (size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 2654435761u) >> 13);
  const File files[] = {
      {"/usr/local/bin/tavik", ExecutableBytes(), 0755},
      {"/usr/share/icons/hicolor/256x256/apps/tavik.png", png.substr(0, 80000), 0644},
      {"/usr/share/icons/hicolor/512x512/apps/tavik.png", png, 0644},
      {"/usr/share/applications/tavik.desktop",
       "[Desktop Entry]\nType=Application\nName=Tavik\nExec=/usr/local/bin/tavik desktop\nIcon=tavik\n", 0644}};
  std::vector<tavik::package::debData> data;
  std::string md5sums;
  for (const File& f : files) {
    // dest starts with a slash, so plain concatenation puts it below root.
    std::string p = root + f.dest;
    Must(tavik::MakeDirs(tavik::path::Dir(p)));
    Must(tavik::WriteFile(p, f.body, static_cast<mode_t>(f.mode)));
    // Pairs the installed path with the file on disk, so both sides are given the same tree.
    data.push_back({f.dest, p, f.mode});
    // md5sums paths are relative to the file system root, hence substr(1): "usr/local/bin/tavik".
    md5sums += tavik::Sprintf("%s  %s\n", tavik::Md5Hex(f.body), f.dest.substr(1));
  }
  // These fields must match the ones passed to writeDebPackage below, or the two packages would
  // differ in content.
  const std::string control = tavik::package::debControl("tavik", "0.1.4", "amd64", "Tavik <t@example.com>", "",
                                                         "ffmpeg", "Tavik\nline two\nline three");
  // dpkg-deb takes its control data from DEBIAN inside the tree. Both files are written here,
  // before any clock starts.
  Must(tavik::MakeDirs(root + "/DEBIAN"));
  Must(tavik::WriteFile(root + "/DEBIAN/control", control));
  Must(tavik::WriteFile(root + "/DEBIAN/md5sums", md5sums));

  const std::string ours_out = tavik::path::Join(dir, "ours.deb");
  const std::string theirs_out = tavik::path::Join(dir, "theirs.deb");
  double ours = Best(3, [&] {
    auto start = Clock::now();
    Must(tavik::package::writeDebPackage(ours_out, data, "tavik", "0.1.4", "amd64", "Tavik <t@example.com>", "",
                                         "ffmpeg", "Tavik\nline two\nline three"));
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  double theirs = Best(3, [&] {
    // The clock starts before the process does, so dpkg-deb's start-up is part of its time.
    auto start = Clock::now();
    tavik::process::Outcome out = tavik::process::Run(
        {.program = "dpkg-deb", .args = {"--build", "-Zgzip", "--root-owner-group", root, theirs_out},
         .output = tavik::process::Output::kCombined},
        {});
    if (!out.ok()) {
      std::fprintf(stderr, "dpkg-deb: %s\n%s\n", out.error->what(), out.stdout_text.c_str());
      std::exit(1);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  // Above 1 means ours is slower: 1200 ms against 1000 ms prints 1.20x, just at the goal.
  std::printf("writeDebPackage of a 200 MB executable: %.0f ms, dpkg-deb --build -Zgzip: %.0f ms, "
              "time ratio %.2fx (goal <= 1.2x)\n",
              ours * 1e3, theirs * 1e3, ours / theirs);
  return 0;
}
