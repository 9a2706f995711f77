#include "asr/sherpa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "asr/sherpa_test_support.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/path.h"
#include "config/settings.h"

namespace tavik::asr {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::StartsWith;
using testing_support::FakeRun;
using testing_support::FakeSherpa;
using testing_support::ScopedEnv;
using testing_support::Speech16k;

// Both ids must exist in the catalogue. The first is run by the offline program, the second is a
// streaming model and so selects kStreamingProgram.
constexpr char kSenseVoiceId[] = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17";
constexpr char kStreamingId[] = "sherpa-onnx-streaming-t-one-russian-2025-09-08";

// The ASSERT macros return from the enclosing function, which is why this returns void. A failure
// here is recorded but does not end the calling test.
void Touch(const std::string& file, std::string_view content = "x", mode_t mode = 0644) {
  ASSERT_TRUE(MakeDirs(path::Dir(file)));
  ASSERT_TRUE(WriteFile(file, content, mode));
}

// Bytes that pass for model data: large enough and neither a web page nor
// a Git LFS pointer.
std::string ModelBytes() { return std::string("\x08\x07\x12\x04", 4) + std::string(4096, '\x01'); }

// A complete copy of a catalogue model's files in `dir`.
void InstallModel(const std::string& dir, const asrmodels::Model& m) {
  // Each entry pairs an option name with a file path relative to the model directory. Text files
  // get a two-line token table, other files the 4100 bytes of ModelBytes.
  for (const auto& [option, file] : m.files) {
    Touch(path::Join(dir, file), path::Ext(file) == ".txt" ? "a 0\nb 1\n" : ModelBytes());
  }
}

// ADD_FAILURE records the failure without returning, so it works in a function that returns a
// value, where an ASSERT would not compile. The caller then goes on with an empty model.
asrmodels::Model CatalogueModel(const std::string& id) {
  std::optional<asrmodels::Model> m = asrmodels::Lookup(id);
  if (!m) ADD_FAILURE() << "no catalogue model " << id;
  return m.value_or(asrmodels::Model{});
}

// A scratch HOME (so the data directory is <home>/.tavik) and a PATH whose
// only program directory of interest is `bin_dir`.
class SherpaTest : public testing::Test {
 protected:
  // Members are initialised in the order of declaration: `dir_` must come first because the paths
  // are built from it, and `env_` after the paths it puts into the environment. Destruction runs
  // the other way round, so `env_` goes before the directory.
  testsupport::TempDir dir_;
  const std::string home_ = dir_.Join("home");
  const std::string data_ = path::Join(home_, ".tavik");
  const std::string bin_dir_ = dir_.Join("bin");
  // Tests that expect no program to be found depend on /usr/bin and /bin holding none of that
  // name, because these stay on the search path.
  ScopedEnv env_{{"HOME", home_}, {"PATH", bin_dir_ + ":/usr/bin:/bin"}};

