// The model endpoints: the catalogues of the four local engines with each
// model's installation state, and the start and cancellation of downloads
// through the model managers.
#include "server/admin/models_api.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asrmodels/catalog.h"
#include "base/format.h"
#include "clipmodels/catalog.h"
#include "embedmodels/catalog.h"
#include "httpx/httpx.h"
#include "multimodal/gemma_engine.h"
#include "multimodal/model_catalog.h"
#include "platform/http/status.h"
#include "platform/json/parse.h"
#include "platform/json/record.h"
#include "server/admin/env_locks.h"

namespace tavik::server {

namespace {

// Sent as `default_id` in the lists. The multimodal one is also the model a download falls back to
// when its body names none.
constexpr std::string_view kDefaultASRModel = "sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09";
constexpr std::string_view kDefaultEmbedModel = "fast-bge-small-zh-v1.5";
constexpr std::string_view kDefaultClipModel = "chinese-clip-vit-b-16";
constexpr std::string_view kDefaultMultimodalModel = "embeddinggemma-2";

// A download body is read this far; an object must end within it.
constexpr size_t kDownloadBodyLimit = 4096;
// The first text answers a body that can't be read as one object with at most a text `id`; the
// second answers a good object with something after it, or a body over the limit.
constexpr std::string_view kOnlyModelID = "请求仅接受模型 id";
constexpr std::string_view kSingleObject = "请求体必须为单个 JSON 对象";

// The selection in the current settings and whether it can be used. The field names are the
// reply's keys, taken from the describe list below, so a new field must be added there as well.
struct AsrActive {
  std::string backend;
  std::string local_model;
  std::string model_dir;
  bool ready = false;
};
BOOST_DESCRIBE_STRUCT(AsrActive, (), (backend, local_model, model_dir, ready))

struct AsrList {
  AsrActive active;
  // Speech() leaves this and `queue_limit` at their defaults. The other kinds' lists have neither.
  int concurrency = 1;
  std::string default_id;
  std::map<std::string, std::string> env_locks;
  std::vector<json::Value> models;
  int queue_limit = static_cast<int>(kModelQueueLimit);
};
BOOST_DESCRIBE_STRUCT(AsrList, (), (active, concurrency, default_id, env_locks, models, queue_limit))

struct EmbedActive {
  std::string backend;
  std::string cache_dir;
  std::string model;
  bool ready = false;
};
BOOST_DESCRIBE_STRUCT(EmbedActive, (), (backend, cache_dir, model, ready))

struct ClipActive {
  std::string backend;
  std::string cache_dir;
  std::string model;
  bool ready = false;
  bool text_query = false;
};
BOOST_DESCRIBE_STRUCT(ClipActive, (), (backend, cache_dir, model, ready, text_query))

struct MultimodalActive {
  std::string backend;
  int64_t dim = 0;
  std::string model;
  std::string model_dir;
  bool ready = false;
};
BOOST_DESCRIBE_STRUCT(MultimodalActive, (), (backend, dim, model, model_dir, ready))

template <typename Active>
struct KindList {
  Active active;
  std::string default_id;
  std::map<std::string, std::string> env_locks;
  std::vector<json::Value> models;
};
// Each instantiation is described by itself, so another kind of list needs its own line here.
BOOST_DESCRIBE_STRUCT(KindList<EmbedActive>, (), (active, default_id, env_locks, models))
BOOST_DESCRIBE_STRUCT(KindList<ClipActive>, (), (active, default_id, env_locks, models))
BOOST_DESCRIBE_STRUCT(KindList<MultimodalActive>, (), (active, default_id, env_locks, models))

// The row's own keys in its order, then `installation`.
template <typename Row>
json::Value RowView(const Row& row, const Progress& installation) {
  Result<json::Value> view = json::ToValue(row);
  Result<json::Value> inst = json::ToValue(installation);
  // A row that can't be turned into an object becomes a default value instead of being dropped, so
  // the list keeps one element for each catalogue row.
  if (!view || !view->if_object() || !inst) return json::Value();
  view->if_object()->Set("installation", std::move(*inst));
  return std::move(*view);
}

// Each row's installation: "unsupported" with its reason when it cannot be
// installed (no manager call), else the manager's status.
template <typename Row>
std::vector<json::Value> RowViews(const std::vector<Row>& rows, ModelManager& manager, const config::Config& snap) {
  std::vector<json::Value> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    Progress installation;
    if (!row.unavailable_reason.empty()) {
      installation.state = "unsupported";
      installation.error = row.unavailable_reason;
    } else {
      // The rows are judged against the same snapshot, so a settings change in the middle of the
      // request can't mix two states.
      installation = manager.Status(row.id, snap);
    }
    out.push_back(RowView(row, installation));
  }
  return out;
}

// Used for the embed and CLIP kinds, whose empty backend is shown as "off". Speech and multimodal
// show the setting as it is.
std::string OffWhenEmpty(const std::string& backend) { return backend.empty() ? "off" : backend; }

// Up to `n` bytes of the body.
Result<std::string> ReadUpTo(http::Request& r, size_t n) {
  std::string out;
  std::array<char, 1024> buf{};
  // One read may give fewer bytes than asked for, so this goes on until `n` bytes are there or a
  // read gives zero, the end of the body. For n = 4097 and full reads it takes four times 1024
  // bytes and then a single one, never more than `n`.
  while (out.size() < n) {
    const size_t want = std::min(buf.size(), n - out.size());
    Result<size_t> got = r.ReadBody(std::span<char>(buf.data(), want));
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    out.append(buf.data(), *got);
  }
  return out;
}

// These four are the characters JSON counts as whitespace. An empty text passes too.
bool OnlyBlanks(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// The model id of a strict body: one object holding at most `id` (a text),
// ending within the first 4096 bytes, and nothing but blanks after it. The
// error is the reply's text.
std::optional<std::string_view> StrictModelID(http::Request& r, std::string& id) {
  // Reads one byte past the limit: a size of 4097 then tells that the body is too long without
  // reading the rest of it.
  Result<std::string> raw = ReadUpTo(r, kDownloadBodyLimit + 1);
  if (!raw) return kOnlyModelID;
  json::StreamParser parser;
  // The parser sees the first 4096 bytes alone, so an object that closes at byte 4097 is not done
  // and gets the first refusal text.
  const std::string_view window = std::string_view(*raw).substr(0, kDownloadBodyLimit);
  if (Result<size_t> n = parser.Write(window); !n || !parser.done()) return kOnlyModelID;
  // An offset into the window, which starts where `raw` starts, so it can be used on `raw` below.
  const size_t consumed = parser.consumed();
  Result<json::Value> value = parser.Finish();
  if (!value || !value->if_object()) return kOnlyModelID;
  // A null `id` counts as none given and leaves `id` as the caller passed it. The same goes for
  // `{}`. Such a body passes here, and the empty id is then left to the catalogue lookup.
  for (const json::Member& m : *value->if_object()) {
    if (m.key != "id") return kOnlyModelID;
    if (m.value.is_null()) continue;
    const std::string* text = m.value.if_string();
    if (!text) return kOnlyModelID;
    id = *text;
  }
  // Checked after the object itself, so a bad object is reported as such even in a long body.
  // Blanks count towards the limit: `{"id":"x"}` has 10 bytes and may be followed by 4086 blanks,
  // but not by 4087.
  if (raw->size() > kDownloadBodyLimit) return kSingleObject;
  // For `{"id":"x"} {}` the rest is a blank and a second object, so the body is refused although
  // its first object is good.
  if (!OnlyBlanks(std::string_view(*raw).substr(consumed))) return kSingleObject;
  return std::nullopt;
}

// The model id of a lenient body: "id" of an object in the first 4096
// bytes when there is a body at all; anything else is ignored.
std::string LenientModelID(http::Request& r) {
  // With a declared length of zero there is nothing to read.
  if (r.content_length() == 0) return {};
  Result<std::string> raw = ReadUpTo(r, kDownloadBodyLimit);
  if (!raw) return {};
  json::StreamParser parser;
  // What follows the first complete value is not looked at, unlike in the strict form. A failed
  // read, a cut-off object or an `id` that is no text all end as an empty id, which the caller
  // replaces by the default model.
  if (Result<size_t> n = parser.Write(*raw); !n || !parser.done()) return {};
  Result<json::Value> value = parser.Finish();
  if (!value) return {};
  const json::Value* id = value->Find("id");
  if (!id || !id->if_string()) return {};
  return *id->if_string();
}

// POST starts the row's installation with the managed settings, DELETE
// cancels it; the row must be in the catalogue and installable.
template <typename Row, typename LookupFn>
void ServeDownload(const LiveSettings& settings, http::ResponseWriter& w, http::Request& r, ModelManager& manager,
                   const std::string& id, LookupFn lookup) {
  // The lookup comes first for both methods, so the manager is never asked to start or cancel an
  // id outside the catalogue.
  std::optional<Row> row = lookup(id);
  if (!row) {
    http::WriteError(w, "未知模型 id", http::kStatusBadRequest);
    return;
  }
  if (!row->unavailable_reason.empty()) {
    http::WriteError(w, row->unavailable_reason, http::kStatusBadRequest);
    return;
  }
  if (r.method() == "DELETE") {
    httpx::WriteJSON(w, manager.Cancel(id));
    return;
  }
  // The installation runs with the settings the manager derives for this id from the current
  // snapshot, not with the snapshot itself.
  const config::Config managed = manager.Managed()(settings.Snapshot(), id);
  // The manager decides the reply's status along with the progress, so a refused start is also
  // answered through `code`.
  auto [progress, code] = manager.Start(id, managed);
  // The type goes first: the compressor decides on it when the status is
  // written.
  w.header().Set("Content-Type", httpx::kJSONContentType);
  // Must come before the body, which would otherwise go out with the default status.
  w.WriteHeader(code);
  httpx::WriteJSON(w, progress);
}

// On false the 405 reply is already written, so the caller must return without writing anything
// more. ListMethod works the same way.
bool DownloadMethod(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "POST" || r.method() == "DELETE") return true;
  http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
  return false;
}

template <typename Row, typename LookupFn>
void StrictDownload(const LiveSettings& settings, http::ResponseWriter& w, http::Request& r, ModelManager& manager,
                    LookupFn lookup) {
  if (!DownloadMethod(w, r)) return;
  std::string id;
  // A value here is the refusal's text; no value means that the body was good and `id` is set from
  // it.
  if (std::optional<std::string_view> bad = StrictModelID(r, id)) {
    http::WriteError(w, *bad, http::kStatusBadRequest);
    return;
  }
  ServeDownload<Row>(settings, w, r, manager, id, lookup);
}

bool ListMethod(http::ResponseWriter& w, http::Request& r) {
  if (r.method() == "GET") return true;
  http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
  return false;
}

}  // namespace

