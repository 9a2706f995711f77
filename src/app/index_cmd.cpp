/*
 * Runs the index command from its arguments to its summary. It checks the flags and the folder
 * first, then installs the bundled assets, loads the configuration, prints a header and runs the
 * indexer under a context tied to the signals. Progress lines and the summary share LockedOut,
 * because the indexer reports from several threads.
 */
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>

#include "app/commands.h"
#include "app/runtime.h"
#include "app/signals.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/flag.h"
#include "base/format.h"
#include "config/paths.h"
#include "indexer/indexer.h"

namespace tavik::app {

namespace {

constexpr std::string_view kIndexUsage = "用法: tavik index [-no-vlm] [-force] [-interval 秒] <folder>";

std::mutex g_out_mu;  // the indexer prints from its file workers

// Write and flush happen under one lock, so lines from different workers do not mix and show at
// once when stdout is a pipe.
void LockedOut(std::string_view text) {
  std::lock_guard lock(g_out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Each progress message as one line.
void PrintLine(std::string_view format, std::initializer_list<FmtArg> args) { LockedOut(SprintfArgs(format, args) + "\n"); }

Result<void> cmdIndex(const std::vector<std::string>& args) {
  flag::FlagSet fs("index");
  bool* no_vlm = fs.Bool("no-vlm", false, "跳过画面描述（不调用 AI 看图服务）");
  bool* force = fs.Bool("force", false, "忽略增量与进度，全部重建");
  double* interval_flag = fs.Float("interval", 0, "抽帧间隔秒（默认取 TAVIK_FRAME_INTERVAL 或 2）");
  if (Result<void> r = fs.Parse(args); !r) return r;
  // Exactly one folder is accepted; anything left after it, even a flag, counts as a second
  // argument and gives the usage error.
  if (fs.Args().size() != 1) return Fail(std::string(kIndexUsage));
  const std::string& given = fs.Args()[0];
  if (!IsDirectory(given)) return Fail(Sprintf("目录不存在: %s", given));
  const std::string folder = config::ResolvePath(given);

  installBundledAssetsSync(PrintLine);
  config::Config cfg = loadRuntimeConfig();
  // A positive flag wins, then a positive configured value, else 0. So -interval=3 gives 3, and
  // -interval=-1 falls back to the configuration.
  double interval = *interval_flag > 0 ? *interval_flag : (cfg.FrameInterval > 0 ? cfg.FrameInterval : 0);
  // Needs both the service address and the model. The result only words the header; the indexer
  // gets the flag and cfg themselves.
  const bool vision = !*no_vlm && !cfg.NoVLM && !cfg.VLMBaseURL.empty() && !cfg.VLMModel.empty();
  LockedOut(Sprintf("==> 索引 %s（抽帧间隔 %.0fs，画面描述 %s）\n", folder, interval,
              vision ? "开" : "关（未配置画面理解服务）"));

  indexer::Options opts;
  opts.Interval = interval;
  opts.VisualLevel = cfg.VisualLevel;
  opts.Force = *force;
  opts.NoVLM = *no_vlm;
  opts.Logf = PrintLine;
  Result<std::unique_ptr<indexer::Indexer>> ix = indexer::New(folder, cfg, opts);
  if (!ix) return Fail(ix.error());
  // Closes the indexer on every return below. It is declared before sig, so the signal context
  // goes first and the indexer is closed after it.
  struct Closer {
    indexer::Indexer& ix;
    ~Closer() { (void)ix.Close(); }
  } closer{**ix};

  SignalContext sig({SIGINT, SIGTERM});
  indexer::RunResult run = (*ix)->Run(sig.context());
  if (run.error) return Fail(*run.error);
  if (!run.report) return Fail(std::string("索引未完成"));
  const indexer::Report& rep = *run.report;
  std::string out = Sprintf("\n==> 完成: 共 %d 个视频，新完成 %d，跳过 %d，失败 %d，耗时 %s\n", rep.Total, rep.Done,
                            rep.Skipped, rep.Failed,
                            FormatDuration(RoundDuration(rep.Elapsed, std::chrono::milliseconds(1))));
  for (const indexer::FileReport& f : rep.Files) {
    if (f.Status == indexer::kStatusFailed) out += Sprintf("  ❌ %s: %s\n", f.Path, f.Err);
  }
  LockedOut(out);
  // One failed video fails the command, but only after the summary and the failed paths are
  // printed.
  if (rep.Failed > 0) return Fail(Sprintf("%d 个视频索引失败", rep.Failed));
  return {};
}

}  // namespace tavik::app
