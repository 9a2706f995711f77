/*
 * Checks the value type's look-ups on a local set of variables, then the locked functions on the
 * real process environment.
 */
#include "base/environment.h"

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(EnvironmentTest, TellsUnsetFromEmpty) {
  Environment env{{"EMPTY", ""}, {"SET", "v"}};
  // Compared as an optional, so a variable that is present but empty differs from one that is
  // absent.
  EXPECT_EQ(env.Lookup("EMPTY"), std::optional<std::string_view>(""));
  EXPECT_EQ(env.Lookup("UNSET"), std::nullopt);
  EXPECT_EQ(env.Get("EMPTY"), "");
  EXPECT_EQ(env.Get("UNSET"), "");
  EXPECT_EQ(env.Get("SET"), "v");
}

// The only test that changes the process environment, with names of its own.
TEST(EnvironmentTest, ProcessSnapshotSeesLockedChanges) {
  ASSERT_TRUE(SetProcessVariable("TAVIK_ENVTEST_EMPTY", "").has_value());
  ASSERT_TRUE(SetProcessVariable("TAVIK_ENVTEST_SET", "kept").has_value());
  EXPECT_FALSE(SetProcessVariable("TAVIK_ENVTEST=X", "v").has_value());
  EXPECT_FALSE(SetProcessVariable("", "v").has_value());

  // Covers the four outcomes: an empty variable is filled, a set one is kept, a new one is
  // created, and the second entry for the same name finds it set.
  Environment after = FillProcessVariables({{"TAVIK_ENVTEST_EMPTY", "filled"},
                                            {"TAVIK_ENVTEST_SET", "lost"},
                                            {"TAVIK_ENVTEST_NEW", "first"},
                                            {"TAVIK_ENVTEST_NEW", "second"}});
  EXPECT_EQ(after.Get("TAVIK_ENVTEST_EMPTY"), "filled");
  EXPECT_EQ(after.Get("TAVIK_ENVTEST_SET"), "kept");
  EXPECT_EQ(after.Get("TAVIK_ENVTEST_NEW"), "first");

  // A fresh copy shows that the process itself changed, not just the returned value.
  Environment snap = Environment::Process();
  EXPECT_EQ(snap.Get("TAVIK_ENVTEST_EMPTY"), "filled");
  EXPECT_EQ(snap.Get("TAVIK_ENVTEST_NEW"), "first");

  ASSERT_TRUE(UnsetProcessVariable("TAVIK_ENVTEST_NEW").has_value());
  ASSERT_TRUE(UnsetProcessVariable("TAVIK_ENVTEST_NEVER_SET").has_value());
  EXPECT_FALSE(UnsetProcessVariable("TAVIK_ENVTEST=X").has_value());
  // The view refers to a temporary Environment, which lives until the end of this statement; do
  // not store it.
  EXPECT_EQ(Environment::Process().Lookup("TAVIK_ENVTEST_NEW"), std::nullopt);
  EXPECT_EQ(Environment::Process().Get("TAVIK_ENVTEST_SET"), "kept");
}

}  // namespace
}  // namespace tavik