  // For example <home>/.tavik/tools/sherpa-onnx-v1.13.8-linux-x64-shared/bin/sherpa-onnx, the
  // layout an unpacked release archive has.
  std::string Unpacked(std::string_view runtime, std::string_view program) const {
    return path::Join({data_, "tools", runtime, "bin", program});
  }
  // Where a program that is not found was looked for.
  std::string Sought(std::string_view program) const {
    // The star is literal text: the message shows the look-up pattern, not a directory that
    // matched it.
    return "在 PATH 和 " + data_ + "/tools/sherpa-onnx-*/bin 中都没有找到 " + std::string(program);
  }
};

TEST_F(SherpaTest, ResolvePathsUsesTheLegacyPlaces) {
  // Nothing has been created under the scratch HOME yet, so the program is empty and `sought` says
  // where it was looked for. The two model places are returned although they do not exist.
  EXPECT_EQ(ResolvePaths("", ""), (SherpaPaths{"", data_ + "/models/sense-voice", data_ + "/models/silero_vad.onnx",
                                               Sought(kOfflineProgram)}));
  // The voice-activity model sits beside the model directory, also when
  // that is configured, with or without a trailing slash.
  for (const char* model_dir : {"/srv/m/sv", "/srv/m/sv/"}) {
    // The model directory comes back as written, with its trailing slash, while both spellings
    // give the same voice-activity path. `sought` is left out and so expected to be empty, because
    // a configured program is not searched for.
    EXPECT_EQ(ResolvePaths("/opt/x/sherpa", model_dir),
              (SherpaPaths{"/opt/x/sherpa", model_dir, "/srv/m/silero_vad.onnx"}));
  }
}

TEST_F(SherpaTest, UnpackedRuntimesFirstForLegacyLastForCatalogue) {
  // The choice goes by byte order of the directory names: "v1.12.0" sorts before "v1.13.8" because
  // '2' is less than '3'. The legacy look-up takes the first match, the catalogue look-up the
  // last.
  const std::string old_rt = "sherpa-onnx-v1.12.0-linux-x64-shared";
  const std::string new_rt = "sherpa-onnx-v1.13.8-linux-x64-shared";
  for (const std::string& rt : {old_rt, new_rt}) {
    Touch(Unpacked(rt, kOfflineProgram), "#!/bin/sh\n", 0755);
    Touch(Unpacked(rt, kStreamingProgram), "#!/bin/sh\n", 0755);
  }
  // Neither sorts into the choice without the program itself.
  ASSERT_TRUE(MakeDirs(path::Join({data_, "tools", "sherpa-onnx-zzz", "bin"})));
  // This directory holds the program and would sort first, but its name does not begin with
  // "sherpa-onnx-". The one made above matches the pattern and sorts last, but its bin directory
  // is empty.
  Touch(path::Join({data_, "tools", "aaa-sherpa-onnx-v9", "bin", kOfflineProgram}), "#!/bin/sh\n", 0755);

  config::Config offline;
  offline.ASRLocalModel = kSenseVoiceId;
  config::Config streaming;
  streaming.ASRLocalModel = kStreamingId;

  EXPECT_EQ(ResolvePaths("", "").bin, Unpacked(old_rt, kOfflineProgram));
  EXPECT_EQ(ModelPaths(offline)->bin, Unpacked(new_rt, kOfflineProgram));
  EXPECT_EQ(ModelPaths(streaming)->bin, Unpacked(new_rt, kStreamingProgram));

  // The search path comes before the unpacked runtimes, the setting before both.
  Touch(path::Join(bin_dir_, kOfflineProgram), "#!/bin/sh\n", 0755);
  EXPECT_EQ(ResolvePaths("", "").bin, path::Join(bin_dir_, kOfflineProgram));
  EXPECT_EQ(ModelPaths(offline)->bin, path::Join(bin_dir_, kOfflineProgram));
  // Only the offline program was added to the search path. The look-up goes by the exact program
  // name, so the streaming model still gets its program from the unpacked release.
  EXPECT_EQ(ModelPaths(streaming)->bin, Unpacked(new_rt, kStreamingProgram));
  // The configured path is not created here and still comes back: ModelPaths only names places,
  // and CheckExecutable judges them later.
  offline.ASRBin = "/opt/mine/asr";
  EXPECT_EQ(ModelPaths(offline)->bin, "/opt/mine/asr");
}

TEST_F(SherpaTest, ModelPathsOfACatalogueModel) {
  config::Config cfg;
  cfg.ASRLocalModel = kSenseVoiceId;
  // The model's files are not installed either. A known id is enough to work out its managed
  // directory, models/asr/<id> under the data directory.
  EXPECT_EQ(*ModelPaths(cfg), (SherpaPaths{"", data_ + "/models/asr/" + kSenseVoiceId,
                                           data_ + "/models/silero_vad.onnx", Sought(kOfflineProgram)}));
  // A configured model directory does not move the voice-activity model.
  cfg.ASRModelDir = "/srv/models/custom";
  EXPECT_EQ(*ModelPaths(cfg), (SherpaPaths{"", "/srv/models/custom", data_ + "/models/silero_vad.onnx",
                                           Sought(kOfflineProgram)}));
  // Without a catalogue model the same setting is the legacy directory.
  cfg.ASRLocalModel = "";
  // The legacy rule takes the parent of the model directory, so /srv/models/custom leads to
  // /srv/models/silero_vad.onnx.
  EXPECT_EQ(ModelPaths(cfg)->vad_model, "/srv/models/silero_vad.onnx");

  // ASRModelDir is still set at this point, which shows that a configured directory does not
  // rescue an unknown id.
  cfg.ASRLocalModel = "no-such-model";
  Result<SherpaPaths> unknown = ModelPaths(cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "未知的语音转写模型 \"no-such-model\"");
}

TEST_F(SherpaTest, CheckExecutableWantsANonEmptyRegularFileWithAnExecuteBit) {
  const std::string exe = dir_.Join("exe");
  Touch(exe, "#!/bin/sh\n", 0755);
  ASSERT_TRUE(MakeDirs(dir_.Join("a-dir")));
  ASSERT_EQ(::symlink(exe.c_str(), dir_.Join("link-to-exe").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("a-dir").c_str(), dir_.Join("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.Join("gone").c_str(), dir_.Join("dangling").c_str()), 0);
  // A mode of 0 marks entries prepared above, such as the links, or deliberately absent, such as
  // "missing" and the target of "dangling".
  struct Case {
    std::string name;
    mode_t mode;  // 0: not made here
    bool ok;
  };
  // The owner of a file with mode 0610 or 0601 has no execute bit, yet both must pass: the check
  // asks whether one of the three bits is set, not whether this user may run the file. "empty" has
  // all three bits and fails on its size alone.
  for (const Case& c : std::vector<Case>{{"owner-x", 0700, true},
                                         {"group-x", 0610, true},
                                         {"other-x", 0601, true},
                                         {"no-x", 0644, false},
                                         {"empty", 0755, false},
                                         {"exe", 0, true},
                                         {"link-to-exe", 0, true},
                                         {"link-to-dir", 0, false},
                                         {"dangling", 0, false},
                                         {"a-dir", 0, false},
                                         {"missing", 0, false}}) {
    SCOPED_TRACE(c.name);
    const std::string p = dir_.Join(c.name);
    if (c.mode != 0) {
      Touch(p, c.name == "empty" ? "" : "#!/bin/sh\n", c.mode);
      // With a umask of 077, for example, a file requested as 0610 would be created as 0600 and
      // the group-x case would test the wrong thing.
      ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);  // past the umask
    }
    Result<void> r = CheckExecutable(p);
    EXPECT_EQ(r.has_value(), c.ok);
    // A wrongly accepted file has already been reported by the line above. The second condition
    // keeps error() from being called on a success.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "sherpa-onnx 转写器不可用: " + p + "（运行 tavik doctor --fix）");
    }
  }
  EXPECT_EQ(CheckExecutable("").error().message(), "sherpa-onnx 转写器不可用: （运行 tavik doctor --fix）");
}

// A program found nowhere is named, with the places it was looked for: an
// empty path would tell a new user nothing.
TEST_F(SherpaTest, AProgramFoundNowhereIsNamedWithWhereItWasSought) {
  const std::string unavailable = "sherpa-onnx 转写器不可用: ";
  const std::string fix = "（运行 tavik doctor --fix）";
  // Default settings name no catalogue model, which selects the legacy engine. Its model files are
  // missing too, but the program is checked first, so the message is about the program.
  Result<Sherpa> legacy = NewConfigured(config::Config{});
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message(), unavailable + Sought(kOfflineProgram) + fix);

  config::Config streaming;
  streaming.ASRLocalModel = kStreamingId;
  // The model's files have to be complete here, because a catalogue model is validated before the
  // program. Without them the message would be about the model directory.
  InstallModel(data_ + "/models/asr/" + kStreamingId, CatalogueModel(kStreamingId));
  Result<Sherpa> s = NewConfigured(streaming);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), unavailable + Sought(kStreamingProgram) + fix);
  Result<SherpaPaths> paths = ModelPaths(streaming);
  ASSERT_TRUE(paths);
  EXPECT_EQ(CheckProgram(*paths).error().message(), unavailable + Sought(kStreamingProgram) + fix);

  // Found, or configured: the path, as before (an empty file is no program).
  const std::string exe = path::Join(bin_dir_, kStreamingProgram);
  // The search path look-up accepts this empty file because it has execute bits, so `sought`
  // becomes empty. CheckProgram then refuses it and can name a real path.
  Touch(exe, "", 0755);
  paths = ModelPaths(streaming);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->sought, "");
  EXPECT_EQ(CheckProgram(*paths).error().message(), unavailable + exe + fix);
  // The setting wins over the file on the search path, and the message names the configured path
  // although nothing exists there.
  streaming.ASRBin = "/opt/none/sherpa-onnx";
  EXPECT_EQ(CheckProgram(*ModelPaths(streaming)).error().message(), unavailable + "/opt/none/sherpa-onnx" + fix);
}

