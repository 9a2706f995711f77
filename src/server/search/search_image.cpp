// Search by image: the query picture, the nearest shot grids of every
// requested folder ranked by similarity, and the admin handler with its
// upload form.
#include "server/search/search_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "config/paths.h"
#include "config/text_case.h"
#include "httpx/httpx.h"
#include "platform/http/mime.h"
#include "platform/http/multipart.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/search/searches.h"

namespace tavik::server {
namespace {

constexpr std::array<std::string_view, 4> kImageExtensions = {".jpg", ".jpeg", ".png", ".webp"};
constexpr std::array<std::string_view, 3> kImageTypes = {"image/png", "image/jpeg", "image/webp"};

// Uploads are held in memory up to this much; larger parts go to disk.
constexpr int64_t kUploadMemory = int64_t{10} << 20;
// The whole upload body: a picture at its limit with room for the form
// around it. Without a bound, parts past the memory limit were spooled to
// disk without end and copied once more, so one request could fill it.
constexpr int64_t kMaxUploadBody = int64_t{11} << 20;

bool IsImageExtension(std::string_view ext) {
  return std::find(kImageExtensions.begin(), kImageExtensions.end(), ext) != kImageExtensions.end();
}

Error TooLarge() { return Error(Sprintf("查询图片超过 %dMB 上限", kMaxQueryImageBytes >> 20)); }

// "<prefix><random><suffix>" in the system's temporary directory,
// exclusively, mode 0600; its error names the pattern, not the template.
Result<TempFile> MakeTempFile(std::string_view prefix, std::string_view suffix) {
  const std::string dir = SystemTempDir();
  Result<TempFile> made = TempFile::Make(dir, prefix, suffix);
  if (!made) {
    return Fail(Error::FromErrno("open", path::Join(dir, std::string(prefix) + "*" + std::string(suffix)),
                                 made.error().code().value()));
  }
  return made;
}

// Appends the whole file at `from` to `fd`.
Result<void> CopyInto(int fd, const std::string& to, const std::string& from) {
  OwnedFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return Fail(Error::FromErrno("open", from, errno));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", from, errno));
    }
    if (n == 0) return {};
    if (auto w = WriteAll(fd, std::string_view(buf, static_cast<size_t>(n)), to); !w) return w;
  }
}

Result<void> CloseFile(TempFile& file) {
  if (file.Close() != 0) return Fail(Error::FromErrno("close", file.path(), errno));
  return {};
}

// The value of a form field, else of the query parameter of that name.
std::string FormOrQuery(const http::MultipartForm& form, const http::Request& r, std::string_view name) {
  for (const auto& [field, value] : form.values) {
    if (field == name) return std::string(strings::TrimSpace(value));
  }
  return std::string(strings::TrimSpace(r.Query(name)));
}

}  // namespace

namespace internal {

std::string LowerExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return "";
  return config::ToLower(path.substr(dot));
}

}  // namespace internal

Result<QueryImage> ResolveQueryImage(std::string_view image_path_in, std::string_view image_base64_in) {
  const std::string_view image_path = strings::TrimSpace(image_path_in);
  const std::string_view image_base64 = strings::TrimSpace(image_base64_in);
  if (!image_path.empty()) {
    if (!image_base64.empty()) return Fail("image_path 与 image_base64 只能二选一");
    if (!IsImageExtension(internal::LowerExtension(image_path))) return Fail("不支持的图片类型（仅 jpg/png/webp）");
    std::string path = config::ResolvePath(image_path);
    struct stat st {};
    // A NUL byte would end the path early and name another file.
    if (path.find('\0') != std::string::npos) {
      return Fail(Errorf("查询图片不可读: %w", Error::FromErrno("stat", path, ENOENT)));
    }
    if (::stat(path.c_str(), &st) != 0) {
      return Fail(Errorf("查询图片不可读: %w", Error::FromErrno("stat", path, errno)));
    }
    // A named pipe or a device passes any size check (its size is 0) and
    // the engine's read of it would hold the request for ever.
    if (!S_ISREG(st.st_mode)) return Fail(Errorf("查询图片不可读: %w", Error(Sprintf("%s 不是普通文件", path))));
    if (st.st_size > kMaxQueryImageBytes) return Fail(TooLarge());
    return QueryImage{std::move(path), {}};
  }
  if (image_base64.empty()) return Fail("image_path 与 image_base64 必填其一");

  Result<std::string> bytes = base64::Std.Decode(image_base64);
  if (!bytes) bytes = base64::RawStd.Decode(image_base64);
  if (!bytes) return Fail(Errorf("image_base64 解码失败: %w", bytes.error()));
  if (static_cast<int64_t>(bytes->size()) > kMaxQueryImageBytes) return Fail(TooLarge());
  const std::string_view type = http::DetectContentType(std::string_view(*bytes).substr(0, 512));
  if (std::find(kImageTypes.begin(), kImageTypes.end(), type) == kImageTypes.end()) {
    return Fail(Sprintf("不支持的图片类型（%s，仅 jpg/png/webp）", type));
  }
  auto created = MakeTempFile("tavik-query-", "");
  if (!created) return Fail(created.error());
  // From here the file goes with `image.owned` on every way out.
  QueryImage image{created->path(), std::move(*created)};
  auto written = WriteAll(image.owned.fd(), *bytes, image.path);
  auto closed = CloseFile(image.owned);
  if (!written) return Fail(written.error());
  if (!closed) return Fail(closed.error());
  return image;
}

