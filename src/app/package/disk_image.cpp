#include "app/package/disk_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/package/app_bundle.h"
#include "app/package/apple_tools.h"
#include "app/package/step_helpers.h"
#include "app/package/copy_tree.h"
#include "app/package/output_file.h"
#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/utf8.h"
#include "platform/archive/writer.h"

namespace tavik::package {
namespace {

Result<void> AddEntry(archive::ZipWriter& zip, const std::string& name, const std::string& src, uint32_t mode) {
  OwnedFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Fail(Error::FromErrno("open", src, errno));
  Result<void> r = zip.Create(name, mode);
  std::string buf(256 * 1024, '\0');
  while (r) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = Fail(Error::FromErrno("read", src, errno));
      break;
    }
    if (n == 0) break;
    r = zip.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return r;
}

Result<void> AddEntries(archive::ZipWriter& zip, const std::string& executable, const std::string& gui,
                        const std::string& bundle_dir) {
  if (auto r = AddEntry(zip, "tavik.exe", executable, 0755); !r) return Fail(Errorf("打入 tavik.exe: %w", r.error()));
  if (!gui.empty()) {
    if (auto r = AddEntry(zip, "tavik-gui.exe", gui, 0755); !r) {
      return Fail(Errorf("打入 tavik-gui.exe: %w", r.error()));
    }
  }
  if (bundle_dir.empty()) return {};
  auto walked = walkTree(bundle_dir, [&](const std::string& p, const std::string& rel,
                                         const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) return {};
    if (!S_ISREG(st.st_mode)) return Fail(specialFileError(p));
    const uint32_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
    return AddEntry(zip, "resources/bundled/" + validUTF8Name(rel), p, mode);
  });
  if (!walked) return Fail(Errorf("打入随包资产: %w", walked.error()));
  return {};
}

}  // namespace

std::string validUTF8Name(std::string_view s) {
  std::string out;
  bool in_bad_run = false;
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::DecodeRune(s, i);
    if (d.rune == utf8::kRuneError && d.width == 1) {
      if (!in_bad_run) out += "_";
      in_bad_run = true;
      i += 1;
      continue;
    }
    in_bad_run = false;
    out.append(s.substr(i, d.width));
    i += d.width;
  }
  return out;
}

Result<void> buildZipPortable(const std::string& output, const std::string& executable,
                              const std::string& gui_executable, const std::string& bundle_dir) {
  // Whatever is at the name, a link too, gives way to the finished archive.
  return writeOutputFile(output, 0644, OutputReplace::kEntry, [&](const archive::WriteSink& w) -> Result<void> {
    archive::ZipWriter zip(w);
    if (auto r = AddEntries(zip, executable, gui_executable, bundle_dir); !r) return r;
    return zip.Close();
  });
}

Result<void> injectBundleResources(const std::string& app, const std::string& bundle_dir, AppleSigner& signer,
                                   bool notarize) {
  if (bundle_dir.empty()) return {};
  if (auto r = copyTree(bundle_dir, path::Join(app, "Contents/Resources/bundled")); !r) {
    return Fail(Errorf("放入随包资产: %w", r.error()));
  }
  if (auto r = signer.SignApp(app); !r) {
    if (notarize) return Fail(Errorf("随包资产注入后重签名失败，无法公证: %w", r.error()));
    Print(Sprintf("⚠️  随包资产注入后重签名失败（降级为未签名）: %v\n", r.error()));
  }
  return {};
}

Result<void> buildDMG(const std::string& output, std::string_view executable, const std::string& icon_png,
                      const std::string& work_dir, const std::string& bundle_dir, bool notarize, AppleSigner& signer,
                      std::string_view version, const std::vector<std::string>& companions) {
  // hdiutil makes the image in a folder of its own, beside the output or,
  // where its folder takes no new names, under TMPDIR, under the output's
  // file name, so a failed hdiutil leaves what was there as it was. The
  // image takes the output's name as soon as it is made and is signed and
  // notarised there: every tool and message names the output, and a failed
  // signing or notarisation leaves the image built. Made first, so an
  // output nothing can replace fails before anything is built.
  auto staging = makeStagingFolder(output, OutputReplace::kEntry);
  if (!staging) return Fail(staging.error());
  const std::string root = path::Join(work_dir, "dmg-root");
  if (auto r = MakeDirs(root, 0755); !r) return r;
  const std::string app = path::Join(root, "Tavik.app");
  if (auto r = buildApp(app, executable, true, icon_png, &signer, version, companions); !r) return r;
  if (auto r = injectBundleResources(app, bundle_dir, signer, notarize); !r) return r;
  const std::string link = path::Join(root, "Applications");
  int rc;
  do {
    rc = ::symlink("/Applications", link.c_str());
  } while (rc != 0 && errno == EINTR);
  // The system's link error names the operation, both paths and the cause.
  if (rc != 0) return Fail(Error::FromErrno("symlink /Applications", link, errno));
  const std::string image = staging->path().empty() ? output : path::Join(staging->path(), path::Base(output));
  if (apple::ToolRun r = apple::HdiutilCreate(root, image); !r.ok()) {
    return Fail(ToolFailure("hdiutil 创建镜像", *r.error, r.output));
  }
  if (image != output) {
    if (auto r = placeOutputFile(image, output, OutputReplace::kEntry); !r) return r;
    *staging = ScratchPath();
  }
  if (auto r = signer.SignDMG(output); !r) {
    // Notarising an unsigned image cannot succeed; with the switch on the
    // build must not report as done what was asked and not done.
    if (notarize) return Fail(Errorf("DMG 签名失败，无法公证: %w", r.error()));
    Print(Sprintf("⚠️  DMG 签名失败（降级为未签名）: %v\n", r.error()));
    return {};
  }
  if (notarize) {
    if (auto r = signer.NotarizeDMG(output); !r) return Fail(Errorf("DMG 公证失败: %w", r.error()));
  }
  return {};
}

}  // namespace tavik::package