TEST_F(SherpaTest, NewReportsTheFirstMissingFile) {
  const std::string exe = dir_.Join("sherpa");
  Touch(exe, "#!/bin/sh\n", 0755);
  const std::string models = dir_.Join("m");
  const std::string sv = path::Join(models, "sense-voice");
  const std::string vad = path::Join(models, "silero_vad.onnx");
  ASSERT_TRUE(MakeDirs(sv));

  // Each call runs New again on the same paths, so every file added below moves the message on to
  // the next missing one.
  auto message = [&] {
    Result<Sherpa> s = New(exe, sv, vad, false);
    return s ? std::string("ok") : s.error().message();
  };
  EXPECT_EQ(message(), "缺少 SenseVoice 模型 model.int8.onnx: " + sv +
                           "/model.int8.onnx（运行 tavik doctor --fix 自动下载）");
  // One byte of content is enough: the legacy engine wants these files to exist and does not put
  // them through asrmodels::Validate.
  Touch(path::Join(sv, "model.int8.onnx"));
  EXPECT_EQ(message(),
            "缺少 SenseVoice tokens.txt: " + sv + "/tokens.txt（运行 tavik doctor --fix 自动下载）");
  Touch(path::Join(sv, "tokens.txt"));
  EXPECT_EQ(message(), "缺少 silero_vad.onnx: " + vad + "（运行 tavik doctor --fix 自动下载）");
  Touch(vad);
  EXPECT_EQ(message(), "ok");

  Result<Sherpa> s = New(exe, sv, vad, false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Bin, exe);
  EXPECT_EQ(s->ModelDir, sv);
  EXPECT_EQ(s->VADModel, vad);
  // New takes no thread count, so this is the member's default. The empty model id checked below
  // is what marks the legacy mode.
  EXPECT_EQ(s->Threads, 2);
  EXPECT_FALSE(s->UseITN);
  EXPECT_TRUE(s->Model.id.empty());

  // The program is checked before any model file.
  ASSERT_EQ(::chmod(exe.c_str(), 0644), 0);
  EXPECT_EQ(New(exe, sv, vad, true).error().message(),
            "sherpa-onnx 转写器不可用: " + exe + "（运行 tavik doctor --fix）");
}

