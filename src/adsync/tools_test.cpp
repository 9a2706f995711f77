/*
 * Calls both tool functions on a plugin that was never initialised and checks that each fails with
 * the not-enabled text.
 */
#include "adsync/tools.h"

#include <gtest/gtest.h>

#include "adsync/plugin.h"

namespace tavik::adsync {
namespace {

// Before Init there is no manager to read from.
TEST(ToolsTest, BeforeInitBothToolsSayTheSyncIsNotEnabled) {
  adsyncPlugin p(Globals{}, nullptr, nullptr);
  mcp::CallToolResult result;
  Result<listAdCreativesOut> list = p.toolListAdCreatives(Context(), {}, {}, result);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), kToolsNotEnabledText);
  // Scope and id are filled in, so a missing argument cannot be the cause of the failure.
  Result<getAdInsightsOut> insights =
      p.toolGetAdInsights(Context(), {}, getAdInsightsArgs{.Scope = "asset", .ScopeID = "meta:1", .Folder = "", .Days = 0}, result);
  ASSERT_FALSE(insights);
  EXPECT_EQ(insights.error().message(), kToolsNotEnabledText);
}

}  // namespace
}  // namespace tavik::adsync
