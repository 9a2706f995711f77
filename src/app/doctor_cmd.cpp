/*
 * Reports whether each component is ready and, on request, installs what is missing and checks
 * again. The rows come from the general checks followed by those of the plugins; printing them
 * also counts the ones not OK, and that count decides whether the command fails. The configuration
 * is loaded once and used for both passes.
 */
#include "app/doctor_cmd.h"

#include <signal.h>

#include <cstdio>

#include "app/command_output.h"
#include "app/commands.h"
#include "app/runtime.h"
#include "app/signals.h"
#include "base/flag.h"
#include "base/format.h"

namespace tavik::app {

namespace {

// Prints the rows; the number not OK.
int PrintRows(const std::vector<doctor::Status>& rows) {
  int bad = 0;
  for (const doctor::Status& row : rows) {
    Out(doctorLine(row));
    if (!row.OK) ++bad;
  }
  return bad;
}

}  // namespace

// A row that is OK without a detail gets a default word; a failing row keeps its empty detail.
std::string doctorLine(const doctor::Status& row) {
  std::string_view detail = row.Detail;
  if (row.OK && detail.empty()) detail = "正常";
  return Sprintf("%s %-14s %s\n", row.OK ? "✅" : "❌", row.Component, detail);
}

std::vector<doctor::Status> doctorRows(const config::Config& cfg, const daemoncfg::Config& file,
                                       const DoctorDeps& deps) {
  std::vector<doctor::Status> rows = doctor::Check(cfg, deps.fix.catalogs);
  auto adsync = std::make_shared<const daemoncfg::AdSyncConfig>(file.AdSync);
  std::vector<std::unique_ptr<plugin::Plugin>> built = plugins::Build(cfg, adsync, nullptr, deps.makers);
  Result<plugins::Resolution> r = plugins::Resolve(built, labEnabledIDs(file), file.ResolvePlugins().Disabled);
  // Plugins that cannot be resolved become one failing row instead of an error, so the general
  // rows are still shown.
  if (!r) {
    rows.push_back({.Component = "插件", .OK = false, .Detail = r.error().message()});
    return rows;
  }
  for (const auto& p : built) {
    if (r->enabled[p->ID()]) {
      std::vector<doctor::Status> own = p->Doctor(cfg, file);
      rows.insert(rows.end(), own.begin(), own.end());
    } else {
      // A plugin that is off counts as OK and so cannot fail the command.
      rows.push_back({.Component = p->Meta().Name, .OK = true, .Detail = std::string(kPluginOffDetail)});
    }
  }
  return rows;
}

// The form the command table calls, with default dependencies.
Result<void> cmdDoctor(const std::vector<std::string>& args) { return cmdDoctor(args, DoctorDeps{}); }

Result<void> cmdDoctor(const std::vector<std::string>& args, const DoctorDeps& deps) {
  flag::FlagSet fs("doctor");
  bool* fix = fs.Bool("fix", false, "自动下载安装缺失的转写引擎（sherpa-onnx）与模型");
  if (Result<void> r = fs.Parse(args); !r) return r;
  config::Config cfg = loadRuntimeConfig();
  // A configuration file that cannot be loaded is replaced by the defaults, so the checks still
  // run.
  daemoncfg::Config file = loadDaemonConfig().value_or(daemoncfg::Config{});
  SignalContext sig({SIGINT, SIGTERM});

  int bad = PrintRows(doctorRows(cfg, file, deps));
  if (!*fix) {
    if (bad > 0) return Fail(Errorf("%d 项未就绪；运行 tavik doctor --fix 自动补齐", bad));
    return {};
  }
  Out("\n==> 开始自动补齐\n");
  // The installers call the printer once per line, without its line end.
  doctor::Logf printer = [](std::string_view f, std::initializer_list<FmtArg> a) { Out(SprintfArgs(f, a) + "\n"); };
  // Runs even when the first pass found nothing wrong. An error here ends the command before the
  // second check.
  if (Result<void> r = doctor::Fix(cfg, printer, sig.context(), deps.fix); !r) return r;
  Out("\n==> 复检\n");
  // Replaces the first count, so with --fix only what is still not ready decides the result.
  bad = PrintRows(doctorRows(cfg, file, deps));
  if (bad > 0) return Fail(Errorf("%d 项仍未就绪（多为需手动安装的 ffmpeg）", bad));
  return {};
}

}  // namespace tavik::app