// The settings stay at their defaults throughout: the program is found on the search path and the
// three model files at their legacy places under the data directory.
TEST_F(SherpaTest, NewConfiguredLegacyTurnsNormalisationOn) {
  const std::string exe = path::Join(bin_dir_, kOfflineProgram);
  Touch(exe, "#!/bin/sh\n", 0755);
  const std::string sv = data_ + "/models/sense-voice";
  Touch(sv + "/model.int8.onnx");
  Touch(sv + "/tokens.txt");
  Touch(data_ + "/models/silero_vad.onnx");
  Result<Sherpa> s = NewConfigured(config::Config{});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Bin, exe);
  EXPECT_EQ(s->ModelDir, sv);
  EXPECT_EQ(s->VADModel, data_ + "/models/silero_vad.onnx");
  EXPECT_TRUE(s->UseITN);
  EXPECT_TRUE(s->Model.id.empty());
}

TEST_F(SherpaTest, NewConfiguredChecksModelThenProgramThenVoiceActivityFile) {
  const asrmodels::Model offline = CatalogueModel(kSenseVoiceId);
  const std::string model_dir = data_ + "/models/asr/" + kSenseVoiceId;
  const std::string vad = data_ + "/models/silero_vad.onnx";
  config::Config cfg;
  cfg.ASRLocalModel = kSenseVoiceId;
  // The settings are captured by reference and the checks run anew on each call. The steps below
  // supply what the previous message asked for, which exposes the order of the checks.
  auto message = [&] {
    Result<Sherpa> s = NewConfigured(cfg);
    return s ? std::string("ok") : s.error().message();
  };

  // The model directory's own verdict, unchanged, before the missing program.
  ASSERT_TRUE(MakeDirs(model_dir));
  // The expected text comes from calling Validate on the same empty directory, so a change of its
  // wording does not break this test. Only the passing on of the message is checked.
  Result<void> incomplete = asrmodels::Validate(model_dir, offline);
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(message(), incomplete.error().message());

  InstallModel(model_dir, offline);
  EXPECT_EQ(message(), "sherpa-onnx 转写器不可用: " + Sought(kOfflineProgram) + "（运行 tavik doctor --fix）");

  const std::string exe = path::Join(bin_dir_, kOfflineProgram);
  Touch(exe, "#!/bin/sh\n", 0755);
  const std::string no_vad = "缺少人声检测模型（silero VAD）: " + vad + "（运行 tavik doctor --fix）";
  EXPECT_EQ(message(), no_vad);
  // A voice-activity file of zero bytes counts as missing and gives the same message.
  Touch(vad, "");
  EXPECT_EQ(message(), no_vad);
  Touch(vad, ModelBytes());
  ASSERT_EQ(message(), "ok");

  Result<Sherpa> s = NewConfigured(cfg);
  EXPECT_EQ(s->Bin, exe);
  EXPECT_EQ(s->ModelDir, model_dir);
  EXPECT_EQ(s->VADModel, vad);
  EXPECT_EQ(s->Threads, 2);
  // For a catalogue model this is just the member's default and has no effect on the run, since
  // its options come from the catalogue entry.
  EXPECT_TRUE(s->UseITN);
  EXPECT_EQ(s->Model, offline);
}

