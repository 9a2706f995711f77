// The first-run wizard's routes: which outside tools are present, their
// one-click installation, and the record that set-up is done.
#include "server/admin/setup.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>

#include "asr/select.h"
#include "doctor/download.h"
#include "doctor/ffmpeg.h"
#include "doctor/onnxruntime.h"
#include "httpx/httpx.h"
#include "media/media.h"
#include "platform/http/status.h"
#include "platform/json/parse.h"

namespace tavik::server {

namespace {

// Bounds the bytes read from a body, not its declared length: a longer body is cut here rather
// than refused for its size.
constexpr size_t kSetupBodyLimit = 4096;
constexpr std::string_view kBadBody = "请求体格式错误";

// Detail has two uses: the path of the tool when OK is true, otherwise text for the user on how to
// get it.
struct SetupTool {  // setupTool
  bool OK = false;
  std::string Detail;
};
// The description lists the members for reflection, and the JsonFields overload maps them to their
// JSON names; its pointer parameter serves to select the overload. A new member has to be added to
// the description to appear in the reply.
BOOST_DESCRIBE_STRUCT(SetupTool, (), (OK, Detail))
inline json::FieldTable JsonFields(const SetupTool*) { return {{"OK", {.name = "ok"}}, {"Detail", {.name = "detail"}}}; }

struct SetupASR {  // setupASR
  std::string Backend;
  bool Ready = false;
  std::string Error;
};
BOOST_DESCRIBE_STRUCT(SetupASR, (), (Backend, Ready, Error))
inline json::FieldTable JsonFields(const SetupASR*) {
  // With omit_empty the reply has no "error" key while the speech engine is ready.
  return {{"Backend", {.name = "backend"}}, {"Ready", {.name = "ready"}}, {"Error", {.name = "error", .omit_empty = true}}};
}

struct SetupVLM {  // setupVLM
  bool Configured = false;
};
BOOST_DESCRIBE_STRUCT(SetupVLM, (), (Configured))
inline json::FieldTable JsonFields(const SetupVLM*) { return {{"Configured", {.name = "configured"}}}; }

struct SetupSearch {  // setupSearch
  std::string Mode;
};
BOOST_DESCRIBE_STRUCT(SetupSearch, (), (Mode))
inline json::FieldTable JsonFields(const SetupSearch*) { return {{"Mode", {.name = "mode"}}}; }

struct SetupStatus {  // setupStatus
  bool Initialized = false;
  int64_t Folders = 0;
  // An ordered map, so the tools come out by name: ffmpeg, ffprobe, onnxruntime.
  std::map<std::string, SetupTool> Tools;
  SetupASR ASR;
  SetupVLM VLM;
  SetupSearch Search;
};
BOOST_DESCRIBE_STRUCT(SetupStatus, (), (Initialized, Folders, Tools, ASR, VLM, Search))
inline json::FieldTable JsonFields(const SetupStatus*) {
  return {{"Initialized", {.name = "initialized"}}, {"Folders", {.name = "folders"}}, {"Tools", {.name = "tools"}},
          {"ASR", {.name = "asr"}},                 {"VLM", {.name = "vlm"}},         {"Search", {.name = "search"}}};
}

struct SetupCompleteBody {
  bool skip = false;
};
// The request bodies need no name table, since their members are already spelled like the JSON
// keys.
BOOST_DESCRIBE_STRUCT(SetupCompleteBody, (), (skip))

struct SetupInstallBody {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(SetupInstallBody, (), (name))

SetupTool BinTool(std::string_view name, std::string_view missing) {
  // An empty result is how ResolveBin reports a tool it did not find.
  std::string found = media::ResolveBin(name);
  if (found.empty()) return {.OK = false, .Detail = std::string(missing)};
  return {.OK = true, .Detail = std::move(found)};
}

// Empty is kept apart from bad because the callers differ: Complete accepts a blank body,
// InstallTool refuses it.
enum class BodyRead { kValue, kEmpty, kBad };

// One JSON value from at most the first kSetupBodyLimit bytes of the body,
// decoded into `target`; a body of white space only is kEmpty.
template <typename T>
BodyRead ReadSmallBody(http::Request& r, T& target) {
  json::StreamParser parser;
  std::array<char, kSetupBodyLimit> buf;
  size_t total = 0;
  bool seen = false;
  // Stops once the parser has a whole value, so a client that keeps its connection open after the
  // value is not waited for.
  while (!parser.done() && total < kSetupBodyLimit) {
    // Each read asks for no more than what is left of the limit: after 4000 bytes at most 96 more.
    // The buffer is refilled from its start, as the parser has taken the previous chunk by then.
    Result<size_t> n = r.ReadBody(std::span<char>(buf.data(), kSetupBodyLimit - total));
    if (!n) return BodyRead::kBad;
    if (*n == 0) break;
    total += *n;
    const std::string_view chunk(buf.data(), *n);
    // Remembers whether anything but JSON white space came. Without it a blank body would reach
    // Finish and could not be told from a broken one.
    seen = seen || chunk.find_first_not_of(" \t\r\n") != std::string_view::npos;
    if (!parser.Write(chunk)) return BodyRead::kBad;
  }
  if (!seen) return BodyRead::kEmpty;
  // A value cut off by the limit or by the end of the body fails here; one that parses but has the
  // wrong shape, such as a string for a bool, fails in Decode.
  Result<json::Value> v = parser.Finish();
  if (!v || !json::Decode(*v, target)) return BodyRead::kBad;
  return BodyRead::kValue;
}

// A declared length of 0 means no body; an unknown one may still hold one.
bool MayHaveBody(const http::Request& r) { return r.content_length().value_or(-1) != 0; }

}  // namespace

// Also writes the success reply of Complete and InstallTool, so the wizard gets the fresh state
// without a second request. The engine fields come from one snapshot and agree with each other.
void SetupAPI::Status(http::ResponseWriter& w, http::Request&) {
  const config::Config snap = p_.settings.Snapshot();
  const std::vector<std::string> folders = p_.folders.Folders();
  SetupStatus out;
  // A registered folder counts as set up even if the wizard was never finished.
  out.Initialized = p_.done.load() || !folders.empty();
  out.Folders = static_cast<int64_t>(folders.size());
  out.Tools["ffmpeg"] =
      BinTool("ffmpeg", "未安装（可一键自动安装，也可手动：macOS: brew install ffmpeg；Debian/Ubuntu: apt install ffmpeg）");
  out.Tools["ffprobe"] = BinTool("ffprobe", "未安装（随 ffmpeg 一同自动安装）");
  const std::string lib = doctor::OrtLibPath(snap);
  if (doctor::ORTOutdated(snap)) {
    out.Tools["onnxruntime"] = {.OK = false, .Detail = lib + "（未安装或版本过旧；可一键自动安装，也会随模型自动安装）"};
  } else {
    out.Tools["onnxruntime"] = {.OK = true, .Detail = lib};
  }
  // An empty backend setting is shown as "local".
  out.ASR.Backend = snap.ASRBackend.empty() ? "local" : snap.ASRBackend;
  if (Result<void> ready = asr::CheckConfig(snap); ready) {
    out.ASR.Ready = true;
  } else {
    out.ASR.Error = ready.error().message();
  }
  out.VLM.Configured = !snap.NoVLM && !snap.VLMBaseURL.empty() && !snap.VLMModel.empty();
  // The unified model is tested first and wins: with gemma on, the mode is "multimodal" even if
  // the embed and clip backends are both "local".
  if (snap.MultimodalBackend == "gemma") {
    out.Search.Mode = "multimodal";
  } else if (snap.EmbedBackend == "local" || snap.EmbedBackend == "http" || snap.ClipBackend == "local") {
    out.Search.Mode = "traditional";
  } else {
    out.Search.Mode = "off";
  }
  httpx::WriteJSON(w, out);
}

void SetupAPI::Complete(http::ResponseWriter& w, http::Request& r) {
  SetupCompleteBody body;
  // Only a bad body is refused; a missing or blank one completes set-up just the same.
  if (MayHaveBody(r) && ReadSmallBody(r, body) == BodyRead::kBad) {
    http::WriteError(w, kBadBody, http::kStatusBadRequest);
    return;
  }
  const SetupSaver& saver = p_.settings.Savers().setup;
  // Without a saver a null function is passed, and completion still succeeds. The flag below is
  // set only after this returns without error, so a failed save leaves set-up not done.
  if (Result<void> saved = p_.settings.SaveThenApply(
          saver ? std::function<Result<void>()>([&] { return saver(true); }) : nullptr);
      !saved) {
    http::WriteError(w, saved.error().message(), http::kStatusInternalServerError);
    return;
  }
  p_.done.store(true);
  Status(w, r);
}

void SetupAPI::InstallTool(http::ResponseWriter& w, http::Request& r) {
  SetupInstallBody body;
  // Unlike Complete, this needs a value whenever a body may exist. A declared length of 0 skips
  // the read, leaves the name empty and ends in the unknown-tool reply below.
  if (MayHaveBody(r) && ReadSmallBody(r, body) != BodyRead::kValue) {
    http::WriteError(w, kBadBody, http::kStatusBadRequest);
    return;
  }
  const config::Config snap = p_.settings.Snapshot();
  // Held through the installation: a settings save, or a second install,
  // waits for it to end. The client going away cancels it.
  p_.settings.Edit([&] {
    const doctor::Fetcher& fetcher = p_.fetcher != nullptr ? *p_.fetcher : doctor::ProcessFetcher();
    const doctor::Logf quiet = doctor::Discard();
    if (body.name == "ffmpeg") {
      if (Result<void> ok = doctor::FixFFmpeg(fetcher, quiet, r.context()); !ok) {
        http::WriteError(w, "ffmpeg 自动安装失败: " + ok.error().message(), http::kStatusInternalServerError);
        return;
      }
    } else if (body.name == "onnxruntime") {
      if (Result<void> ok = doctor::FixOnnxRuntime(fetcher, snap, quiet, r.context()); !ok) {
        http::WriteError(w, "AI 识别组件安装失败: " + ok.error().message(), http::kStatusInternalServerError);
        return;
      }
    } else {
      http::WriteError(w, "未知的组件: " + body.name, http::kStatusBadRequest);
      return;
    }
    // Runs with the edit lock still held, so Status must not call anything that takes that lock.
    Status(w, r);
  });
}

}  // namespace tavik::server
