/*
 * Tests asset naming, the staged replacement of the sherpa-onnx runtime, and the preparation that
 * installs missing speech parts one caller at a time. The archive tests run real downloads against
 * a local Mirror with small tar files made in Python. Most preparation tests use FakeInstallers,
 * which write plausible files into a SpeechHome and count their calls, while Progresses records
 * the states that callers would see. The concurrency tests hold the first caller inside the
 * runtime installer through a gate, so that a second one has to wait for the slot.
 */
#include "doctor/speech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "base/file.h"
#include "base/host.h"
#include "asr/select.h"
#include "asr/sherpa.h"
#include "config/settings.h"
#include "doctor/internal/unpack.h"
#include "doctor/test_support.h"

namespace tavik::doctor {
namespace {

using testing_support::LogLines;
using testing_support::Mirror;
using testing_support::Reply;
using testing_support::RunPython;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::Tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The program that the engines are expected to pick for an offline model; the fake runtime must
// contain it, and the path check with the real installer ends in it.
constexpr std::string_view kOffline = "sherpa-onnx-vad-with-offline-asr";
constexpr std::string_view kStreamingModel = "sherpa-onnx-streaming-paraformer-bilingual-zh-en";

TEST(SherpaAssetNameTest, OneArchivePerSupportedPlatform) {
  // Two names break the pattern: macOS on amd64 gets the universal2 build, and Linux on arm64
  // carries an extra "-cpu" suffix.
  struct Case {
    std::string_view os, arch, want;
  } cases[] = {
      {"darwin", "arm64", "sherpa-onnx-v1.13.8-osx-arm64-shared.tar.bz2"},
      {"darwin", "amd64", "sherpa-onnx-v1.13.8-osx-universal2-shared.tar.bz2"},
      {"linux", "amd64", "sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2"},
      {"linux", "arm64", "sherpa-onnx-v1.13.8-linux-aarch64-shared-cpu.tar.bz2"},
      {"windows", "amd64", "sherpa-onnx-v1.13.8-win-x64-shared-MT-Release.tar.bz2"},
  };
  for (const Case& c : cases) {
    auto got = SherpaAssetName(c.os, c.arch);
    ASSERT_TRUE(got.has_value()) << c.os << "/" << c.arch;
    EXPECT_EQ(*got, c.want);
  }
  // The refusal tells the user what to do instead, so the whole message is compared and not just
  // the failure.
  auto arm = SherpaAssetName("windows", "arm64");
  ASSERT_FALSE(arm.has_value());
  EXPECT_EQ(arm.error().message(),
            "暂不支持的平台上自动安装 sherpa-onnx: windows/arm64，请手动安装后配置 TAVIK_ASR_BIN");
  // Only strings are built from this source; no request is made.
  Fetcher f({.sherpa_onnx = "https://mirror.example/sk"});
  EXPECT_EQ(*SherpaURL(f, "linux", "amd64"),
            "https://mirror.example/sk/v1.13.8/sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2");
  // The voice-activity model sits under its own release tag, so its address has no runtime version
  // in it.
  EXPECT_EQ(SileroVADURL(f.sources()), "https://mirror.example/sk/asr-models/silero_vad.onnx");
}

// A release archive of the runtime: its recognisers (shell scripts that
// pass the executable test), a library, files that are not wanted, and
// decoys that try to leave the directory.
std::string MakeRuntimeArchive(const TempDir& d, const std::string& name, const std::string& version) {
  // The version is passed as a Python bytes literal because the script joins it to file contents,
  // which are bytes. It ends up in the library file, where tests can tell one release from the
  // next.
  RunPython(d.path(), "name = '" + name + "'; version = b'" + version + "'\n" + R"(
top = name[:-len('.tar.bz2')] + '/'
with tarfile.open(name, 'w:bz2') as t:
    add(t, top, typ=tarfile.DIRTYPE)
    add(t, top + 'bin/', typ=tarfile.DIRTYPE)
    add(t, top + 'bin/sherpa-onnx-vad-with-offline-asr', b'#!/bin/sh\necho ' + version + b'\n', mode=0o755)
    add(t, top + 'bin/sherpa-onnx', b'#!/bin/sh\n', mode=0o755)
    add(t, top + 'lib/libsherpa-onnx-c-api.so', b'ELF' + version)
    add(t, top + 'include/sherpa-onnx/c-api.h', b'/* */')
    add(t, top + 'README.md', b'readme')
    add(t, '../x', b'escape')
    add(t, '/abs', b'escape')
    add(t, top[:-1] + '//abs', b'escape')
    add(t, 'toplevel', b'escape')
    add(t, top + 'bin/out', typ=tarfile.SYMTYPE, link='../../../../etc')
)");
  // The bytes are returned for a mirror to serve; the file also stays in `d` for tests that unpack
  // from disk.
  return *ReadFile(d.Join(name));
}

// A fixed Linux name works on any host, since the tests using it pass the platform explicitly and
// never run the programs.
const std::string kLinuxAsset = "sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2";

TEST(FetchSherpaToTest, ReplacesTheRuntimeAsAWholeAndKeepsItOnFailure) {
  TempDir d;
  std::string archive = MakeRuntimeArchive(d, kLinuxAsset, "one");
  bool broken = false;
  // Both broken and archive are captured by reference, so changing them between fetches changes
  // what the server answers.
  Mirror mirror([&](const std::string& p) {
    if (broken || p != "/sherpa/v1.13.8/" + kLinuxAsset) return Reply().Status(404);
    return Reply().Body(archive);
  });
  const Fetcher f = mirror.MakeFetcher();
  const std::string dest = d.Join("tools/sherpa-onnx-v1.13.8-linux-x64-shared");
  LogLines log;
  ASSERT_TRUE(FetchSherpaTo(f, dest, "linux", "amd64", log.logf(), {}).has_value());
  // Neither the unwanted files nor the decoys appear. That includes the link "bin/out", which lies
  // under bin/ but points out of the directory.
  EXPECT_THAT(Tree(dest), ElementsAre("bin/", "bin/sherpa-onnx", "bin/sherpa-onnx-vad-with-offline-asr", "lib/",
                                      "lib/libsherpa-onnx-c-api.so"));
  // Six entries are the runtime directory itself plus the five listed above; a leftover staging
  // directory would raise the number.
  EXPECT_THAT(Tree(d.Join("tools")).size(), 6u);  // nothing beside it, no staging left
  EXPECT_THAT(log.lines(), ::testing::Contains("  ✓ bin/sherpa-onnx-vad-with-offline-asr"));

  // A second release replaces the first as a whole.
  ASSERT_TRUE(WriteFile(path::Join(dest, "bin/stale"), "old").has_value());
  // Assigning to archive is enough to publish a new release on the mirror, under the same name and
  // address.
  archive = MakeRuntimeArchive(d, kLinuxAsset, "two");
  ASSERT_TRUE(FetchSherpaTo(f, dest, "linux", "amd64", Discard(), {}).has_value());
  // The stale file was never part of a release; it would survive if the new files were merely
  // unpacked over the old ones.
  EXPECT_FALSE(ExistsNotDir(path::Join(dest, "bin/stale")));
  EXPECT_EQ(*ReadFile(path::Join(dest, "lib/libsherpa-onnx-c-api.so")), "ELFtwo");

  // A failed download leaves it in place and no staging directory behind.
  broken = true;
  auto r = FetchSherpaTo(f, dest, "linux", "amd64", Discard(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "下载 " + *SherpaURL(f, "linux", "amd64") + ": HTTP 404");
  // Still the second release: the failed third fetch must neither empty the directory nor bring
  // back the first.
  EXPECT_EQ(*ReadFile(path::Join(dest, "lib/libsherpa-onnx-c-api.so")), "ELFtwo");
  EXPECT_THAT(Tree(d.Join("tools")), ::testing::Contains("sherpa-onnx-v1.13.8-linux-x64-shared/"));
  EXPECT_EQ(Tree(d.Join("tools")).size(), 6u);

  // The parent "other" must not exist either, because the platform is checked before any directory
  // is made.
  auto unsupported = FetchSherpaTo(f, d.Join("other/x"), "windows", "arm64", Discard(), {});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_FALSE(std::filesystem::exists(d.Join("other")));
}

TEST(ExtractSherpaArchiveTest, UnpacksALocalArchiveTheSameWay) {
  TempDir d;
  MakeRuntimeArchive(d, kLinuxAsset, "local");
  // The parent "bundle" does not exist yet, so unpacking from disk has to create it as well.
  const std::string dest = d.Join("bundle/sherpa");
  ASSERT_TRUE(ExtractSherpaArchive(d.Join(kLinuxAsset), dest, nullptr).has_value());  // no log wanted
  EXPECT_THAT(Tree(dest), ElementsAre("bin/", "bin/sherpa-onnx", "bin/sherpa-onnx-vad-with-offline-asr", "lib/",
                                      "lib/libsherpa-onnx-c-api.so"));
  EXPECT_THAT(Tree(d.Join("bundle")).size(), 6u);
}

// A model directory that passes the catalogue's checks for `model`.
void WriteModel(const std::string& dir, const asrmodels::Model& model) {
  // A failed ASSERT leaves only this helper and the caller goes on, so a problem here surfaces
  // later as a model that does not validate.
  ASSERT_TRUE(MakeDirs(dir).has_value());
  for (const auto& [option, file] : model.files) {
    // The .onnx files get 4096 bytes of filler and any other file gets two lines of token and
    // number. Keep both acceptable to the catalogue's checks, or the preparations below fail at
    // their last test.
    std::string data = file.ends_with(".onnx") ? std::string(4096, '\x08') : "a 0\nb 1\n";
    ASSERT_TRUE(WriteFile(path::Join(dir, file), data).has_value());
  }
}

// The data directory of a test, with the sherpa-cli engine chosen so that
// the readiness test looks at files only.
struct SpeechHome {
  // Has to be declared first, since env and data are both built from its path.
  TempDir home;
  ScopedEnv env{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  std::string data = path::Join(home.path(), ".tavik");

  // Without a model id the settings name no catalogue model, which is the case that needs force.
  config::Config Config(std::string_view model = {}) const {
    config::Config cfg;
    cfg.ASREngine = "sherpa-cli";
    cfg.ASRLocalModel = std::string(model);
    return cfg;
  }
  // The suffix "-test" belongs to no release asset, so these tests also rely on the engines
  // finding a runtime without knowing its exact directory name.
  std::string Runtime() const { return path::Join(data, "tools/sherpa-onnx-v1.13.8-test"); }
  // Catalogue models live under their id here; the default model prepared by force goes to
  // "models/sense-voice" instead.
  std::string ModelDir(std::string_view id) const { return path::Join({data, "models/asr", id}); }
  std::string Vad() const { return path::Join(data, "models/silero_vad.onnx"); }
};

// Installers that do their work on the file system, counting their calls;
// `gate`, when set, is waited on inside the runtime installer.
struct FakeInstallers {
  // Keeps a reference, so the SpeechHome must outlive this object.
  explicit FakeInstallers(const SpeechHome& h) : home(h) {}
  const SpeechHome& home;
  // Atomic because preparations on two threads may share one FakeInstallers.
  std::atomic<int> runtime = 0, model = 0, file = 0;
  std::optional<Error> runtime_error;
  std::function<void()> gate;

  // The returned functions capture this object and not a copy, so calls through any result of Get
  // change the same counters.
  SpeechInstallers Get() {
    return {
        .runtime = [this](const Logf& logf, const Context&) -> Result<void> {
          // Counted before the gate, so a call that is still blocked is already included.
          ++runtime;
          if (gate) gate();
          logf("  ✓ %s", {"bin/sherpa-onnx"});
          // Fails after logging, so a failing run also yields a "preparing" record before
          // "failed".
          if (runtime_error) return Fail(*runtime_error);
          const std::string bin = path::Join(home.Runtime(), "bin");
          if (auto r = MakeDirs(bin); !r) return r;
          // Both programs are written with mode 0755 because the readiness test wants an
          // executable file, not just an existing one.
          for (std::string_view p : {kOffline, std::string_view("sherpa-onnx")}) {
            if (auto r = WriteFile(path::Join(bin, p), "#!/bin/sh\n", 0755); !r) return r;
          }
          return {};
        },
        .model = [this](const std::string& dir, const asrmodels::ProgressFn& progress, const asrmodels::Model& m,
                        const Context&) -> Result<void> {
          ++model;
          asrmodels::Progress p;
          // A state that prepareASR does not produce itself; seeing it in the records shows that
          // the model installer's progress is passed on unchanged.
          p.state = "extracting";
          if (progress) progress(p);
          // This installer reports success even if writing went wrong; the closing CheckConfig of
          // the preparation is what would notice.
          WriteModel(dir, m);
          return {};
        },
        .file = [this](const std::string& url, const std::string& dest, const Logf&, const Context&) {
          ++file;
          // Shows that the address comes from vad_url in the installer set and not from a fixed
          // source.
          EXPECT_EQ(url, "https://mirror.invalid/asr-models/silero_vad.onnx");
          return WriteFile(dest, "vad model");
        },
        .vad_url = "https://mirror.invalid/asr-models/silero_vad.onnx",
    };
  }
};

// Collects progress under a lock, because records may arrive on a preparing thread while the test
// reads States. Reading seen directly is fine only once that preparation has ended.
struct Progresses {
  std::mutex mu;
  std::vector<asrmodels::Progress> seen;
  asrmodels::ProgressFn fn() {
    return [this](const asrmodels::Progress& p) {
      std::lock_guard lock(mu);
      seen.push_back(p);
    };
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& p : seen) out.push_back(p.state);
    return out;
  }
};

TEST(PrepareASRTest, ForceInstallsTheLegacyLayoutInOrder) {
  SpeechHome h;
  FakeInstallers fake{h};
  Progresses got;
  config::Config cfg = h.Config();
  // Makes sure that the fresh home is not ready, since a ready one would end after a single
  // "ready" record.
  ASSERT_FALSE(asr::CheckConfig(cfg).has_value());
  auto r = internal::prepareASR(cfg, got.fn(), true, fake.Get(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // "preparing" stems from the fake runtime's one log line and "extracting" from the fake model;
  // the other four are sent by the preparation itself.
  EXPECT_THAT(got.States(), ElementsAre("runtime", "preparing", "downloading", "extracting", "vad", "ready"));
  // The indexes follow the list above: 0 is "runtime", 1 is "preparing" and 4 is "vad".
  EXPECT_EQ(got.seen[0].note, "正在下载转写运行时…");
  EXPECT_EQ(got.seen[1].note, "  ✓ bin/sherpa-onnx");
  EXPECT_EQ(got.seen[4].note, "正在下载人声检测模型…");
  // The default model went into the legacy directory, the voice-activity
  // model beside it.
  EXPECT_TRUE(nonemptyFile(path::Join(h.data, "models/sense-voice/model.int8.onnx")));
  EXPECT_EQ(*ReadFile(h.Vad()), "vad model");
  EXPECT_TRUE(asr::CheckConfig(cfg).has_value());

  // Without force and without a catalogue model nothing is prepared.
  Progresses quiet;
  // A second, empty home is needed because the first is ready by now and would succeed without
  // installing anything.
  SpeechHome other;
  FakeInstallers untouched{other};
  auto plain = internal::prepareASR(other.Config(), quiet.fn(), false, untouched.Get(), {});
  ASSERT_FALSE(plain.has_value());
  // The caller gets the readiness test's own error, with nothing wrapped around it.
  EXPECT_EQ(plain.error().message(), asr::CheckConfig(other.Config()).error().message());
  EXPECT_THAT(quiet.States(), IsEmpty());
  EXPECT_EQ(untouched.runtime + untouched.model + untouched.file, 0);
}

TEST(PrepareASRTest, InstallsOnlyWhatIsMissing) {
  const std::string sense(kDefaultSpeechModel);
  // The last three numbers are the expected calls to each installer. In the second case the
  // runtime exists, so it is not called (0), while the model (1) and the empty voice-activity file
  // (1) are installed.
  struct Case {
    const char* name;
    std::string model;
    bool runtime_there, model_there;
    std::vector<std::string> want;
    int runtime, models, files;
  } cases[] = {
      {"only the voice-activity model", sense, true, true, {"vad", "ready"}, 0, 0, 1},
      {"only the model", sense, true, false, {"downloading", "extracting", "vad", "ready"}, 0, 1, 1},
      {"a streaming model needs no voice-activity model", std::string(kStreamingModel), false, false,
       {"runtime", "preparing", "downloading", "extracting", "ready"}, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechHome h;
    FakeInstallers fake{h};
    if (c.runtime_there) {
      // Borrows the fake installer to lay down the runtime, which also raises its counter; that is
      // why the counter is reset before the real run.
      ASSERT_TRUE(fake.Get().runtime(Discard(), {}).has_value());
    }
    if (c.model_there) WriteModel(h.ModelDir(c.model), *asrmodels::Lookup(c.model));
    ASSERT_TRUE(MakeDirs(path::Dir(h.Vad())).has_value());
    ASSERT_TRUE(WriteFile(h.Vad(), "").has_value());  // empty: not usable
    fake.runtime = 0;
    Progresses got;
    auto r = internal::prepareASR(h.Config(c.model), got.fn(), false, fake.Get(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The streaming case ends in "ready" although its voice-activity file is still empty, so that
    // file is not required there.
    EXPECT_EQ(got.States(), c.want);
    EXPECT_EQ(fake.runtime, c.runtime);
    EXPECT_EQ(fake.model, c.models);
    EXPECT_EQ(fake.file, c.files);
  }
}

TEST(PrepareASRTest, FailuresStopThePreparationAndAreReported) {
  const std::string sense(kDefaultSpeechModel);
  // Each setup breaks one thing in an otherwise empty home. The first three must stop before any
  // installer runs; the last one stops in the runtime installer, so the model is never reached.
  struct Case {
    const char* name;
    std::function<void(config::Config&, FakeInstallers&, const SpeechHome&)> setup;
    std::string want;  // the error, also the "failed" record's text
    int runtime, models;
  } cases[] = {
      {"unknown model", [](config::Config& c, FakeInstallers&, const SpeechHome&) { c.ASRLocalModel = "nope"; },
       "未知的语音转写模型 \"nope\"", 0, 0},
      {"custom program that fails its test",
       [](config::Config& c, FakeInstallers&, const SpeechHome& h) { c.ASRBin = h.data + "/no-such-bin"; },
       "", 0, 0},
      {"custom model directory is only tested",
       [](config::Config& c, FakeInstallers&, const SpeechHome& h) { c.ASRModelDir = h.data + "/custom"; },
       "自定义模型目录校验失败: ", 0, 0},
      {"runtime installer fails",
       [](config::Config&, FakeInstallers& f, const SpeechHome&) { f.runtime_error = Error("network down"); },
       "network down", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechHome h;
    FakeInstallers fake{h};
    config::Config cfg = h.Config(sense);
    c.setup(cfg, fake, h);
    Progresses got;
    auto r = internal::prepareASR(cfg, got.fn(), false, fake.Get(), {});
    ASSERT_FALSE(r.has_value());
    // This case has no fixed text: the expected message comes from the executable test itself. Its
    // empty want would match anything as a prefix, hence the separate branch.
    if (std::string_view(c.name) == "custom program that fails its test") {
      EXPECT_EQ(r.error().message(), asr::CheckExecutable(cfg.ASRBin).error().message());
    } else {
      // A prefix is compared because the custom directory's message goes on with the validator's
      // own text.
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
    ASSERT_FALSE(got.seen.empty());
    EXPECT_EQ(got.seen.back().state, "failed");
    // The record and the returned error must carry the same text, so a caller may show either.
    EXPECT_EQ(got.seen.back().error, r.error().message());
    EXPECT_EQ(fake.runtime, c.runtime);
    EXPECT_EQ(fake.model, c.models);
    EXPECT_EQ(fake.file, 0);
  }
}

TEST(PrepareASRTest, RemoteBackendsOnlyTest) {
  SpeechHome h;
  FakeInstallers fake{h};
  for (const char* backend : {"openai", "whisper-server"}) {
    SCOPED_TRACE(backend);
    config::Config cfg = h.Config(kDefaultSpeechModel);
    cfg.ASRBackend = backend;
    Progresses got;
    // Force is set and a model is named, yet the backend decides first and nothing is installed.
    auto r = internal::prepareASR(cfg, got.fn(), true, fake.Get(), {});
    auto want = asr::CheckConfig(cfg);
    // Compared with CheckConfig instead of a fixed outcome, so the test holds whether or not these
    // settings are sufficient.
    EXPECT_EQ(r.has_value(), want.has_value());
    if (!r && !want) {
      EXPECT_EQ(r.error().message(), want.error().message());
    }
    EXPECT_THAT(got.States(), IsEmpty());
  }
  EXPECT_EQ(fake.runtime + fake.model + fake.file, 0);
}

TEST(PrepareASRTest, WithTheRealRuntimeInstallerAndDownloader) {
  SpeechHome h;
  TempDir d;
  // Named for the host because the real runtime installer asks for the running platform and
  // derives its directory from that name.
  const std::string archive = MakeRuntimeArchive(d, *SherpaAssetName(HostOS(), HostArch()), "real");
  Mirror mirror([&](const std::string& p) {
    if (p == "/sherpa/asr-models/silero_vad.onnx") return Reply().Body("silero");
    // Any asset name under the version is answered with the same archive; the voice-activity path
    // is matched before it.
    if (p.starts_with("/sherpa/v1.13.8/")) return Reply().Body(archive);
    return Reply().Status(404);
  });
  const Fetcher f = mirror.MakeFetcher();
  SpeechInstallers installers = DefaultSpeechInstallers(f);
  // Just the model installer is replaced, so the runtime and the voice-activity model still go
  // through the real download and unpacking code.
  installers.model = [](const std::string& dir, const asrmodels::ProgressFn&, const asrmodels::Model& m,
                        const Context&) -> Result<void> {
    WriteModel(dir, m);
    return {};
  };
  Progresses got;
  auto r = internal::prepareASR(h.Config(kDefaultSpeechModel), got.fn(), false, installers, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*ReadFile(h.Vad()), "silero");
  // The engines find the recogniser where the installer put it.
  auto paths = asr::ModelPaths(h.Config(kDefaultSpeechModel));
  ASSERT_TRUE(paths.has_value());
  std::string dir = *SherpaAssetName(HostOS(), HostArch());
  // Drops the eight characters of ".tar.bz2", the same cut that installSherpa makes to name the
  // directory.
  dir.resize(dir.size() - 8);
  EXPECT_EQ(paths->bin, path::Join({h.data, "tools", dir, "bin", kOffline}));
  EXPECT_EQ(got.States().back(), "ready");
}

TEST(PrepareASRConcurrencyTest, TwoCallersShareOnePreparation) {
  SpeechHome h;
  FakeInstallers fake{h};
  std::promise<void> entered, go;
  std::shared_future<void> go_f = go.get_future().share();
  // The promise can be set only once, so a second run of the runtime installer would throw here
  // and not pass unnoticed.
  fake.gate = [&] {
    entered.set_value();
    go_f.wait();
  };
  const config::Config cfg = h.Config(kDefaultSpeechModel);
  Progresses first, second;
  std::future<Result<void>> a = std::async(std::launch::async, [&] {
    return internal::prepareASR(cfg, first.fn(), false, fake.Get(), {});
  });
  entered.get_future().wait();  // the first holds the slot, installing
  std::future<Result<void>> b = std::async(std::launch::async, [&] {
    return internal::prepareASR(cfg, second.fn(), false, fake.Get(), {});
  });
  // The second caller is stuck waiting for the slot. It has sent nothing, since records start only
  // after the slot is taken.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_THAT(second.States(), IsEmpty());
  go.set_value();
  Result<void> ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  ASSERT_TRUE(rb.has_value()) << rb.error().message();
  EXPECT_EQ(first.States().back(), "ready");
  // Once it gets the slot, the second caller tests readiness again, finds the first one's work and
  // reports "ready" without installing.
  EXPECT_THAT(second.States(), ElementsAre("ready"));
  EXPECT_EQ(fake.runtime, 1);
  EXPECT_EQ(fake.model, 1);
  EXPECT_EQ(fake.file, 1);
}

TEST(PrepareASRConcurrencyTest, ACancelledWaiterLeavesTheOtherRunning) {
  SpeechHome h;
  FakeInstallers fake{h};
  std::promise<void> entered, go;
  std::shared_future<void> go_f = go.get_future().share();
  fake.gate = [&] {
    entered.set_value();
    go_f.wait();
  };
  const config::Config cfg = h.Config(kDefaultSpeechModel);
  Progresses first, waiter;
  std::future<Result<void>> a = std::async(std::launch::async, [&] {
    return internal::prepareASR(cfg, first.fn(), false, fake.Get(), {});
  });
  entered.get_future().wait();
  CancelSource cancel;
  std::future<Result<void>> b = std::async(std::launch::async, [&] {
    return internal::prepareASR(cfg, waiter.fn(), false, fake.Get(), cancel.context());
  });
  // Gives the second caller time to reach the wait. Cancelled before that, it would return from
  // the entry check without a "failed" record, and the record count below would be 0.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  cancel.Cancel();
  // Returns while the first caller still holds the slot, because the gate has not been opened yet.
  Result<void> rb = b.get();
  ASSERT_FALSE(rb.has_value());
  EXPECT_TRUE(Is(rb.error(), ErrCanceled));
  ASSERT_EQ(waiter.seen.size(), 1u);
  EXPECT_EQ(waiter.seen[0].state, "failed");
  EXPECT_EQ(waiter.seen[0].error, "context canceled");

  // The first goes on undisturbed and finishes.
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  go.set_value();
  Result<void> ra = a.get();
  ASSERT_TRUE(ra.has_value()) << ra.error().message();
  EXPECT_EQ(first.States().back(), "ready");

  // A deadline while waiting ends the wait the same way.
  std::promise<void> entered2, go2;
  std::shared_future<void> go2_f = go2.get_future().share();
  // A new home is required: in the first one everything is installed by now, so a preparation
  // would never reach the gate.
  SpeechHome h2;
  FakeInstallers slow{h2};
  slow.gate = [&] {
    entered2.set_value();
    go2_f.wait();
  };
  std::future<Result<void>> c = std::async(std::launch::async, [&] {
    // A null progress function is allowed, so this run also covers the wrapper that skips it.
    return internal::prepareASR(h2.Config(kDefaultSpeechModel), nullptr, false, slow.Get(), {});
  });
  entered2.get_future().wait();
  Context short_ctx = Context().WithTimeout(std::chrono::milliseconds(50));
  // Called on the test's own thread, and the gate opens only afterwards, so a wait that ignored
  // the deadline would hang the test here.
  auto late = internal::prepareASR(h2.Config(kDefaultSpeechModel), nullptr, false, slow.Get(), short_ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
  go2.set_value();
  // The holder of the slot finishes normally, untouched by the caller that ran out of time.
  EXPECT_TRUE(c.get().has_value());
}

}  // namespace
}  // namespace tavik::doctor