// The voice-activity file is deliberately never created. The same set-up with an offline model
// would fail with the message about silero VAD.
TEST_F(SherpaTest, NewConfiguredStreamingModelNeedsNoVoiceActivityFile) {
  const asrmodels::Model streaming = CatalogueModel(kStreamingId);
  InstallModel(data_ + "/models/asr/" + kStreamingId, streaming);
  Touch(path::Join(bin_dir_, kStreamingProgram), "#!/bin/sh\n", 0755);
  config::Config cfg;
  cfg.ASRLocalModel = kStreamingId;
  Result<Sherpa> s = NewConfigured(cfg);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Bin, path::Join(bin_dir_, kStreamingProgram));
  EXPECT_TRUE(s->Model.streaming);
}

TEST(PlatformAssetTest, NamesTheReleaseArchive) {
  struct Case {
    const char* os;
    const char* arch;
    const char* want;
  };
  // The archive names follow no single scheme: Intel Macs get the "universal2" build, Linux on
  // arm64 is spelled "aarch64" and ends in "-shared-cpu", and Windows adds "-MT-Release". A new
  // platform therefore needs its exact name, not one put together from the others.
  for (const Case& c : {
           Case{"darwin", "arm64", "sherpa-onnx-v1.13.8-osx-arm64-shared.tar.bz2"},
           Case{"darwin", "amd64", "sherpa-onnx-v1.13.8-osx-universal2-shared.tar.bz2"},
           Case{"linux", "amd64", "sherpa-onnx-v1.13.8-linux-x64-shared.tar.bz2"},
           Case{"linux", "arm64", "sherpa-onnx-v1.13.8-linux-aarch64-shared-cpu.tar.bz2"},
           Case{"windows", "amd64", "sherpa-onnx-v1.13.8-win-x64-shared-MT-Release.tar.bz2"},
       }) {
    Result<std::string> name = PlatformAssetFor(c.os, c.arch, kSherpaRelease);
    ASSERT_TRUE(name) << c.os << "/" << c.arch;
    EXPECT_EQ(*name, c.want);
  }
  // Names are compared exactly, so "Linux" with a capital letter is refused. A known system with
  // an unlisted processor fails in the same way as an unknown system.
  for (const auto& [os, arch] : std::vector<std::pair<const char*, const char*>>{
           {"windows", "arm64"}, {"linux", "386"}, {"Linux", "amd64"}, {"freebsd", "amd64"}}) {
    Result<std::string> name = PlatformAssetFor(os, arch, kSherpaRelease);
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().message(), Sprintf("暂不支持的平台上自动安装 sherpa-onnx: %s/%s，"
                                              "请手动安装后配置 TAVIK_ASR_BIN",
                                              os, arch));
  }
#if defined(__linux__) && defined(__x86_64__)
  // The expected name is fixed only for this build platform, hence the guard. A version other than
  // kSherpaRelease shows that the argument is what ends up in the name.
  EXPECT_EQ(*PlatformAsset("v1.2.3"), "sherpa-onnx-v1.2.3-linux-x64-shared.tar.bz2");
