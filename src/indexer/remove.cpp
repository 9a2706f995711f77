// Single files in and out of the catalogue: IndexFile, the removals by path
// and by directory, and the pruning of paths whose files are gone.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"
#include "indexer/indexer.h"
#include "indexer/internal/frames_cleanup.h"
#include "scan/scan.h"
#include "vstore/engine.h"
#include "vsx/doc.h"

namespace tavik::indexer {

namespace {

bool isContentHash(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// How many paths each video has, from one listing of all paths.
std::map<std::string, int> pathCounts(const std::vector<db::Video>& paths) {
  std::map<std::string, int> n;
  for (const db::Video& v : paths) ++n[v.ID];
  return n;
}

// What removeVideoPath did. An error with `removed` false changed nothing;
// with `removed` true the rows are gone and the grid clean-up after them
// failed.
struct PathRemoval {
  bool removed = false;
  std::optional<Error> error{};
};

// Takes `path` out of the catalogue; with its last path the video goes,
// and with it its vectors, source file, anchor stills and grid directory.
// `last_path` tells, when known, that no other path shares the video: its
// vectors then go before the rows they belong to.
PathRemoval removeVideoPath(db::DB& catalogue, vstore::Store& vecs, std::string_view folder,
                            const std::string& path, std::optional<bool> last_path) {
  auto video = catalogue.GetVideoByPath(path);
  if (!video) {
    if (Is(video.error(), db::ErrNotFound)) return {};
    return {.error = video.error()};
  }
  auto shots = catalogue.ShotsOf(video->ID);
  if (!shots) return {.error = shots.error()};
  if (!last_path) {
    auto all = catalogue.ListVideoPaths();
    if (all) last_path = pathCounts(*all)[video->ID] == 1;
  }
  // A vector whose item is gone would surface in searches as a hit that
  // names nothing; the sqlite-vec engine keeps its vectors in a file of its
  // own, which the catalogue's deletion never reaches.
  bool vectors_dropped = false;
  if (last_path.value_or(false)) vectors_dropped = vecs.DeleteEmbeddingsByVideo(video->ID).has_value();
  auto deleted = catalogue.DeleteVideoPath(path);
  if (!deleted) {
    if (Is(deleted.error(), db::ErrNotFound)) return {};
    return {.error = deleted.error()};
  }
  if (!deleted->VideoDeleted) return {.removed = true};
  const std::string& id = deleted->VideoID;
  if (!vectors_dropped) (void)vecs.DeleteEmbeddingsByVideo(id);
  // Source files are named after the id, which comes from the catalogue
  // file: only a content hash may become a path.
  if (isContentHash(id)) {
    (void)::unlink(vsx::VSXPath(folder, id).c_str());
    (void)RemoveAll(vsx::AnchorsDir(folder, id));
  }
  if (auto r = internal::cleanupContentFrames(catalogue, folder, id, *shots); !r) {
    return {.removed = true, .error = r.error()};
  }
  return {.removed = true};
}

// The folder's catalogue and vector store, only when the catalogue exists:
// a removal for a folder that was renamed or whose disk is not mounted must
// not leave an empty catalogue behind.
struct OpenedFolder {
  std::unique_ptr<db::DB> catalogue;
  std::unique_ptr<vstore::Store> vecs;
  OpenedFolder() = default;
  OpenedFolder(OpenedFolder&&) = default;
  ~OpenedFolder() {
    if (vecs) (void)vecs->Close();
    if (catalogue) (void)catalogue->Close();
  }
};

Result<std::optional<OpenedFolder>> openExisting(std::string_view folder) {
  const std::string file = db::IndexDBPath(folder);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<OpenedFolder>();
    return Fail(Error::FromErrno("stat", file, errno));
  }
  auto catalogue = db::DB::Open(file);
  if (!catalogue) return Fail(catalogue.error());
  auto vecs = vstore::OpenFor(**catalogue, folder);
  if (!vecs) {
    (void)(*catalogue)->Close();
    return Fail(vecs.error());
  }
  std::optional<OpenedFolder> opened(std::in_place);
  opened->catalogue = std::move(*catalogue);
  opened->vecs = std::move(*vecs);
  return opened;
}

}  // namespace

FileResult Indexer::IndexFile(std::string_view given, const Context& ctx) {
  const std::string p = CanonicalFilePath(given);
  auto refuse = [&](Error err) {
    return FileResult{.report = {.Path = p, .Status = std::string(kStatusFailed), .Err = ""},
                      .error = std::move(err)};
  };
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    return refuse(Errorf("文件不存在: %w", Error::FromErrno("stat", p, errno)));
  }
  if (S_ISDIR(st.st_mode)) return refuse(Errorf("路径是目录: %s", p));
  if (!scan::IsVideoPath(p)) return refuse(Errorf("不支持的扩展名: %s", scan::LowerExt(p)));
  FileReport report = indexFileWithCompleted(ctx, p, nullptr);
  std::optional<Error> error;
  if (report.Status == kStatusFailed) error = Error(report.Err);
  return FileResult{.report = std::move(report), .error = std::move(error)};
}