// Takes one snapshot for the rows, the active selection and the readiness, so the parts of the
// reply agree with each other even when the settings change meanwhile. The other three lists are
// built the same way.
void ModelsAPI::Speech(http::ResponseWriter& w, http::Request& r) {
  if (!ListMethod(w, r)) return;
  const config::Config snap = p_.settings.Snapshot();
  AsrList out;
  out.models = RowViews(p_.speech_rows ? *p_.speech_rows : asrmodels::List(), *p_.queues.speech, snap);
  // The readiness check gives a reason when it fails, but the reply carries just yes or no.
  out.active = {.backend = snap.ASRBackend,
                .local_model = snap.ASRLocalModel,
                .model_dir = snap.ASRModelDir,
                .ready = p_.queues.speech->Ready()(snap).has_value()};
  out.default_id = std::string(kDefaultASRModel);
  out.env_locks = ASREnvLocks(p_.environment());
  httpx::WriteJSON(w, out);
}

void ModelsAPI::Embed(http::ResponseWriter& w, http::Request& r) {
  if (!ListMethod(w, r)) return;
  const config::Config snap = p_.settings.Snapshot();
  KindList<EmbedActive> out;
  out.models = RowViews(embedmodels::List(), *p_.queues.embed, snap);
  // The folder goes through ResolveCacheDir, so the reply shows the resolved one and not the raw
  // setting. Clip() does the same with its own.
  out.active = {.backend = OffWhenEmpty(snap.EmbedBackend),
                .cache_dir = embedmodels::ResolveCacheDir(snap.EmbedCacheDir),
                .model = snap.EmbedModel,
                .ready = p_.queues.embed->Ready()(snap).has_value()};
  out.default_id = std::string(kDefaultEmbedModel);
  out.env_locks = EmbedEnvLocks(p_.environment());
  httpx::WriteJSON(w, out);
}