#endif
}

// The offline program as the tests see it: a stand-in run on real speech.
class SherpaRunTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
  // speech file.
  void SetUp() override { ASSERT_TRUE(Speech16k("good morning everyone", wav_)); }

  // Filling the members directly skips New and its checks, so the /srv paths need not exist; they
  // only have to reappear in the arguments. The model id stays empty, which makes modelArgs choose
  // the legacy options.
  Sherpa Legacy(const FakeSherpa& fake) const {
    Sherpa s;
    s.Bin = fake.path();
    s.ModelDir = "/srv/models/sense-voice";
    s.VADModel = "/srv/models/silero_vad.onnx";
    return s;
  }

  testsupport::TempDir dir_;
  const std::string wav_ = dir_.Join("audio.wav");
};

TEST_F(SherpaRunTest, LegacyRunArgumentsAndOutput) {
  struct Case {
    int threads;
    bool itn;
    const char* threads_arg;
    const char* itn_arg;
  };
  // Thread counts of 0 and -3 must both turn into 2, while 6 is passed on unchanged.
  for (const Case& c : {Case{2, true, "--num-threads=2", "--sense-voice-use-itn=true"},
                        Case{0, false, "--num-threads=2", "--sense-voice-use-itn=false"},
                        Case{-3, true, "--num-threads=2", "--sense-voice-use-itn=true"},
                        Case{6, true, "--num-threads=6", "--sense-voice-use-itn=true"}}) {
    SCOPED_TRACE(c.threads_arg);
    testsupport::TempDir run_dir;
    FakeSherpa fake(run_dir, kOfflineProgram,
                    {{.stdout_text = "Started\n0.32 -- 1.96: good morning everyone\n"
                                     "Elapsed seconds: 0.2 s\n"}});
    Sherpa s = Legacy(fake);
    s.Threads = c.threads;
    s.UseITN = c.itn;
    Result<std::vector<Segment>> segs = s.Transcribe(wav_);
    ASSERT_TRUE(segs) << segs.error().message();
    EXPECT_EQ(*segs, (std::vector<Segment>{{0.32, 1.96, "good morning everyone"}}));
    // The outer list demands exactly one run, the inner one the complete arguments in order. The
    // "--" ends the options, so the WAV path after it is read as a file name.
    EXPECT_THAT(fake.Runs(), ElementsAre(ElementsAre(
                                 c.threads_arg, "--sense-voice-model=/srv/models/sense-voice/model.int8.onnx",
                                 "--tokens=/srv/models/sense-voice/tokens.txt", c.itn_arg,
                                 "--silero-vad-model=/srv/models/silero_vad.onnx",
                                 "--vad-sample-rate=16000", "--", wav_)));
  }
}

TEST_F(SherpaRunTest, CatalogueModelFileOptionsInByteOrderThenExtraArguments) {
  FakeSherpa fake(dir_, kOfflineProgram, {{.stdout_text = "no speech\n"}});
  Sherpa s;
  s.Bin = fake.path();
  s.ModelDir = "/m/x";
  s.VADModel = "/d/models/silero_vad.onnx";
  // A non-empty id is what switches modelArgs to the catalogue form. It need not be a real one,
  // because the run works from the members and does not look the id up.
  s.Model.id = "x";
  // Listed as tokens, encoder, decoder, and expected below as decoder, encoder, tokens. The extra
  // arguments are not sorted: "--model-type" stays ahead of "--debug".
  s.Model.files = {{"tokens", "tokens.txt"},
                   {"encoder", "exp/encoder.int8.onnx"},
                   {"decoder", "exp/decoder.onnx"}};
  s.Model.extra_args = {"--model-type=nemo_transducer", "--debug=0"};
  Result<std::vector<Segment>> segs = s.TranscribeContext(wav_, Context());
  ASSERT_TRUE(segs) << segs.error().message();
  // The program succeeded but printed no line with times, which counts as a recording without
  // speech and not as a failure.
  EXPECT_TRUE(segs->empty());
  EXPECT_THAT(fake.Runs(),
              ElementsAre(ElementsAre("--num-threads=2", "--decoder=/m/x/exp/decoder.onnx",
                                      "--encoder=/m/x/exp/encoder.int8.onnx", "--tokens=/m/x/tokens.txt",
                                      "--model-type=nemo_transducer", "--debug=0",
                                      "--silero-vad-model=/d/models/silero_vad.onnx",
                                      "--vad-sample-rate=16000", "--", wav_)));
  // The program was handed the speech file itself.
  EXPECT_EQ(ReadFile(fake.Input(1)).value_or(""), ReadFile(wav_).value_or("?"));
}

