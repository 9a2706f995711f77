// The dashboard summary and the MCP tool list.
#include "server/admin/overview.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "httpx/httpx.h"
#include "platform/http/status.h"
#include "server/tasks/task_runner.h"

namespace tavik::server {

namespace {

// One engine as the dashboard shows it; never with a service key.
struct AdminEngineReport {  // adminEngineReport
  std::string backend;
  std::string model;
  std::string base_url;
};
BOOST_DESCRIBE_STRUCT(AdminEngineReport, (), (backend, model, base_url))
inline json::FieldTable JsonFields(const AdminEngineReport*) {
  // The backend is not listed, so it is written even when empty, as in {"backend":""}, while an
  // empty model or URL leaves no key.
  return {{"model", {.omit_empty = true}}, {"base_url", {.omit_empty = true}}};
}

struct AdminOverview {  // adminOverview
  std::string version;
  int64_t uptime_sec = 0;
  std::string addr;
  int64_t folders = 0;
  bool watching = false;
  std::map<std::string, int64_t> tasks;
  AdminEngineReport asr;
  AdminEngineReport embedding;
  AdminEngineReport multimodal;
  AdminEngineReport vlm;
  bool vlm_enabled = false;
};
BOOST_DESCRIBE_STRUCT(AdminOverview, (),
                      (version, uptime_sec, addr, folders, watching, tasks, asr, embedding, multimodal, vlm,
                       vlm_enabled))

std::string OrOff(const std::string& backend) { return backend.empty() ? "off" : backend; }

// A tool as tools/list of the MCP protocol gives it.
struct ToolView {
  std::string name;
  std::string description;
  // Spelled as the protocol's JSON keys, since the member names become the keys.
  json::Value inputSchema;
  json::Value outputSchema;
};
BOOST_DESCRIBE_STRUCT(ToolView, (), (name, description, inputSchema, outputSchema))
inline json::FieldTable JsonFields(const ToolView*) { return {{"outputSchema", {.omit_empty = true}}}; }

struct ToolsReply {
  std::vector<ToolView> tools;
  int64_t count = 0;
};
BOOST_DESCRIBE_STRUCT(ToolsReply, (), (tools, count))

}  // namespace

void OverviewAPI::Overview(http::ResponseWriter& w, http::Request&) {
  // One copy serves the whole reply, so a change of settings midway cannot mix two configurations.
  const config::Config snap = p_.settings.Snapshot();
  AdminOverview out;
  out.tasks = p_.tasks.CountsByState();
  out.version = p_.version;
  // Cut to whole seconds: 90.9 seconds gives 90.
  out.uptime_sec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - p_.started_at)
                       .count();
  out.addr = snap.Addr;
  out.folders = static_cast<int64_t>(p_.folders.Folders().size());
  out.watching = p_.watching;
  out.asr = {.backend = snap.ASRBackend, .model = snap.ASRModel, .base_url = snap.ASRBaseURL};
  out.embedding = {.backend = OrOff(snap.EmbedBackend), .model = snap.EmbedModel, .base_url = snap.EmbedBaseURL};
  // The unified model also does the text embedding, so its name replaces the embedding engine's
  // own. With embedding set to local and bge, and multimodal to gemma and gemma-3n, both reports
  // show gemma and gemma-3n.
  if (snap.MultimodalBackend == "gemma") {
    out.embedding.backend = "gemma";
    out.embedding.model = snap.MultimodalModel;
  }
  out.multimodal = {.backend = OrOff(snap.MultimodalBackend), .model = snap.MultimodalModel, .base_url = {}};
  out.vlm = {.backend = "openai", .model = snap.VLMModel, .base_url = snap.VLMBaseURL};
  // Needs a URL and a model as well as the switch being off; the backend above is a constant and
  // says nothing about this.
  out.vlm_enabled = !snap.NoVLM && !snap.VLMBaseURL.empty() && !snap.VLMModel.empty();
  httpx::WriteJSON(w, out);
}

void OverviewAPI::Tools(http::ResponseWriter& w, http::Request& r) {
  // Checked before the tools function is called, so a refused request does no listing work.
  if (r.method() != "GET") {
    http::WriteError(w, "不支持的请求方式", http::kStatusMethodNotAllowed);
    return;
  }
  ToolsReply out;
  for (const mcp::Tool& t : p_.tools()) {
    ToolView v{.name = t.name, .description = t.description, .inputSchema = t.input_schema,
               .outputSchema = t.output_schema};
    // A tool without an input schema gets {"type":"object"}, so the reply always has that key. A
    // null output schema is left alone and drops out of the reply.
    if (v.inputSchema.is_null()) {
      json::Object object;
      object.Set("type", json::Value("object"));
      v.inputSchema = json::Value(std::move(object));
    }
    out.tools.push_back(std::move(v));
  }
  // Taken from the finished list, so it matches the number of tools sent, 0 included.
  out.count = static_cast<int64_t>(out.tools.size());
  httpx::WriteJSON(w, out);
}

}  // namespace tavik::server