Result<SearchByImageOut> Searches::ExecuteSearchByImage(const Context& ctx,
                                                      const std::vector<std::string>& folders,
                                                      std::string_view image_path,
                                                      std::string_view image_base64, int64_t limit,
                                                      const std::vector<std::string>& fields) {
  const config::Config snap = settings_.Snapshot();
  auto clip = engines_.Clipper(snap);
  if (!clip) return Fail(Sprintf("以图搜图不可用: %v（检查 TAVIK_CLIP_* 配置）", clip.error()));
  const std::shared_ptr<embedding::VisualEmbedder> engine = *clip;
  if (engine == nullptr) return Fail("以图搜图未启用（需配置 TAVIK_CLIP_BACKEND=local 并重新扫描）");

  auto sources = ResolveSources(folders);
  if (!sources) return Fail(sources.error());
  // Nothing to search: the picture is not looked at.
  if (sources->empty()) return SearchByImageOut{};

  auto image = ResolveQueryImage(image_path, image_base64);
  if (!image) return Fail(image.error());
  auto vecs = engine->EmbedImages(std::vector<std::string>{image->path}, ctx);
  if (!vecs) return Fail(Errorf("以图搜图失败: %w", vecs.error()));
  if (vecs->size() != 1) {
    return Fail(Errorf("以图搜图失败: %w", Error(Sprintf("引擎返回 %d 个向量，期望 1 个", vecs->size()))));
  }
  if (limit < 1) limit = kDefaultSearchLimit;
  limit = std::min(limit, kMaxSearchLimit);

  const std::string model = engine->Name();
  std::vector<db::Hit> hits;
  for (const FolderSource& src : *sources) {
    auto matches = src.vecs->Search(model, vecs->front(), limit, {std::string(db::kKindGrid)});
    if (!matches) return Fail(matches.error());
    if (matches->empty()) continue;
    const VideoTable videos = VideoMap(*src.db);
    for (const vsearch::VectorHit& m : *matches) {
      // A score that is not a number cannot be written as JSON, and it
      // would make the ordering below undefined.
      if (!std::isfinite(m.Score)) continue;
      auto h = BuildVisualHit(*src.db, src.folder, m.Kind, m.ItemID, m.VideoID, videos, m.Score);
      if (h) hits.push_back(std::move(*h));
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const db::Hit& a, const db::Hit& b) { return a.Score > b.Score; });
  if (static_cast<int64_t>(hits.size()) > limit) hits.resize(static_cast<size_t>(limit));

  auto shaped = ShapeHits(hits, *sources, fields);
  if (!shaped) return Fail(shaped.error());
  SearchByImageOut out;
  out.Total = static_cast<int64_t>(shaped->size());
  out.Hits = std::move(*shaped);
  if (out.Total == 0) out.Note = std::string(kNoVisualMatchNote);
  return out;
}

void Searches::HandleSearchImage(http::ResponseWriter& w, http::Request& r) {
  if (r.method() != "POST") {
    http::WriteError(w, "method not allowed", 405);
    return;
  }
  SearchByImageArgs args;
  // On every way out the upload file is removed, then the form closes its
  // part (reverse order of declaration).
  std::optional<http::MultipartForm> form;
  TempFile upload;
  if (r.Header("Content-Type").starts_with("multipart/form-data")) {
    r.LimitBody(kMaxUploadBody);
    auto parsed = http::ParseMultipartForm(r, kUploadMemory);
    if (!parsed) {
      http::WriteError(w, "解析上传图片失败: " + parsed.error().message(), 400);
      return;
    }
    form = std::move(*parsed);
    const http::FormFile* file = form->File("image");
    if (file == nullptr) {
      http::WriteError(w, "缺少 image 图片文件", 400);
      return;
    }
    std::string ext = internal::LowerExtension(file->filename);
    if (!IsImageExtension(ext)) ext = ".jpg";
    auto created = MakeTempFile("tavik-search-upload-", ext);
    if (!created) {
      http::WriteError(w, "创建临时文件失败: " + created.error().message(), 500);
      return;
    }
    upload = std::move(*created);
    auto copied = file->in_memory() ? WriteAll(upload.fd(), file->data, upload.path())
                                    : CopyInto(upload.fd(), upload.path(), file->temp_path);
    auto closed = CloseFile(upload);
    if (!copied || !closed) {
      http::WriteError(w, "保存上传图片失败: " + (copied ? closed.error() : copied.error()).message(), 500);
      return;
    }
    args.Folders = internal::FolderParams(FormOrQuery(*form, r, "folder"), FormOrQuery(*form, r, "folders"));
    args.Limit = internal::FormLimit(FormOrQuery(*form, r, "limit"));
    args.ImagePath = upload.path();
  } else if (!httpx::ReadJSON(w, r, args)) {
    return;
  }
  auto out = ExecuteSearchByImage(r.context(), args.Folders, args.ImagePath, args.ImageBase64, args.Limit,
                                  args.Fields);
  if (!out) {
    http::WriteError(w, out.error().message(), 400);
    return;
  }
  httpx::WriteJSON(w, *out);
}

}  // namespace tavik::server