TEST_F(SherpaRunTest, CatalogueSenseVoiceArguments) {
  FakeSherpa fake(dir_, kOfflineProgram, {{}});
  Sherpa s = Legacy(fake);
  s.ModelDir = "/d/models/asr/" + std::string(kSenseVoiceId);
  s.Model = CatalogueModel(kSenseVoiceId);
  ASSERT_TRUE(s.Transcribe(wav_));
  // The normalisation option comes from the catalogue entry's extra arguments here, not from
  // UseITN. Apart from the model directory, the arguments equal those of a legacy run.
  EXPECT_THAT(fake.Runs(),
              ElementsAre(ElementsAre("--num-threads=2", "--sense-voice-model=" + s.ModelDir + "/model.int8.onnx",
                                      "--tokens=" + s.ModelDir + "/tokens.txt",
                                      "--sense-voice-use-itn=true",
                                      "--silero-vad-model=/srv/models/silero_vad.onnx",
                                      "--vad-sample-rate=16000", "--", wav_)));
}

TEST_F(SherpaRunTest, FailingProgram) {
  struct Case {
    FakeRun run;
    std::string want;
  };
  // The first program prints a valid segment before it exits with 1; the segment is discarded and
  // the error carries the standard error text. The second kills its own shell, so it ends by a
  // signal and the message names the signal in place of an exit status.
  for (const Case& c : std::vector<Case>{
           {{.stdout_text = "0 -- 1: partial\n", .stderr_text = "model load failed\n", .exit_code = 1},
            "本地转写（sherpa-onnx）失败: exit status 1\n（引擎输出附后）model load failed\n"},
           {{.stderr_text = "段错误", .script = "kill -KILL $$"},
            "本地转写（sherpa-onnx）失败: signal: killed\n（引擎输出附后）"}}) {
    SCOPED_TRACE(c.want);
    testsupport::TempDir run_dir;
    FakeSherpa fake(run_dir, kOfflineProgram, {c.run});
    Result<std::vector<Segment>> r = Legacy(fake).Transcribe(wav_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }

  // A program that cannot be started has neither an exit status nor output, so the message begins
  // differently. The cause must stay recognisable to IsNotExist behind the added prefix.
  Sherpa missing;
  missing.Bin = dir_.Join("not-there");
  Result<std::vector<Segment>> r = missing.Transcribe(wav_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("运行 sherpa-onnx: "));
  EXPECT_TRUE(IsNotExist(r.error())) << r.error().message();
}

TEST_F(SherpaRunTest, CancellationStopsTheProgram) {
  // The script creates the marker file before it sleeps, which proves that the program is running
  // when the cancellation arrives. An engine that merely waited for the program would be held up
  // for ten minutes.
  FakeSherpa fake(dir_, kOfflineProgram,
                  {{.stdout_text = "0 -- 1: never\n", .script = "touch \"$D/started\"; sleep 600"}});
  const std::string started = path::Join(fake.log_dir(), "started");
  // Declared before the thread that uses it: a jthread joins in its destructor, which runs before
  // `cancel` and `started` are destroyed.
  CancelSource cancel;
  std::jthread canceller([&] {
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.Cancel();
  });
  Result<std::vector<Segment>> r = Legacy(fake).TranscribeContext(wav_, cancel.context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  // The context's error is returned as it is, without the prefix that a failing program's message
  // gets.
  EXPECT_EQ(r.error().message(), "context canceled");

  // A context that ended before the call runs nothing.
  testsupport::TempDir other;
  // The cancelled context from above is used again. The empty run list shows that the context is
  // checked before a process is started.
  FakeSherpa idle(other, kOfflineProgram, {{}});
  Result<std::vector<Segment>> early = Legacy(idle).TranscribeContext(wav_, cancel.context());
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCanceled));
  EXPECT_TRUE(idle.Runs().empty());
}

}  // namespace
}  // namespace tavik::asr
