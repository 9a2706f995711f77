/*
 * Compares InstallStateCN with a table of states and expected labels, unlisted states included.
 */
#include "modelinstall/state_label.h"

#include <gtest/gtest.h>

#include <string>

namespace tavik::modelinstall {
namespace {

TEST(InstallStateCNTest, LabelsEveryStateAndPassesOthersThrough) {
  struct {
    std::string_view state, want;
  } const cases[] = {
      {"waiting", "排队中"},     {"downloading", "下载中"}, {"extracting", "解压中"}, {"validating", "校验中"},
      {"ready", "已完成"},       {"error", "失败"},         {"cancelled", "已取消"},  {"canceled", "已取消"},
      {"runtime", "runtime"},    {"vad", "vad"},            {"preparing", "preparing"}, {"failed", "failed"},
      {"", ""},                  {"Ready", "Ready"},
  };
  // "Ready" and "failed" come back unchanged: the match is exact and case-sensitive, and the
  // failure label belongs to "error". The state streamed at the end names the failing case.
  for (const auto& c : cases) EXPECT_EQ(InstallStateCN(c.state), c.want) << c.state;
}

}  // namespace
}  // namespace tavik::modelinstall
