/*
 * Pins the built-in table, the lookup rules, the independence of returned copies and each limit of
 * validation. The lookup and validation tests run tables of cases, the latter comparing the full
 * message, so a change of wording or of the order of checks shows up here. Small helpers build a
 * valid framework and inputs that sit exactly on a limit or one past it.
 */
#include "config/frameworks.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tavik::config {
namespace {

// `n` counts copies, not bytes: 64 copies of a three-byte character make 64 characters in 192
// bytes.
std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The baseline the validation cases alter. Its second dimension has an empty hint, so the plain
// "valid" case also shows that hints are optional.
DescribeFramework Valid() { return {"mine", "我的框架", {{"人", "谁"}, {"事", ""}}}; }

// The number at the end makes the keys distinct, so a list of 17 can fail only for its size and
// not for a repeated key.
std::vector<DescribeDimension> Dimensions(size_t n) {
  std::vector<DescribeDimension> dims;
  for (size_t i = 0; i < n; ++i) dims.push_back({"维度" + std::to_string(i), ""});
  return dims;
}

TEST(FrameworksTest, BuiltinTable) {
  // Flattening the table into one text lets a single comparison pin ids, names, keys and the order
  // of both frameworks and dimensions. Hints are left out and sampled further down.
  std::string outline;
  for (const DescribeFramework& f : BuiltinFrameworks()) {
    std::vector<std::string> keys;
    for (const DescribeDimension& d : f.Dimensions) keys.push_back(d.Key);
    outline += f.ID + " " + f.Name + ": " + strings::Join(keys, " ") + "\n";
  }
  EXPECT_EQ(outline,
            "builtin-daihuo 带货拆解: 人 情境 JITBD 停 病 药 信 买\n"
            "builtin-general 通用内容拆解: 主题 目标观众 叙事结构 亮点 可复用点\n"
            "builtin-game 游戏拆解: 人 情境 JTBD 停 病 药 信 买\n");

  std::optional<DescribeFramework> game = ResolveFramework("builtin-game", {});
  ASSERT_TRUE(game.has_value());
  EXPECT_EQ(game->Dimensions.back().Hint,
            "转化机制——如何制造「我能完成」的不服气并引导开始玩（如：故意在目标未完成时出现 FAIL，再接 PLAY NOW）");
  std::optional<DescribeFramework> daihuo = ResolveFramework("builtin-daihuo", {});
  ASSERT_TRUE(daihuo.has_value());
  EXPECT_EQ(daihuo->Dimensions[3].Hint, "钩子/场景——什么让他们停下来看");

  // The built-ins keep the limits custom frameworks must keep.
  for (DescribeFramework f : BuiltinFrameworks()) {
    SCOPED_TRACE(f.ID);
    // The added "x" moves the id out of the reserved prefix, the one rule built-in ids break by
    // design. "xbuiltin-general" has 16 characters, well below 64, so the other limits are still
    // tested fairly.
    f.ID = "x" + f.ID;
    EXPECT_TRUE(ValidateFramework(f).has_value());
  }
}

TEST(FrameworksTest, Resolves) {
  // These entries are deliberately ones that validation or a caller's check for repeated ids might
  // refuse: lookup takes the list as it is. " padded " can never be found, because the requested
  // id is trimmed to "padded" and then compared with the untrimmed stored one.
  const std::vector<DescribeFramework> custom = {
      {"mine", "first", {{"k", ""}}},
      {"mine", "second", {{"k", ""}}},
      {"builtin-game", "shadow", {{"k", ""}}},
      {" padded ", "padded", {{"k", ""}}},
  };
  struct Case {
    std::string_view id;
    std::optional<std::string> name;  // nothing: no framework
  };
  const Case cases[] = {
      {"builtin-general", "通用内容拆解"},
      {" \tbuiltin-daihuo\n", "带货拆解"},
      {"Builtin-General", std::nullopt},
      {"BUILTIN-DAIHUO", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"unknown", std::nullopt},
      {"mine", "first"},
      {"builtin-game", "shadow"},  // the custom list is searched first
      {"padded", std::nullopt},    // stored ids are not trimmed
      {" padded ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<DescribeFramework> f = ResolveFramework(c.id, custom);
    // ASSERT ends the whole test at the first mismatch, which also makes reading `c.name` below
    // valid: once both sides agree, a found framework implies an expected name.
    ASSERT_EQ(f.has_value(), c.name.has_value());
    if (f) {
      EXPECT_EQ(f->Name, *c.name);
    }
  }
  // The same id that gave "shadow" above gives the built-in framework when the custom list is
  // empty.
  std::optional<DescribeFramework> plain = ResolveFramework("builtin-game", {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Name, "游戏拆解");
}

TEST(FrameworksTest, ResolvedCopiesAreIndependent) {
  std::vector<DescribeFramework> custom = {Valid()};
  std::optional<DescribeFramework> mine = ResolveFramework("mine", custom);
  std::optional<DescribeFramework> general = ResolveFramework("builtin-general", custom);
  ASSERT_TRUE(mine && general);
  // Emptying, editing and growing the copies would show below if a result shared storage with the
  // custom list or with the static table, which lives on between calls.
  mine->Dimensions.clear();
  general->Dimensions[0].Hint = "changed";
  general->Dimensions.push_back({"extra", ""});

  EXPECT_EQ(custom[0], Valid());
  EXPECT_EQ(ResolveFramework("mine", custom), Valid());
  std::optional<DescribeFramework> again = ResolveFramework("builtin-general", custom);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Dimensions.size(), 5u);
  EXPECT_EQ(again->Dimensions[0].Hint, "这条视频在讲什么");
}

TEST(FrameworksTest, Validates) {
  struct Case {
    const char* name;
    DescribeFramework f;
    std::string want;  // "" when valid
  };
  // Applies one change to a fresh valid framework, so cases cannot affect each other and a failure
  // points at the field that was changed.
  auto with = [](auto change) {
    DescribeFramework f = Valid();
    change(f);
    return f;
  };
  // Kept in variables because the 65-character id is needed twice, as input and inside the
  // expected message. The 64-character one would fail if bytes were counted.
  const std::string id64 = Repeat("框", 64);
  const std::string id65 = Repeat("框", 65);
  // Cases with two faults pin the order of checks. With id and name both empty, the id is
  // reported. With a 201-character hint in the first dimension and an empty key in the second, the
  // hint is reported, because a dimension is checked completely before the next one.
  const Case cases[] = {
      {"valid", Valid(), ""},
      {"empty id", with([](auto& f) { f.ID = ""; }), "分析框架 id 长度须为 1~64 字符: \"\""},
      {"64 characters in 192 bytes", with([&](auto& f) { f.ID = id64; }), ""},
      {"65 characters", with([&](auto& f) { f.ID = id65; }), "分析框架 id 长度须为 1~64 字符: \"" + id65 + "\""},
      {"id length counts blanks", with([](auto& f) { f.ID = " "; }), ""},
      {"reserved prefix", with([](auto& f) { f.ID = "builtin-x"; }),
       "分析框架 id 不能使用保留前缀 \"builtin-\": \"builtin-x\""},
      {"prefix alone", with([](auto& f) { f.ID = "builtin-"; }),
       "分析框架 id 不能使用保留前缀 \"builtin-\": \"builtin-\""},
      {"built-in id", with([](auto& f) { f.ID = "builtin-general"; }),
       "分析框架 id 不能使用保留前缀 \"builtin-\": \"builtin-general\""},
      {"prefix in capitals", with([](auto& f) { f.ID = "Builtin-x"; }), ""},
      {"id checked before name", with([](auto& f) { f.ID = ""; f.Name = ""; }),
       "分析框架 id 长度须为 1~64 字符: \"\""},
      {"empty name", with([](auto& f) { f.Name = ""; }), "分析框架 \"mine\" 的名称长度须为 1~60 字符"},
      {"60-character name", with([](auto& f) { f.Name = Repeat("名", 60); }), ""},
      {"61-character name", with([](auto& f) { f.Name = Repeat("名", 61); }),
       "分析框架 \"mine\" 的名称长度须为 1~60 字符"},
      {"no dimensions", with([](auto& f) { f.Dimensions.clear(); }), "分析框架 \"我的框架\" 须有 1~16 个维度"},
      {"16 dimensions", with([](auto& f) { f.Dimensions = Dimensions(16); }), ""},
      {"17 valid dimensions", with([](auto& f) { f.Dimensions = Dimensions(17); }),
       "分析框架 \"我的框架\" 须有 1~16 个维度"},
      {"a huge list", with([](auto& f) { f.Dimensions = Dimensions(100000); }),
       "分析框架 \"我的框架\" 须有 1~16 个维度"},
      {"blank key", with([](auto& f) { f.Dimensions[1].Key = " \t "; }),
       "分析框架 \"我的框架\" 存在空维度名或超过 30 字的维度名"},
      {"30-character key with blanks", with([](auto& f) { f.Dimensions[1].Key = " " + Repeat("键", 30) + " "; }),
       ""},
      {"31-character key", with([](auto& f) { f.Dimensions[1].Key = Repeat("键", 31); }),
       "分析框架 \"我的框架\" 存在空维度名或超过 30 字的维度名"},
      {"repeat after trimming", with([](auto& f) { f.Dimensions[1].Key = " 人"; }),
       "分析框架 \"我的框架\" 存在重复维度名: \"人\""},
      {"keys differ in case", with([](auto& f) { f.Dimensions = {{"Who", ""}, {"who", ""}}; }), ""},
      {"200-character hint", with([](auto& f) { f.Dimensions[0].Hint = Repeat("提", 200); }), ""},
      {"201-character hint", with([](auto& f) { f.Dimensions[0].Hint = Repeat("提", 201); }),
       "分析框架 \"我的框架\" 的维度 \"人\" 指导语超过 200 字"},
      {"hint message names the trimmed key",
       with([](auto& f) { f.Dimensions[1] = {" 事 ", Repeat("a", 201)}; }),
       "分析框架 \"我的框架\" 的维度 \"事\" 指导语超过 200 字"},
      {"first failing dimension wins",
       with([](auto& f) { f.Dimensions = {{"a", Repeat("a", 201)}, {"", ""}}; }),
       "分析框架 \"我的框架\" 的维度 \"a\" 指导语超过 200 字"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> r = ValidateFramework(c.f);
    if (c.want.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      // Must be ASSERT, not EXPECT: the next line reads the error, which a successful result does
      // not have.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tavik::config
