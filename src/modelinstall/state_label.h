// The Chinese label of an installer's progress state, as the environment
// fix prints the records of every installer (models, speech runtime).
//
//   logf("语音转写模型: %s", InstallStateCN(p.state));
#pragma once

#include <string_view>

namespace tavik::modelinstall {

// "下载中", "解压中", "校验中", "已完成", "失败", "已取消" (for "cancelled" and
// "canceled"), "排队中"; any other state unchanged, so states of other
// installers ("runtime", "vad", "preparing") print as they are.
[[nodiscard]] constexpr std::string_view InstallStateCN(std::string_view state) {
  struct Label {
    std::string_view state, label;
  };
  constexpr Label kLabels[] = {
      {"error", "失败"},       {"ready", "已完成"},      {"waiting", "排队中"},     {"canceled", "已取消"},
      {"cancelled", "已取消"}, {"extracting", "解压中"}, {"validating", "校验中"}, {"downloading", "下载中"},
  };
  for (const Label& l : kLabels) {
    if (l.state == state) return l.label;
  }
  return state;
}

}  // namespace tavik::modelinstall
