// The shape every model installer shares: one progress record with exactly
// one final report, a 45-minute deadline, a staging directory beside the
// target that is always removed, the component's check of what exists and
// of what was fetched, and publication by one rename.
//
//   modelinstall::Plan plan;
//   plan.target = ModelDir(root, row.id);
//   plan.staging_prefix = ".embed-install-";
//   plan.validate = [](const std::string& dir) { return Validate(dir); };
//   plan.staged_invalid = [&](const Error& e) {
//     return Errorf("压缩包内容不完整（%s）: %w", row.id, e);
//   };
//   plan.fetch = [&](modelinstall::Session& s) -> Result<std::string> {
//     std::string archive = path::Join(s.staging(), "download.tar.gz");
//     s.Report("downloading");
//     auto got = s.Download(ArchiveURL(row.id), archive, DownloadKind::kArchive);
//     if (!got) return Fail(got.error());
//     s.Report("extracting");
//     if (auto r = s.ExtractTarGz(archive, s.staging()); !r) return Fail(r.error());
//     return path::Join(s.staging(), row.id);          // the staged model directory
//   };
//   return modelinstall::Install(plan, progress, ctx);
//
// Install, in order:
//  1. The record starts as `plan.initial`. Whenever Install fails, `error`
//     becomes the failure's text and the one final report is "cancelled"
//     when the failure is or wraps ErrCanceled or ErrDeadlineExceeded, else
//     "error"; success reports "ready". The final report comes once the
//     staging directory is gone. (An installer's own checks before Install,
//     such as an unknown model id, report nothing.)
//  2. The Context gets a 45-minute deadline; a done Context fails at once.
//  3. The target is made absolute and its parent created (0755).
//  4. Something at the target (not following a link) that `validate` accepts
//     is reported "ready" without any download. One it refuses fails with
//     "模型目录已存在但内容不完整：%s（%v）；确认无需保留后删除该目录再重试"
//     and stays as it is, unless `existing` is kReplace (then also a target
//     that cannot be examined is fetched again); an examination error
//     otherwise comes back unchanged.
//  5. A staging directory `staging_prefix` plus a random suffix (0700) is
//     made in the target's parent, locked while the installation runs and
//     removed with everything in it when Install returns, whatever the outcome.
//     Staging directories of the same prefix whose installation is gone
//     (killed) are removed first.
//  6. `fetch` fills it and names the staged model directory (the staging
//     directory itself or one inside it); "validating" is reported and
//     `validate` checks it, a failure going through `staged_invalid`.
//  7. A Context done by now fails the installation.
//  8. The staged files are flushed to disk and `publish` moves the staged
//     directory to the target (PublishNew unless set). A staging directory
//     published itself keeps its 0700.
//
// Runs on the caller's thread, callbacks included. Install takes no lock: two
// installations of one target each work in their own staging directory and
// PublishNew lets only the first to finish publish.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "modelinstall/download.h"
#include "modelinstall/limits.h"
#include "modelinstall/progress.h"
#include "platform/http/downloader.h"

namespace tavik::modelinstall {

// What becomes of a target that exists but fails `validate`.
enum class ExistingTarget {
  kRefuse,   // fails the installation and stays as it is
  kReplace,  // fetched again; `publish` decides what happens to the old copy
};

class Session;

struct Plan {
  std::string target;          // the model directory
  std::string staging_prefix;  // ".embed-install-", ".clip-install-", ".multimodal-install-"
  Progress initial = {};       // the record's first values
  ExistingTarget existing = ExistingTarget::kRefuse;
  // The component's check of a model directory: the target found in place
  // and the staged copy.
  std::function<Result<void>(const std::string& dir)> validate;
  // The staged copy's failed check as the installer words it; unset: as it is.
  std::function<Error(const Error& cause)> staged_invalid;
  // Downloads (and unpacks) into the session's staging directory, reporting
  // "downloading" and "extracting" itself; returns the staged model
  // directory. REQUIRES: set, as `validate` is; reports no final state.
  std::function<Result<std::string>(Session& session)> fetch;
  // Moves the staged model directory to the target; unset: PublishNew.
  std::function<Result<void>(const std::string& staged, const std::string& target)> publish;
  Limits limits = {};
  const http::Downloader* downloader = nullptr;  // unset: the process's own
};

// One installation in progress, handed to `fetch`. One thread only.
class Session {
 public:
  // The installation's Context, with its deadline.
  const Context& ctx() const { return ctx_; }
  const std::string& staging() const { return staging_; }
  const std::string& target() const { return target_; }
  const Limits& limits() const { return plan_.limits; }
  // The record, to set fields before the next report.
  Progress& record() { return record_; }

  // Sets `state` and reports a copy of the record. REQUIRES: not a final
  // state; Install reports that.
  void Report(std::string_view state);

  // Downloads `url` into `dest` (created exclusively, 0600) with the rules of
  // `kind` and the plan's limits. Each progress report sets `downloaded` and
  // `total` to the bytes so far and the declared length and reports
  // "downloading", unless `on_bytes` is given, which then does the reporting.
  // A failed download removes the file it created (a cancellation comes back
  // as the Context's own error), so the next source can use the name.
  [[nodiscard]] Result<http::Downloaded> Download(const std::string& url, const std::string& dest,
                                                  DownloadKind kind, const http::ByteProgress& on_bytes = {});

  // ExtractTarGz with the plan's limits and the installation's Context.
  [[nodiscard]] Result<void> ExtractTarGz(const std::string& archive, const std::string& dir);

 private:
  friend Result<void> Install(const Plan&, const ProgressFn&, const Context&);
  Session(const Plan& plan, const ProgressFn& progress, Context ctx)
      : plan_(plan), progress_(progress), ctx_(std::move(ctx)), record_(plan.initial) {}

  const Plan& plan_;
  const ProgressFn& progress_;
  const Context ctx_;
  Progress record_;
  std::string staging_;
  std::string target_;
};

// Installs as the plan says (see above).
[[nodiscard]] Result<void> Install(const Plan& plan, const ProgressFn& progress, const Context& ctx);

// One rename of `staged` to `target` that never replaces anything
// (renameat2 with RENAME_NOREPLACE): "安装期间目标目录已出现，不覆盖" when
// something is at the target by then, else "发布模型目录: %w" for a failed
// rename.
[[nodiscard]] Result<void> PublishNew(const std::string& staged, const std::string& target);

}  // namespace tavik::modelinstall
