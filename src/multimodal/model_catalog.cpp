/*
 * Assembles the catalogue of built-in models and judges whether a directory holds one of them.
 * CatalogFrom makes the rows, with GemmaFiles joining a fixed table of names and sizes to the two
 * base addresses; List keeps the result and Lookup searches a copy. The installer downloads each
 * file of a row from what ResolveFileSources returns and accepts a directory on ValidateModel's
 * word, so an edit to the table changes both.
 */
#include "multimodal/model_catalog.h"

#include <sys/stat.h>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavik::multimodal {
namespace {

constexpr std::string_view kRepo = "onnx-community/embeddinggemma-2-ONNX";
constexpr std::string_view kSourcesVariable = "TAVIK_MULTIMODAL_SOURCES";
// Files expected to be at least this large are checked against their size.
constexpr int64_t kSizeTestFloor = 1 << 20;

}  // namespace

// The installer's CheckReplaceable treats these names as the model's own. In a directory without
// the install marker, a file not listed here counts as foreign and blocks replacement.
std::vector<std::string> Model::RequiredFiles() const {
  if (!package_files.empty()) return package_files;
  std::vector<std::string> out;
  for (const FileSource& f : files) out.push_back(f.name);
  return out;
}

std::vector<Model> List() {
  // Built on the first call, which the language makes safe across threads, and never freed, so
  // code running during process exit can still read it.
  static const auto* rows =
      new std::vector<Model>(internal::CatalogFrom(internal::kHubBase, internal::kMirrorBase));
  return *rows;
}

std::optional<Model> Lookup(std::string_view id) {
  if (id.empty()) id = kDefaultModelId;
  for (Model& m : List()) {
    // Moves out of the copy List() returned, which lives until the loop ends; the stored rows stay
    // whole.
    if (m.id == id) return std::move(m);
  }
  return std::nullopt;
}

Result<void> ValidateModel(const std::string& dir, const Model& model) {
  for (const FileSource& f : model.files) {
    // Must come before the join, or a name such as "../x" would have stat look outside `dir`.
    if (!internal::SingleName(f.name)) return Fail(Errorf("不安全的模型文件名 %q", f.name));
    struct stat st {};
    if (::stat(path::Join(dir, f.name).c_str(), &st) != 0) return Fail(Errorf("缺少 %s", f.name));
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(Errorf("%s 不是非空常规文件", f.name));
    // For tokenizer.json, 32170510 / 2 gives 16085255: that many bytes pass, one fewer fails.
    // model_q4.onnx, expected at 490742, is below the floor, so any non-empty file passes.
    if (f.size >= kSizeTestFloor && st.st_size < f.size / 2) {
      return Fail(Errorf("%s 尺寸 %d 远小于预期 %d（疑似骨架或损坏文件，请重新下载）", f.name,
                         static_cast<int64_t>(st.st_size), f.size));
    }
  }
  return {};
}

namespace internal {

std::vector<FileSource> GemmaFiles(std::string_view hub, std::string_view mirror) {
  struct Entry {
    std::string_view name;
    bool graph;  // under "onnx/" in the repository
    int64_t size;
  };
  static constexpr Entry kEntries[] = {
      {"model_q4.onnx", true, 490742},
      {"model_q4.onnx_data", true, 174028800},
      {"vision_encoder_q4.onnx", true, 159400},
      {"vision_encoder_q4.onnx_data", true, 108957696},
      {"audio_encoder_q4.onnx", true, 245543},
      {"audio_encoder_q4.onnx_data", true, 189075968},
      {"tokenizer.json", false, 32170510},
      {"tokenizer_config.json", false, 0},
      {"preprocessor_config.json", false, 0},
      {"processor_config.json", false, 0},
  };
  std::vector<FileSource> out;
  for (const Entry& e : kEntries) {
    const std::string rel =
        std::string(kRepo) + "/resolve/main/" + (e.graph ? "onnx/" : "") + std::string(e.name);
    // The stored name leaves out "onnx/", so graphs and tokenizer files lie side by side in the
    // model directory.
    out.push_back({std::string(e.name), {std::string(hub) + rel, std::string(mirror) + rel}, e.size});
  }
  return out;
}

std::vector<Model> CatalogFrom(std::string_view hub, std::string_view mirror) {
  return {Model{
      .id = std::string(kDefaultModelId),
      .name = "EmbeddingGemma 2（统一多模态，q4）",
      .description = "Google 740M 统一多模态向量基座，支持文本/画面/音频切片同空间 256 维 MRL "
                     "检索。支持纯背景音、音效与画面的跨模态互搜",
      .dim = 256,
      .size = 504548159,
      .languages = {"zh", "en", "multilingual"},
      .source = std::string(kHubBase) + std::string(kRepo),
      .files = GemmaFiles(hub, mirror),
  }};
}

std::vector<std::string> ResolveFileSources(std::string_view name, const std::vector<std::string>& builtin,
                                            const Environment& env) {
  const std::string_view configured = strings::TrimSpace(env.Get(kSourcesVariable));
  if (configured.empty()) return builtin;
  std::vector<std::string> out;
  for (const std::string& raw : strings::Split(configured, ",")) {
    const std::string_view piece = strings::TrimSpace(raw);
    if (piece.empty()) continue;
    if (piece.ends_with('/')) {
      out.push_back(std::string(piece) + std::string(name));
    } else if (piece.substr(piece.rfind('/') + 1) == name) {  // no "/" at all: the whole piece
      out.emplace_back(piece);
    }
  }
  // A setting that names only tokenizer.json yields nothing for the other files, which therefore
  // keep their built-in addresses.
  return out.empty() ? builtin : out;
}

// NUL is refused because paths reach stat through c_str(), which would end the name there.
bool SingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace internal
}  // namespace tavik::multimodal
