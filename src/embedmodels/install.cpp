/*
 * Checks model directories and installs catalogue models by filling in a modelinstall::Plan.
 * Install passes default options to InstallWith, which resolves the id through Lookup, derives the
 * address and target from that row, and hands the plan to modelinstall::Install. The plan calls
 * back into Validate to judge a directory.
 */
#include "embedmodels/install.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"
#include "modelinstall/install.h"

namespace tavik::embedmodels {

Result<void> Validate(const std::string& dir) {
  for (std::string_view name : kModelFiles) {
    struct stat st {};
    // Every stat failure is reported as a missing file, a dangling link included.
    if (::stat(path::Join(dir, name).c_str(), &st) != 0) return Fail(Errorf("缺少 %s", name));
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(Errorf("%s 不是非空常规文件", name));
  }
  return {};
}

Result<void> Install(const std::string& cache_root, const Model& model, const ProgressFn& progress,
                     const Context& ctx) {
  return internal::InstallWith(cache_root, model, progress, {}, ctx);
}

namespace internal {

Result<void> InstallWith(const std::string& cache_root, const Model& model, const ProgressFn& progress,
                         const InstallOptions& options, const Context& ctx) {
  // Everything below comes from the catalogue row, never from the caller's record.
  const std::optional<Model> row = Lookup(model.id);
  if (!row) return Fail(Errorf("未知的语义搜索模型 %q", model.id));
  const std::string id = row->id;
  const std::string url = ArchiveURL(id, options.archive_base);

  modelinstall::Plan plan;
  plan.target = ModelDir(cache_root, id);
  plan.staging_prefix = ".embed-install-";
  plan.validate = [](const std::string& dir) { return Validate(dir); };
  // This callback and fetch capture locals by reference, so the plan must not outlive this call.
  plan.staged_invalid = [&](const Error& cause) { return Errorf("压缩包内容不完整（%s）: %w", id, cause); };
  plan.fetch = [&](modelinstall::Session& s) -> Result<std::string> {
    const std::string archive = path::Join(s.staging(), "download.tar.gz");
    s.Report("downloading");
    if (auto got = s.Download(url, archive, modelinstall::DownloadKind::kArchive); !got) {
      return Fail(got.error());
    }
    s.Report("extracting");
    if (auto r = s.ExtractTarGz(archive, s.staging()); !r) return Fail(r.error());
    // The archive is expected to unpack into a folder named after the id; that folder, not the
    // staging directory holding the download, is the result.
    return path::Join(s.staging(), id);
  };
  plan.limits = options.limits;
  plan.downloader = options.downloader;
  return modelinstall::Install(plan, progress, ctx);
}

}  // namespace internal
}  // namespace tavik::embedmodels
