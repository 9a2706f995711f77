// The doctor command's seams: what its installers download with and which
// plugins it builds, so tests run it over a loopback mirror and test plugins.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/settings.h"
#include "daemoncfg/config.h"
#include "doctor/check.h"
#include "doctor/status.h"
#include "plugins/registry.h"

namespace tavik::app {

struct DoctorDeps {
  doctor::FixDeps fix = {};
  std::span<const plugins::Maker> makers = plugins::KnownPlugins();
};

inline constexpr std::string_view kPluginOffDetail = "已停用（设置 → 实验室可开启）";

// The environment rows, then the plugins' rows: an active plugin's own, an
// inactive one's single OK row, or one failed "插件" row when the id lists
// are wrong.
std::vector<doctor::Status> doctorRows(const config::Config& cfg, const daemoncfg::Config& file,
                                       const DoctorDeps& deps);

// One printed row: "✅"/"❌", the component padded to 14 characters, the
// detail or "正常".
std::string doctorLine(const doctor::Status& row);

Result<void> cmdDoctor(const std::vector<std::string>& args, const DoctorDeps& deps);

}  // namespace tavik::app
