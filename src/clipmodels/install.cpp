/*
 * Turns a model id into an installed directory. InstallWith finds the catalogue row, refuses what
 * cannot be installed, and fills a plan whose callbacks fetch and check the files;
 * modelinstall::Install runs that plan and calls back into InstallFiles or InstallArchive with a
 * session. Both put the model in a directory named after the id below the staging directory, which
 * ValidateFiles must accept before it is published. The order matters: the refusals come before
 * the plan runs, so they leave no directory and no progress report behind.
 */
#include "clipmodels/install.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "modelinstall/extract.h"
#include "modelinstall/install.h"

namespace tavik::clipmodels {
namespace {

constexpr std::string_view kSourcesVariable = "TAVIK_CLIP_SOURCES";

// A name that stays inside the directory it is joined to: one path element,
// neither "." nor "..".
bool SingleName(std::string_view name) {
  // The slash test also refuses names such as "sub/f" that stay below the directory. A NUL would
  // end the C string given to stat, so the name looked up would not be the name checked.
  return modelinstall::SafeRelative(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error UnsafeName(std::string_view name) { return Errorf("不安全的模型文件名 %q", name); }

// Each file from its sources in turn into `staged`, then the manifest.
Result<void> InstallFiles(modelinstall::Session& s, const std::string& staged, const Model& row) {
  // This directory itself becomes the published one, so its mode is the one users of the model
  // see.
  if (auto r = MakeDirs(staged, 0755); !r) return r;
  for (const FileSource& file : row.files) {
    if (!SingleName(file.name)) return Fail(UnsafeName(file.name));
    const std::string dest = path::Join(staged, file.name);
    // Holds the latest failure and is cleared by a success, so after the loop it is set only when
    // no source worked. A file without sources leaves it unset and is left to ValidateFiles.
    std::optional<Error> last;
    for (const std::string& url : file.sources) {
      if (auto err = s.ctx().Err()) return Fail(*err);
      // A fresh record drops the byte counts of the attempt before: after a model of 100000 bytes,
      // a 12-byte tokenizer starts again at 0.
      s.record() = Progress{.state = "downloading"};
      s.Report("downloading");
      // Single files are fetched under the archive kind too, so the download limit and its
      // messages speak of an archive here as well.
      auto got = s.Download(url, dest, modelinstall::DownloadKind::kArchive);
      if (got) {
        last.reset();
        break;
      }
      // A cancellation ends the installation; any other failure moves on to
      // the next source (the download removed its partial file).
      if (s.ctx().Done()) return Fail(got.error());
      last = got.error();
    }
    // Only the last source's error is kept: 404 from the hub and then 503 from the mirror reports
    // 503.
    if (last) return Fail(Errorf("文件 %s 全部下载源失败: %w", file.name, *last));
  }
  if (row.manifest.empty()) return {};
  const std::string config = path::Join(staged, "config.json");
  if (auto r = WriteFile(config, row.manifest, 0644); !r) return r;
  // A mode given at creation is reduced by the umask, so under 077 the file would be 0600; chmod
  // sets exactly 0644.
  if (::chmod(config.c_str(), 0644) != 0) return Fail(Error::FromErrno("chmod", config, errno));
  return {};
}

// The archive from the first of its sources that serves it, then unpacked.
Result<void> InstallArchive(modelinstall::Session& s, const std::vector<std::string>& urls) {
  // Lies beside the unpacked model directory, not in it, so the archive is not published with the
  // model.
  const std::string archive = path::Join(s.staging(), "download.tar.gz");
  s.Report("downloading");
  std::vector<std::string> failures;
  // Tells an empty address list from a success: with no addresses the loop does not run and the
  // fetch fails below.
  bool fetched = false;
  for (const std::string& url : urls) {
    auto got = s.Download(url, archive, modelinstall::DownloadKind::kArchive);
    if (got) {
      fetched = true;
      break;
    }
    if (s.ctx().Done()) return Fail(got.error());
    failures.push_back(url + "：" + got.error().message());
  }
  if (!fetched) return Fail(Errorf("全部下载源失败：%s", strings::Join(failures, "；")));
  s.Report("extracting");
  // Unpacks into the staging directory itself, so the archive must carry a top directory named
  // after the id, as in clip-split/config.json.
  return s.ExtractTarGz(archive, s.staging());
}

}  // namespace

Result<void> ValidateFiles(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!SingleName(name)) return Fail(UnsafeName(name));
    struct stat st {};
    // Whatever makes stat fail, a denied directory as well as an absent file, is reported as
    // missing.
    if (::stat(path::Join(dir, name).c_str(), &st) != 0) return Fail(Errorf("缺少 %s", name));
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(Errorf("%s 不是非空常规文件", name));
  }
  return {};
}

Result<void> Install(const std::string& root, const Model& model, const ProgressFn& progress,
                     const Context& ctx) {
  return internal::InstallWith(root, model, progress, {}, ctx);
}

namespace internal {

std::vector<std::string> ResolveSources(const Model& model, const Environment& env,
                                        std::string_view archive_base) {
  std::vector<std::string> out;
  const std::string_view configured = strings::TrimSpace(env.Get(kSourcesVariable));
  if (!configured.empty()) {
    for (const std::string& piece : strings::Split(configured, ",")) {
      std::string_view url = strings::TrimSpace(piece);
      if (!url.empty()) out.emplace_back(url);
    }
    // A value of only commas and spaces yields no pieces and falls through to the row's own
    // sources.
    if (!out.empty()) return out;
  }
  if (!model.sources.empty()) return model.sources;
  // No release of our own unless the build names one: an address nobody
  // configured may be anyone's.
  if (archive_base.empty()) return {};
  return {ArchiveURL(model.id, archive_base)};
}

Result<void> InstallWith(const std::string& root, const Model& model, const ProgressFn& progress,
                         const InstallOptions& options, const Context& ctx) {
  // Everything below comes from the catalogue row, never from the caller's record.
  const std::vector<Model> catalog = options.catalog ? *options.catalog : List();
  // Points into the local `catalog`; the row is copied once found.
  const Model* found = nullptr;
  for (const Model& m : catalog) {
    if (m.id == model.id) {
      found = &m;
      break;
    }
  }
  if (found == nullptr) return Fail(Errorf("未知 CLIP 模型 %q", model.id));
  const Model row = *found;
  if (!row.unavailable_reason.empty()) {
    return Fail(Errorf("模型 %s 不可用: %s", row.id, row.unavailable_reason));
  }
  // The id becomes a directory name under both the root and the staging directory.
  if (!SingleName(row.id)) return Fail(UnsafeName(row.id));
  const std::vector<std::string> required = row.RequiredFiles();
  // Resolved here only to refuse early; the addresses used are resolved again inside fetch.
  if (row.layout != "files" && ResolveSources(row, options.environment(), options.archive_base).empty()) {
    return Fail(Sprintf(kNoArchiveSource, row.id));
  }

  // The callbacks capture locals of this function by reference, so the plan must not be kept after
  // this call returns.
  modelinstall::Plan plan;
  plan.target = ModelDir(root, row.id);
  plan.staging_prefix = ".clip-install-";
  plan.validate = [&](const std::string& dir) { return ValidateFiles(dir, required); };
  // Used for both layouts, so a files row with an empty download also gets the message about an
  // archive.
  plan.staged_invalid = [&](const Error& cause) {
    return Errorf("压缩包内容不完整（%s）: %w", row.id, cause);
  };
  plan.fetch = [&](modelinstall::Session& s) -> Result<std::string> {
    const std::string staged = path::Join(s.staging(), row.id);
    if (row.layout == "files") {
      if (auto r = InstallFiles(s, staged, row); !r) return Fail(r.error());
    } else {
      // Read anew at every installation.
      const std::vector<std::string> urls = ResolveSources(row, options.environment(), options.archive_base);
      if (auto r = InstallArchive(s, urls); !r) return Fail(r.error());
    }
    return staged;
  };
  plan.limits = options.limits;
  plan.downloader = options.downloader;
  return modelinstall::Install(plan, progress, ctx);
}

}  // namespace internal
}  // namespace tavik::clipmodels