void ModelsAPI::Clip(http::ResponseWriter& w, http::Request& r) {
  if (!ListMethod(w, r)) return;
  const config::Config snap = p_.settings.Snapshot();
  KindList<ClipActive> out;
  out.models = RowViews(clipmodels::List(), *p_.queues.clip, snap);
  out.active = {.backend = OffWhenEmpty(snap.ClipBackend),
                .cache_dir = clipmodels::ResolveCacheDir(snap.ClipCacheDir),
                .model = snap.ClipModel,
                .ready = p_.queues.clip->Ready()(snap).has_value(),
                .text_query = snap.ClipTextQuery};
  out.default_id = std::string(kDefaultClipModel);
  out.env_locks = ClipEnvLocks(p_.environment());
  httpx::WriteJSON(w, out);
}

void ModelsAPI::Multimodal(http::ResponseWriter& w, http::Request& r) {
  if (!ListMethod(w, r)) return;
  const config::Config snap = p_.settings.Snapshot();
  KindList<MultimodalActive> out;
  out.models = RowViews(multimodal::List(), *p_.queues.multimodal, snap);
  // An empty folder setting is shown as the default cache folder. The backend is passed on
  // unchanged, without the "off" used for embed and CLIP.
  out.active = {.backend = snap.MultimodalBackend,
                .dim = snap.MultimodalDim,
                .model = snap.MultimodalModel,
                .model_dir = snap.MultimodalModelDir.empty() ? multimodal::DefaultCacheDir() : snap.MultimodalModelDir,
                .ready = p_.queues.multimodal->Ready()(snap).has_value()};
  out.default_id = std::string(kDefaultMultimodalModel);
  out.env_locks = MultimodalEnvLocks(p_.environment());
  httpx::WriteJSON(w, out);
}

