// Test-only: what an offline bundle is assembled from without a network.
// A packaging machine's ~/.tavik with every model the bundle takes (a
// speech model the catalogue's validation accepts, the voice-activity file,
// the multimodal files as sparse files of their declared sizes), and a
// download cache pre-filled with small release archives of the tools for
// one target platform, each under the name the fetchers look it up by.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/package_bundle.h"
#include "asrmodels/catalog.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "doctor/ffmpeg.h"
#include "doctor/onnxruntime.h"
#include "doctor/speech.h"
#include "doctor/test_support.h"
#include "multimodal/model_catalog.h"

namespace tavik::app::bundle_fixture {

// The sherpa-onnx folder name of a platform (its archive without ".tar.bz2").
inline std::string SherpaDir(std::string_view goos, std::string_view goarch) {
  std::string name = *doctor::SherpaAssetName(goos, goarch);
  return name.substr(0, name.size() - std::string_view(".tar.bz2").size());
}

// The files of the default speech model under <home>/.tavik/models/asr, the
// voice-activity model, and the multimodal model's files: those with a
// declared size as sparse files of exactly that size, the others small.
inline void FillLocalModels(const std::string& home) {
  const std::string data = path::Join(home, ".tavik");
  auto model = asrmodels::Lookup(kBundleASRModel);
  ASSERT_TRUE(model);
  auto required = asrmodels::internal::RequiredFiles(*model);
  ASSERT_TRUE(required) << required.error().message();
  const std::string model_dir = asrmodels::Dir(data, model->id);
  for (const std::string& rel : *required) {
    ASSERT_TRUE(MakeDirs(path::Dir(path::Join(model_dir, rel))));
    ASSERT_TRUE(WriteFile(path::Join(model_dir, rel), std::string(2048, 'm')));
  }
  ASSERT_TRUE(asrmodels::Validate(model_dir, *model)) << "the fixture model must validate";
  ASSERT_TRUE(WriteFile(path::Join(data, "models/silero_vad.onnx"), "vad bytes"));

  const std::string mm = path::Join(data, "models/multimodal/" + std::string(kBundleMultimodalModel));
  ASSERT_TRUE(MakeDirs(mm));
  const std::optional<multimodal::Model> gemma = multimodal::Lookup(kBundleMultimodalModel);
  ASSERT_TRUE(gemma);
  for (const multimodal::FileSource& f : gemma->files) {
    const std::string p = path::Join(mm, f.name);
    if (f.size <= 0) {
      ASSERT_TRUE(WriteFile(p, "{\"file\": \"" + f.name + "\"}"));
      continue;
    }
    OwnedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0) << p;
    ASSERT_EQ(::pwrite(fd.get(), "onnx", 4, 0), 4);  // a little data, the rest a hole
    ASSERT_EQ(::ftruncate(fd.get(), f.size), 0) << p;
  }
}

// The cache names of a platform's tool downloads, as the fetchers ask for
// them: the ffmpeg files by their address's last element, the sherpa-onnx
// and ONNX Runtime archives by their release names.
struct ToolArchives {
  std::vector<std::string> ffmpeg;  // one zip (windows) or two gzip files
  std::string sherpa;
  std::string ort;
};

inline ToolArchives ToolArchiveNames(std::string_view goos, std::string_view goarch) {
  ToolArchives names;
  auto plan = doctor::internal::ffmpegPlanFor(doctor::ProcessFetcher().sources(), goos, goarch);
  EXPECT_TRUE(plan) << plan.error().message();
  if (!plan->zip_url.empty()) names.ffmpeg.push_back(path::Base(plan->zip_url));
  for (const auto& d : plan->downloads) names.ffmpeg.push_back(path::Base(d.url));
  names.sherpa = *doctor::SherpaAssetName(goos, goarch);
  names.ort = *doctor::OrtAssetFor(goos, goarch);
  return names;
}

// Writes the archives into `cache`. Their members, once unpacked: ffmpeg
// and ffprobe holding "<magic> <name>" ("MZ" for Windows, "mach-o" for
// macOS, "ELF" for Linux);
// sherpa-onnx's bin/sherpa-onnx, bin/sherpa-onnx-vad-with-offline-asr and
// one library in lib/; ONNX Runtime's library holding "<magic> ort". Each
// archive also carries members the unpackers leave out.
inline ToolArchives FillToolCache(const std::string& cache, std::string_view goos, std::string_view goarch) {
  ToolArchives names = ToolArchiveNames(goos, goarch);
  EXPECT_TRUE(MakeDirs(cache));
  const bool windows = goos == "windows";
  const std::string magic = windows ? "MZ" : goos == "darwin" ? "mach-o" : "ELF";
  const std::string libs = windows              ? "'sherpa-onnx-c-api.dll', 'onnxruntime.dll'"
                           : goos == "darwin" ? "'libsherpa-onnx-c-api.dylib', 'libonnxruntime.1.30.0.dylib'"
                                              : "'libsherpa-onnx-c-api.so', 'libonnxruntime.so.1.30.0'";
  std::string script = "exe = '" + std::string(windows ? ".exe" : "") + "'\nmagic = b'" + magic +
                       "'\nwindows = " + (windows ? "True" : "False") + "\nsherpa_lib, ort_lib = " + libs +
                       "\nffmpeg = [";
  for (const std::string& n : names.ffmpeg) script += "'" + n + "', ";
  script += "]\nsherpa = '" + names.sherpa + "'\nort = '" + names.ort + "'\n";
  script += R"(
if windows:
    top = ffmpeg[0][:-len('.zip')] + '/'
    with zipfile.ZipFile(ffmpeg[0], 'w') as z:
        zadd(z, top, mode=0o040755)
        for name in ('ffmpeg.exe', 'ffprobe.exe', 'ffplay.exe'):
            zadd(z, top + 'bin/' + name, magic + b' ' + name.encode(), mode=0o100755)
        zadd(z, top + 'LICENSE.txt', b'GPL')
else:
    for gz in ffmpeg:
        tool = gz.split('-')[0]
        open(gz, 'wb').write(gzip.compress(magic + b' ' + tool.encode()))
top = sherpa[:-len('.tar.bz2')] + '/'
with tarfile.open(sherpa, 'w:bz2') as t:
    add(t, top, typ=tarfile.DIRTYPE)
    add(t, top + 'bin/sherpa-onnx' + exe, magic + b' sherpa', mode=0o755)
    add(t, top + 'bin/sherpa-onnx-vad-with-offline-asr' + exe, magic + b' vad-asr', mode=0o755)
    add(t, top + 'lib/' + sherpa_lib, magic + b' lib')
    add(t, top + 'include/sherpa-onnx/c-api.h', b'/* header */')
top = ort[:-len('.zip')] + '/' if windows else ort[:-len('.tgz')] + '/'
if windows:
    with zipfile.ZipFile(ort, 'w') as z:
        zadd(z, top + 'lib/' + ort_lib, magic + b' ort')
        zadd(z, top + 'lib/onnxruntime_providers_shared.dll', b'MZ')
        zadd(z, top + 'include/onnxruntime_c_api.h', b'/* header */')
else:
    with tarfile.open(ort, 'w:gz') as t:
        add(t, top + 'lib/' + ort_lib, magic + b' ort')
        add(t, top + 'include/onnxruntime_c_api.h', b'/* header */')
)";
  doctor::testing_support::RunPython(cache, script);
  std::error_code ec;
  std::filesystem::remove(path::Join(cache, "make.py"), ec);
  return names;
}

}  // namespace tavik::app::bundle_fixture
