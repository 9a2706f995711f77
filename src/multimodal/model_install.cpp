#include "multimodal/model_install.h"

#include "multimodal/gemma_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "config/paths.h"
#include "modelinstall/install.h"

namespace tavik::multimodal {
namespace {

constexpr std::string_view kPrevSuffix = ".prev";

Error Refusal(const std::string& path, internal::Slot what) {
  if (what == internal::Slot::kPrevious) {
    return Errorf(
        "多模态模型目录的备份路径 %s 已被占用，且不是本程序留下的模型副本；不会删除它，请移走后重试", path);
  }
  return Errorf(
      "多模态模型目录 %s 中有模型文件以外的内容，不会替换它；请把模型目录设置为空目录或新路径，"
      "或确认其中内容无需保留后删除该目录再重试",
      path);
}

// Whether something is at `p`, not following a link.
Result<bool> Present(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Error::FromErrno("lstat", p, errno));
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return Fail(Error::FromErrno("rename", from + " " + to, errno));
}

// Holds an exclusive lock on a directory while it lives: publications into
// one parent go one after the other, so none moves aside what another is
// just putting in place.
class DirLock {
 public:
  explicit DirLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.valid()) (void)::flock(fd_.get(), LOCK_EX);  // without the lock the swap still works, racing only itself
  }

 private:
  OwnedFd fd_;  // closing it lets go of the lock
};

void SyncDir(const std::string& dir) {
  OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  (void)::fsync(fd.get());  // the renames are done; a failed flush changes nothing we can act on
}

// Each file of `row` from its sources into the staging directory.
Result<void> FetchFiles(modelinstall::Session& s, const Model& row, const internal::InstallOptions& options) {
  int64_t completed = 0;
  for (const FileSource& file : row.files) {
    if (!internal::SingleName(file.name)) return Fail(Errorf("不安全的模型文件名 %q", file.name));
    const std::string dest = path::Join(s.staging(), file.name);
    const std::vector<std::string> urls =
        internal::ResolveFileSources(file.name, file.sources, options.environment());
    auto on_bytes = [&](int64_t done, int64_t) {
      s.record().downloaded = completed + done;
      s.Report("downloading");
    };
    std::optional<Error> last;
    for (const std::string& url : urls) {
      if (auto err = s.ctx().Err()) return Fail(*err);
      s.Report("downloading");
      auto got = s.Download(url, dest, modelinstall::DownloadKind::kFile, on_bytes);
      if (got) {
        last.reset();
        // The expected size, not the bytes received: the count follows the
        // catalogue's figures.
        completed += file.size;
        break;
      }
      if (s.ctx().Done()) return Fail(got.error());
      last = got.error();
    }
    if (last) return Fail(Errorf("文件 %s 全部下载源失败: %w", file.name, *last));
  }
  return WriteFile(path::Join(s.staging(), kInstallMarker), row.id + "\n", 0644);
}

}  // namespace

Result<void> Install(const std::string& model_dir, const Model& model, const ProgressFn& progress,
                     const Context& ctx) {
  return internal::InstallWith(model_dir, model, progress, {}, ctx);
}

namespace internal {

Result<void> CheckReplaceable(const std::string& path, const Model& row, Slot what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Errorf("%v: %w", Refusal(path, what), Error::FromErrno("lstat", path, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Refusal(path, what));
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Fail(Errorf("%v: %w", Refusal(path, what), Error::FromErrno("open", path, errno)));
  const std::vector<std::string> ours = row.RequiredFiles();
  bool marked = false, foreign = false;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::lstat(path::Join(path, name).c_str(), &est) != 0) {
      foreign = true;  // what cannot be looked at cannot be shown to be ours
    } else if (name == kInstallMarker && S_ISREG(est.st_mode)) {
      marked = true;
    } else if (S_ISDIR(est.st_mode) || std::find(ours.begin(), ours.end(), name) == ours.end()) {
      foreign = true;
    }
  }
  ::closedir(d);
  if (marked || !foreign) return {};
  return Fail(Refusal(path, what));
}

Result<void> PublishSwap(const std::string& staged, const std::string& target, const Model& row) {
  const std::string parent = path::Dir(target);
  const std::string prev = target + std::string(kPrevSuffix);
  DirLock lock(parent);
  auto fail = [](const Error& e) { return Fail(Errorf("发布多模态模型目录: %w", e)); };

  // A copy an interrupted installation left aside.
  if (auto r = CheckReplaceable(prev, row, Slot::kPrevious); !r) return Fail(r.error());
  if (auto r = RemoveAll(prev); !r) return fail(r.error());

  auto present = Present(target);
  if (!present) return fail(present.error());
  const bool moved = *present;
  if (moved) {
    // Checked again: the directory may have changed while we downloaded.
    if (auto r = CheckReplaceable(target, row, Slot::kModelDir); !r) return Fail(r.error());
    if (auto r = Rename(target, prev); !r) return fail(r.error());
  }
  if (auto r = Rename(staged, target); !r) {
    if (moved) {
      if (auto back = Rename(prev, target); !back) {
        return Fail(
            Errorf("发布多模态模型目录: %w（旧目录未能放回，仍在 %s: %w）", r.error(), prev, back.error()));
      }
    }
    return fail(r.error());
  }
  SyncDir(parent);
  // Ours by the check above; one that cannot be removed now is removed by
  // the next publication.
  if (moved) (void)RemoveAll(prev);
  return {};
}

Result<void> InstallWith(const std::string& model_dir, const Model& model, const ProgressFn& progress,
                         const InstallOptions& options, const Context& ctx) {
  // Everything below comes from the catalogue row, never from the caller's record.
  const std::vector<Model> catalog = options.catalog ? *options.catalog : List();
  const std::string_view id = model.id.empty() ? kDefaultModelId : std::string_view(model.id);
  const auto found = std::find_if(catalog.begin(), catalog.end(), [&](const Model& m) { return m.id == id; });
  if (found == catalog.end()) return Fail(Errorf("未知多模态模型 %q", model.id));
  const Model row = *found;
  if (!row.unavailable_reason.empty()) {
    return Fail(Errorf("模型 %s 不可用: %s", row.id, row.unavailable_reason));
  }

  modelinstall::Plan plan;
  plan.target = model_dir.empty() ? DefaultCacheDir() : model_dir;
  plan.staging_prefix = ".multimodal-install-";
  plan.initial = Progress{.total = row.size};
  plan.existing = modelinstall::ExistingTarget::kReplace;
  plan.validate = [&](const std::string& dir) { return ValidateModel(dir, row); };
  plan.staged_invalid = [](const Error& cause) { return Errorf("模型文件校验失败: %w", cause); };
  plan.fetch = [&](modelinstall::Session& s) -> Result<std::string> {
    // Refused before anything is downloaded; publication checks again.
    if (auto r = CheckReplaceable(s.target(), row, Slot::kModelDir); !r) return Fail(r.error());
    if (auto r = CheckReplaceable(s.target() + std::string(kPrevSuffix), row, Slot::kPrevious); !r) {
      return Fail(r.error());
    }
    if (auto r = FetchFiles(s, row, options); !r) return Fail(r.error());
    return s.staging();
  };
  plan.publish = [&](const std::string& staged, const std::string& target) {
    return PublishSwap(staged, target, row);
  };
  plan.limits = options.limits;
  plan.downloader = options.downloader;
  return modelinstall::Install(plan, progress, ctx);
}

}  // namespace internal
}  // namespace tavik::multimodal