void ModelsAPI::SpeechDownload(http::ResponseWriter& w, http::Request& r) {
  // Looks in the same rows that Speech() lists: the replacement rows when they are set, else the
  // built-in catalogue. If the two differed, a listed model could be refused as unknown. The row
  // is returned as a copy.
  StrictDownload<asrmodels::Model>(p_.settings, w, r, *p_.queues.speech, [this](std::string_view id) -> std::optional<asrmodels::Model> {
    if (!p_.speech_rows) return asrmodels::Lookup(id);
    for (const asrmodels::Model& row : *p_.speech_rows) {
      if (row.id == id) return row;
    }
    return std::nullopt;
  });
}

void ModelsAPI::EmbedDownload(http::ResponseWriter& w, http::Request& r) {
  StrictDownload<embedmodels::Model>(p_.settings, w, r, *p_.queues.embed,
                                     [](std::string_view id) { return embedmodels::Lookup(id); });
}

void ModelsAPI::ClipDownload(http::ResponseWriter& w, http::Request& r) {
  StrictDownload<clipmodels::Model>(p_.settings, w, r, *p_.queues.clip,
                                    [](std::string_view id) { return clipmodels::Lookup(id); });
}

void ModelsAPI::MultimodalDownload(http::ResponseWriter& w, http::Request& r) {
  if (!DownloadMethod(w, r)) return;
  // The method was checked before this, so a refused request has its body left unread.
  std::string id = LenientModelID(r);
  // This holds for DELETE as well: a cancellation without a usable id is aimed at the default
  // model.
  if (id.empty()) id = std::string(kDefaultMultimodalModel);
  ServeDownload<multimodal::Model>(p_.settings, w, r, *p_.queues.multimodal, id,
                                   [](std::string_view v) { return multimodal::Lookup(v); });
}

// Goes from the cheap checks to the costly one: catalogue, then availability, then the readiness
// of model and runtime. The first failure ends it, so `ready` is called just for a known and
// available model. A backend other than "local" or an empty model name passes without any check.
Result<void> ValidateModelSelection(const config::Config& cfg, const ModelReadyFunc& ready) {
  if (cfg.ASRBackend != "local" || cfg.ASRLocalModel.empty()) return {};
  std::optional<asrmodels::Model> row = asrmodels::Lookup(cfg.ASRLocalModel);
  if (!row) return Fail(Errorf("未知的语音转写模型 %q", cfg.ASRLocalModel));
  // A model can be in the catalogue and still not be installable here; its own reason is a better
  // answer than a failed readiness check.
  if (!row->unavailable_reason.empty()) return Fail(Errorf("模型不可用: %s", row->unavailable_reason));
  if (Result<void> r = ready(cfg); !r) return Fail(Errorf("模型及运行时尚未就绪，原配置保持不变: %w", r.error()));
  return {};
}

// The same steps for text embedding, with the row needed just to know that the model exists. The
// readiness error is wrapped, so the message ends with the actual cause.
Result<void> ValidateEmbedSelection(const config::Config& cfg, const ModelReadyFunc& ready) {
  if (cfg.EmbedBackend != "local" || cfg.EmbedModel.empty()) return {};
  if (!embedmodels::Lookup(cfg.EmbedModel)) return Fail(Errorf("未知本地 embedding 模型 %q", cfg.EmbedModel));
  if (Result<void> r = ready(cfg); !r) {
    return Fail(Errorf("embedding 模型及运行时尚未就绪，原配置保持不变: %w", r.error()));
  }
  return {};
}

// As above for CLIP. Like the others it judges the settings passed in, not the live ones, and
// changes neither.
Result<void> ValidateClipSelection(const config::Config& cfg, const ModelReadyFunc& ready) {
  if (cfg.ClipBackend != "local" || cfg.ClipModel.empty()) return {};
  if (!clipmodels::Lookup(cfg.ClipModel)) return Fail(Errorf("未知 CLIP 模型 %q", cfg.ClipModel));
  if (Result<void> r = ready(cfg); !r) return Fail(Errorf("CLIP 模型及运行时尚未就绪，原配置保持不变: %w", r.error()));
  return {};
}

}  // namespace tavik::server