RemovedPath RemoveByPathWithID(std::string_view folder, std::string_view path) {
  const std::string p = CanonicalFilePath(path);
  auto opened = openExisting(folder);
  if (!opened) return RemovedPath{.error = opened.error()};
  if (!*opened) return RemovedPath{};
  db::DB& catalogue = *(*opened)->catalogue;
  std::string id;
  if (auto v = catalogue.GetVideoByPath(p)) id = v->ID;
  PathRemoval removed = removeVideoPath(catalogue, *(*opened)->vecs, folder, p, std::nullopt);
  return RemovedPath{.removed = removed.removed, .video_id = std::move(id), .error = std::move(removed.error)};
}

PruneResult RemoveByDir(std::string_view folder, std::string_view dir) {
  PruneResult out;
  auto opened = openExisting(folder);
  if (!opened) {
    out.error = opened.error();
    return out;
  }
  if (!*opened) return out;
  db::DB& catalogue = *(*opened)->catalogue;
  auto paths = catalogue.ListVideoPaths();
  if (!paths) {
    out.error = paths.error();
    return out;
  }
  // Files below a directory are stored under its resolved form (their own
  // directory is resolved), so the directory is compared resolved too.
  const std::string root = path::Clean(config::ResolvePath(dir));
  const std::string prefix = root == "/" ? root : root + "/";
  std::map<std::string, int> linked = pathCounts(*paths);
  for (const db::Video& row : *paths) {
    if (row.Filepath != root && !row.Filepath.starts_with(prefix)) continue;
    PathRemoval removed = removeVideoPath(catalogue, *(*opened)->vecs, folder, row.Filepath,
                                          linked[row.ID] == 1);
    if (removed.error) {
      out.error = std::move(removed.error);
      return out;
    }
    --linked[row.ID];
    out.items.push_back(PrunedItem{.Path = row.Filepath, .VideoID = row.ID});
  }
  return out;
}

PruneResult Indexer::PruneDetails(const Context& ctx) {
  PruneResult out;
  auto files = scan::Walk(config::ResolvePath(folder_));
  if (!files) {
    out.error = Errorf("目录扫描失败，跳过清理: %w", files.error());
    return out;
  }
  if (files->empty()) {
    Log("  ⚠️  目录内没有视频文件，跳过清理（防止外置盘/网络盘未挂载时误删索引；确需清理可删除该目录的 .tavik "
        "文件夹，即全部索引数据）: %s",
        folder_);
    return out;
  }
  std::set<std::string> present;
  for (scan::File& f : *files) present.insert(std::move(f.Path));
  auto paths = d_->ListVideoPaths();
  if (!paths) {
    out.error = paths.error();
    return out;
  }
  std::map<std::string, int> linked = pathCounts(*paths);
  for (const db::Video& row : *paths) {
    if (auto err = ctx.Err()) {
      out.error = *err;
      return out;
    }
    if (present.contains(row.Filepath)) continue;
    PathRemoval removed = removeVideoPath(*d_, *vecs_, folder_, row.Filepath, linked[row.ID] == 1);
    if (removed.error) {
      out.error = std::move(removed.error);
      return out;
    }
    --linked[row.ID];
    Log("  🗑  已清理消失文件的索引: %s", row.Filename);
    out.items.push_back(PrunedItem{.Path = row.Filepath, .VideoID = row.ID});
  }
  return out;
}

}  // namespace tavik::indexer
