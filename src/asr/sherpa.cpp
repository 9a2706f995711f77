/*
 * Finds the sherpa-onnx programs and model files, checks them, and runs the offline program to
 * transcribe a recording. NewConfigured is the route from a config: ModelPaths resolves the
 * places, the checks reject what is unusable, and the resulting Sherpa carries all that a run
 * needs. An empty ASRLocalModel selects the legacy SenseVoice layout, any other value a catalogue
 * model, and the two differ in search order, checks and arguments. Transcribing builds a command
 * line, runs it and parses its standard output. The archive names for installing the programs are
 * worked out here too.
 */
#include "asr/sherpa.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "asr/sherpa_output.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/host.h"
#include "base/path.h"
#include "config/paths.h"
#include "config/settings.h"
#include "platform/process/process.h"

namespace tavik::asr {
namespace {

struct PlatformArchive {
  std::string_view platform;  // os/arch
  std::string_view pattern;   // "%s" is the release
};

// The order of rows does not matter, since the keys are compared whole. Adding a platform also
// means raising the array size.
constexpr std::array<PlatformArchive, 5> kPlatformArchives{{
    {"darwin/arm64", "sherpa-onnx-%s-osx-arm64-shared.tar.bz2"},
    {"darwin/amd64", "sherpa-onnx-%s-osx-universal2-shared.tar.bz2"},
    {"linux/amd64", "sherpa-onnx-%s-linux-x64-shared.tar.bz2"},
    {"linux/arm64", "sherpa-onnx-%s-linux-aarch64-shared-cpu.tar.bz2"},
    {"windows/amd64", "sherpa-onnx-%s-win-x64-shared-MT-Release.tar.bz2"},
}};

constexpr std::string_view kRuntimeDirPrefix = "sherpa-onnx-";

// The data directory, or "" when it cannot be found; every place below it is
// then unknown too.
std::string DataDirOrEmpty() { return DefaultDir().value_or(""); }

// D/tools/sherpa-onnx-*/bin/<program> for every runtime directory that has
// an entry of that name (of any kind, as a glob reports it), in byte order of
// the directory names. The data directory is taken literally, never as a
// pattern.
std::vector<std::string> UnpackedPrograms(const std::string& data_dir, std::string_view program) {
  std::vector<std::string> found;
  if (data_dir.empty()) return found;
  const std::string tools = path::Join(data_dir, "tools");
  DIR* dir = ::opendir(tools.c_str());
  // A tools directory that cannot be opened counts as having nothing unpacked; it is not an error.
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    // The name is copied because a later readdir may overwrite the entry it points into.
    if (name.starts_with(kRuntimeDirPrefix)) names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no particular order, and FindProgram relies on which name is first and last.
  // Byte order is not numeric order: a name ending in 10 sorts before one ending in 9.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string candidate = path::Join({tools, name, "bin", program});
    struct stat st {};
    // lstat does not follow links, so even a dangling link is listed here; CheckExecutable, which
    // does follow them, refuses it later.
    if (::lstat(candidate.c_str(), &st) == 0) found.push_back(std::move(candidate));
  }
  return found;
}

// Which of several unpacked runtimes to take: the legacy layout uses the first, catalogue models
// the last.
enum class Pick { kFirst, kLast };

// Searches in order of precedence: the configured path, then PATH, then the unpacked runtimes. A
// configured path is returned unchecked, so a wrong one surfaces later in CheckExecutable instead
// of being replaced by another program. An empty result means that nothing was found.
std::string FindProgram(std::string_view configured, std::string_view program,
                        const std::string& data_dir, Pick pick) {
  if (!configured.empty()) return std::string(configured);
  if (Result<std::string> on_path = process::LookPath(program)) return *on_path;
  std::vector<std::string> unpacked = UnpackedPrograms(data_dir, program);
  if (unpacked.empty()) return "";
  return pick == Pick::kFirst ? unpacked.front() : unpacked.back();
}

// What a failed look-up of `program` searched, for the messages.
std::string Sought(std::string_view program, const std::string& data_dir) {
  if (data_dir.empty()) return Sprintf("在 PATH 中没有找到 %s", program);
  return Sprintf("在 PATH 和 %s 中都没有找到 %s", path::Join({data_dir, "tools", "sherpa-onnx-*", "bin"}), program);
}

// The placeholder takes either a program path, from CheckExecutable, or the description made by
// Sought, from CheckProgram.
constexpr char kProgramUnavailable[] = "sherpa-onnx 转写器不可用: %s（运行 tavik doctor --fix）";

// stat follows links, so a link to a non-empty file is accepted.
bool IsNonEmptyRegular(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

Result<std::string> DefaultDir() {
  std::string dir = config::DefaultDataDir();
  if (dir.empty()) return Fail("无法定位数据目录");
  return dir;
}

// Never fails: what cannot be determined stays empty for the later checks to report. sought is
// filled only when no program was found, which is how CheckProgram recognises that case.
SherpaPaths ResolvePaths(std::string_view bin, std::string_view model_dir) {
  const std::string data_dir = DataDirOrEmpty();
  SherpaPaths out;
  out.bin = FindProgram(bin, kOfflineProgram, data_dir, Pick::kFirst);
  if (out.bin.empty()) out.sought = Sought(kOfflineProgram, data_dir);
  if (!model_dir.empty()) {
    out.model_dir = std::string(model_dir);
  } else if (!data_dir.empty()) {
    out.model_dir = path::Join({data_dir, "models", "sense-voice"});
  }
  // Cleaned first, so a configured "/m/sense-voice/" still means its parent.
  if (!out.model_dir.empty()) {
    out.vad_model = path::Join(path::Dir(path::Clean(out.model_dir)), "silero_vad.onnx");
  }
  return out;
}

// Does not look at the model files, only at where they should be. A catalogue id must be known and
// available, or no paths are returned.
Result<SherpaPaths> ModelPaths(const config::Config& cfg) {
  if (cfg.ASRLocalModel.empty()) return ResolvePaths(cfg.ASRBin, cfg.ASRModelDir);
  const std::string& id = cfg.ASRLocalModel;
  std::optional<asrmodels::Model> model = asrmodels::Lookup(id);
  if (!model) return Fail(Errorf("未知的语音转写模型 %q", id));
  if (!model->unavailable_reason.empty()) {
    return Fail(Errorf("模型 %s 不可用: %s", id, model->unavailable_reason));
  }
  const std::string data_dir = DataDirOrEmpty();
  SherpaPaths out;
  out.model_dir = cfg.ASRModelDir.empty() ? asrmodels::Dir(data_dir, id) : cfg.ASRModelDir;
  // Tied to the data directory even when ASRModelDir points elsewhere, unlike the legacy rule of
  // looking beside the model. Without a data directory it stays empty, and NewConfigured then
  // refuses an offline model.
  if (!data_dir.empty()) out.vad_model = path::Join({data_dir, "models", "silero_vad.onnx"});
  const std::string_view program = model->streaming ? kStreamingProgram : kOfflineProgram;
  out.bin = FindProgram(cfg.ASRBin, program, data_dir, Pick::kLast);
  if (out.bin.empty()) out.sought = Sought(program, data_dir);
  return out;
}

// Any one of the three execute bits is enough. An empty path fails as well, because stat cannot
// resolve it.
Result<void> CheckExecutable(const std::string& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
    return {};
  }
  return Fail(Errorf(kProgramUnavailable, program));
}

// Prefers the list of places searched over an empty path, which would tell the user nothing.
Result<void> CheckProgram(const SherpaPaths& paths) {
  if (paths.bin.empty() && !paths.sought.empty()) return Fail(Errorf(kProgramUnavailable, paths.sought));
  return CheckExecutable(paths.bin);
}

// Builds the engine for the legacy layout. The program is checked first, then model, tokens and
// voice-activity model in that order, and the first one missing is named in the error. Model keeps
// its default value, which is what makes modelArgs use the SenseVoice options.
Result<Sherpa> New(const std::string& bin, const std::string& model_dir,
                   const std::string& vad_model, bool use_itn) {
  if (Result<void> r = CheckExecutable(bin); !r) return Fail(r.error());
  const std::array<std::pair<std::string, std::string_view>, 3> needed{{
      {path::Join(model_dir, "model.int8.onnx"), "SenseVoice 模型 model.int8.onnx"},
      {path::Join(model_dir, "tokens.txt"), "SenseVoice tokens.txt"},
      {vad_model, "silero_vad.onnx"},
  }};
  for (const auto& [file, label] : needed) {
    if (!PathExists(file)) {
      return Fail(Errorf("缺少 %s: %s（运行 tavik doctor --fix 自动下载）", label, file));
    }
  }
  Sherpa s;
  s.Bin = bin;
  s.ModelDir = model_dir;
  s.VADModel = vad_model;
  s.Threads = 2;
  s.UseITN = use_itn;
  return s;
}

Result<Sherpa> NewConfigured(const config::Config& cfg) {
  Result<SherpaPaths> paths = ModelPaths(cfg);
  if (!paths) return Fail(paths.error());
  if (cfg.ASRLocalModel.empty()) {
    // New checks the program first as well, but knows only its path.
    if (Result<void> r = CheckProgram(*paths); !r) return Fail(r.error());
    return New(paths->bin, paths->model_dir, paths->vad_model, true);
  }

  // ModelPaths has looked this up already but returns only paths, and the checks below need the
  // model's own description.
  std::optional<asrmodels::Model> model = asrmodels::Lookup(cfg.ASRLocalModel);
  if (!model) return Fail(Errorf("未知的语音转写模型 %q", cfg.ASRLocalModel));
  // The model is checked before the program, the reverse of the legacy branch, so a missing model
  // is reported even when the program is missing too.
  if (Result<void> r = asrmodels::Validate(paths->model_dir, *model); !r) return Fail(r.error());
  if (Result<void> r = CheckProgram(*paths); !r) return Fail(r.error());
  // Streaming models are exempt from this check; the offline command in TranscribeContext is the
  // one that passes the voice-activity model on.
  if (!model->streaming && !IsNonEmptyRegular(paths->vad_model)) {
    return Fail(Errorf("缺少人声检测模型（silero VAD）: %s（运行 tavik doctor --fix）",
                       paths->vad_model));
  }
  Sherpa s;
  s.Bin = std::move(paths->bin);
  s.ModelDir = std::move(paths->model_dir);
  s.VADModel = std::move(paths->vad_model);
  s.Threads = 2;
  s.UseITN = true;
  s.Model = std::move(*model);
  return s;
}

// Builds the arguments that depend on the model; the caller appends the rest. A thread count of
// zero or less becomes 2.
std::vector<std::string> Sherpa::modelArgs() const {
  std::vector<std::string> args;
  args.push_back(Sprintf("--num-threads=%d", Threads > 0 ? Threads : 2));
  if (!Model.id.empty()) {
    // std::map keeps its keys in byte order.
    for (const auto& [option, file] : Model.files) {
      // The map key is the option name: a key tokens with file tokens.txt becomes --tokens=
      // followed by that file's path in ModelDir.
      args.push_back("--" + option + "=" + path::Join(ModelDir, file));
    }
    // These come after the file options. UseITN has no effect for catalogue models, so such a
    // setting has to be among the extra arguments.
    args.insert(args.end(), Model.extra_args.begin(), Model.extra_args.end());
    return args;
  }
  args.push_back("--sense-voice-model=" + path::Join(ModelDir, "model.int8.onnx"));
  args.push_back("--tokens=" + path::Join(ModelDir, "tokens.txt"));
  args.push_back(std::string("--sense-voice-use-itn=") + (UseITN ? "true" : "false"));
  return args;
}

Result<std::vector<Segment>> Sherpa::Transcribe(const std::string& wav_path) const {
  return TranscribeContext(wav_path, Context::Background());
}

Result<std::vector<Segment>> Sherpa::TranscribeContext(const std::string& wav_path,
                                                       const Context& ctx) const {
  if (Model.streaming) return transcribeStreaming(wav_path, ctx);

  process::Command cmd{.program = Bin, .args = modelArgs()};
  cmd.args.push_back("--silero-vad-model=" + VADModel);
  cmd.args.push_back("--vad-sample-rate=16000");
  // Ends the options, so that a recording whose name starts with a dash is not taken for one.
  cmd.args.push_back("--");
  cmd.args.push_back(wav_path);
  process::Outcome out = process::Run(cmd, ctx);
  if (out.error) {
    // Asked first because a cancelled or expired context also makes the run fail. The caller then
    // gets the context's own error rather than one blaming the engine.
    if (std::optional<Error> stop = ctx.Err()) return Fail(*stop);
    // An exit code or a signal shows that the process did start. Only then is there engine output
    // worth attaching; otherwise the error is about launching it.
    const bool ran = out.exit_code >= 0 || out.signal != 0;
    if (ran) {
      return Fail(Errorf("本地转写（sherpa-onnx）失败: %w\n（引擎输出附后）%s", *out.error,
                         out.stderr_text));
    }
    return Fail(Errorf("运行 sherpa-onnx: %w", *out.error));
  }
  return ParseOutput(out.stdout_text);
}

// Matches os/arch exactly against the table: linux and amd64 with version R give
// sherpa-onnx-R-linux-x64-shared.tar.bz2. A pair that is not listed fails with advice to install
// by hand.
Result<std::string> PlatformAssetFor(std::string_view os, std::string_view arch,
                                     std::string_view version) {
  const std::string key = std::string(os) + "/" + std::string(arch);
  for (const PlatformArchive& a : kPlatformArchives) {
    if (a.platform == key) return Sprintf(a.pattern, version);
  }
  return Fail(Errorf("暂不支持的平台上自动安装 sherpa-onnx: %s/%s，请手动安装后配置 TAVIK_ASR_BIN",
                     os, arch));
}

Result<std::string> PlatformAsset(std::string_view version) {
  return PlatformAssetFor(HostOS(), HostArch(), version);
}

}  // namespace tavik::asr
