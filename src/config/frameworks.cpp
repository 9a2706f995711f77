/*
 * Holds the built-in analysis frameworks, finds one by id and checks custom ones against the
 * limits. Lookup goes through the caller's list before the table, so a custom entry carrying a
 * built-in id wins there. Validation is what refuses such ids, and lookup does not run it.
 */
#include "config/frameworks.h"

#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace tavik::config {
namespace {

// Built on first use and kept until the program ends; C++ makes that first initialisation safe
// across threads. The order here is the order BuiltinFrameworks hands out.
const std::vector<DescribeFramework>& Builtins() {
  static const std::vector<DescribeFramework> table = {
      {"builtin-daihuo",
       "带货拆解",
       {
           {"人", "谁在经历问题"},
           {"情境", "他当时正在经历什么"},
           {"JITBD", "他急于完成什么"},
           {"停", "钩子/场景——什么让他们停下来看"},
           {"病", "问题是什么"},
           {"药", "解决方案是什么"},
           {"信", "如何建立消费者信任"},
           {"买", "吸引购买的机制"},
       }},
      {"builtin-general",
       "通用内容拆解",
       {
           {"主题", "这条视频在讲什么"},
           {"目标观众", "拍给谁看，他们的关注点是什么"},
           {"叙事结构", "内容如何开场、推进与收尾"},
           {"亮点", "最抓人的信息点或表达"},
           {"可复用点", "可迁移到其他视频的选题、结构与表达技巧"},
       }},
      {"builtin-game",
       "游戏拆解",
       {
           {"人", "游戏主角是谁，处境如何（如：带着孩子、生活困难的母亲）"},
           {"情境", "开场把主角置于什么困境场景（如：失业后回到漏雨、破损的房屋）"},
           {"JTBD", "主角急于完成什么任务（如：尽快让孩子住进安全、温暖的家）"},
           {"停", "开头用什么冲突画面抓注意力（如：被解雇、孩子受冻、房屋破损）"},
           {"病", "玩家要克服的核心障碍是什么（如：缺少资源，修缮任务无法完成）"},
           {"药", "核心玩法如何解决障碍（如：通过棋盘玩法清理和修复房屋）"},
           {"信", "哪些画面让玩家产生共情并相信操作有效（如：孩子受冻、母亲照料、房间逐步改善）"},
           {"买", "转化机制——如何制造「我能完成」的不服气并引导开始玩（如：故意在目标未完成时出现 FAIL，再接 PLAY NOW）"},
       }},
  };
  return table;
}

// The first exact match wins. The pointer refers into `list`, so it must not outlive it;
// ResolveFramework copies the entry before returning.
const DescribeFramework* FindByID(std::span<const DescribeFramework> list, std::string_view id) {
  for (const DescribeFramework& f : list) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

}  // namespace

std::vector<DescribeFramework> BuiltinFrameworks() { return Builtins(); }

std::optional<DescribeFramework> ResolveFramework(std::string_view id,
                                                  std::span<const DescribeFramework> custom) {
  id = strings::TrimSpace(id);
  if (id.empty()) return std::nullopt;
  const DescribeFramework* found = FindByID(custom, id);
  if (found == nullptr) found = FindByID(Builtins(), id);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<void> ValidateFramework(const DescribeFramework& f) {
  // Blanks count, since the id is not trimmed here: a single space has length 1 and passes.
  const size_t id_chars = utf8::RuneCount(f.ID);
  if (id_chars == 0 || id_chars > kMaxFrameworkIDChars) {
    return Fail(Sprintf("分析框架 id 长度须为 1~%d 字符: %q", kMaxFrameworkIDChars, f.ID));
  }
  if (f.ID.starts_with(kBuiltinFrameworkPrefix)) {
    return Fail(Sprintf("分析框架 id 不能使用保留前缀 %q: %q", kBuiltinFrameworkPrefix, f.ID));
  }
  const size_t name_chars = utf8::RuneCount(f.Name);
  if (name_chars == 0 || name_chars > kMaxFrameworkNameChars) {
    return Fail(Sprintf("分析框架 %q 的名称长度须为 1~%d 字符", f.ID, kMaxFrameworkNameChars));
  }
  // Tested before the loop, so the pairwise search for repeated keys below runs over at most 16
  // entries however long the list is.
  if (f.Dimensions.empty() || f.Dimensions.size() > kMaxFrameworkDimensions) {
    return Fail(Sprintf("分析框架 %q 须有 1~%d 个维度", f.Name, kMaxFrameworkDimensions));
  }
  std::vector<std::string_view> seen;
  for (const DescribeDimension& d : f.Dimensions) {
    // Length and repeats are judged on the trimmed key, so " 人" repeats "人", yet `f` keeps its
    // blanks. The views gathered in `seen` point into `f`, which outlives them.
    std::string_view key = strings::TrimSpace(d.Key);
    const size_t key_chars = utf8::RuneCount(key);
    if (key_chars == 0 || key_chars > kMaxDimensionKeyChars) {
      return Fail(Sprintf("分析框架 %q 存在空维度名或超过 %d 字的维度名", f.Name, kMaxDimensionKeyChars));
    }
    for (std::string_view earlier : seen) {
      if (earlier == key) return Fail(Sprintf("分析框架 %q 存在重复维度名: %q", f.Name, key));
    }
    seen.push_back(key);
    // An empty hint passes, and the hint is counted with its blanks, unlike the key.
    if (utf8::RuneCount(d.Hint) > kMaxDimensionHintChars) {
      return Fail(Sprintf("分析框架 %q 的维度 %q 指导语超过 %d 字", f.Name, key, kMaxDimensionHintChars));
    }
  }
  return {};
}

}  // namespace tavik::config
