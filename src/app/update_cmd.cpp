/*
 * Runs the update command: it parses the flags, builds the settings, asks the update manager for a
 * release, prints what came back, then confirms and installs. Each failing step returns its error
 * at once. An install starts when there is an asset, --check is off, and the user agreed or passed
 * --yes; having no asset and declining both count as success.
 */
#include <cstdio>
#include <string>

#include "app/build_info.h"
#include "app/command_output.h"
#include "app/commands.h"
#include "base/flag.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/settings.h"
#include "daemoncfg/overlay.h"
#include "daemoncfg/paths.h"
#include "update/manager.h"

namespace tavik::app {

namespace {

// One line of standard input without its line end; nothing at its end or
// on a read error.
std::optional<std::string> ReadLine() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      // Input that ends without a line end still counts: "y" then EOF gives "y", while EOF alone
      // gives nothing, which Confirmed takes as no.
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    line.push_back(static_cast<char>(c));
  }
}

bool Confirmed() {
  Out("是否下载并安装？（替换当前二进制，重启 tavik 生效）[y/N] ");
  std::optional<std::string> line = ReadLine();
  if (!line) return false;
  // Case and surrounding blanks are ignored, so "YES " becomes "yes" and is accepted.
  std::string answer(strings::TrimSpace(strings::AsciiLower(*line)));
  return answer == "y" || answer == "yes";
}

}  // namespace

Result<void> cmdUpdate(const std::vector<std::string>& args) {
  flag::FlagSet fs("update");
  bool* check_only = fs.Bool("check", false, "仅检查并打印结果，不下载安装");
  bool* yes = fs.Bool("yes", false, "跳过确认直接下载安装");
  if (Result<void> r = fs.Parse(args); !r) return r;

  config::Config cfg = config::Load();
  // A config file that fails to load is passed over, and the settings from config::Load stand.
  if (Result<daemoncfg::Config> file = daemoncfg::Load(daemoncfg::ConfigPath())) {
    daemoncfg::ApplyOverlay(cfg, &*file);
  }
  update::Manager m({.ManifestURL = cfg.UpdateURL, .CurrentVersion = Version(), .Variant = "default"});
  if (!m.Enabled()) return Fail(std::string(m.DisabledReason()));

  update::CheckOutcome c = m.Check(Context::Background());
  if (c.error) return Fail(*c.error);
  const update::Status& st = c.status;
  Out(Sprintf("当前版本: %s\n", st.CurrentVersion));
  if (!st.LatestVersion.empty()) Out(Sprintf("最新版本: %s\n", st.LatestVersion));
  if (!st.Note.empty()) Out(st.Note + "\n");
  if (st.Asset) {
    // Size is in bytes and 1048576 is 2^20, so 1572864 prints as 1.5 MB.
    Out(Sprintf("安装包:   %s（%.1f MB）\n", st.Asset->URL, static_cast<double>(st.Asset->Size) / 1048576.0));
  }
  if (*check_only || !st.Asset) return {};
  if (!*yes && !Confirmed()) {
    Out("已取消\n");
    return {};
  }
  Out("下载校验中…\n");
  if (Result<void> r = m.ApplyWait(Context::Background()); !r) return r;
  Out(Sprintf("✅ 已更新到 %s —— 重启 tavik 生效\n", st.LatestVersion));
  return {};
}

}  // namespace tavik::app
