/*
 * Builds the usage text from a static table of commands. UsageText prints a title and heading,
 * then walks the table once, writing each synopsis, its description lines and its flags, with
 * PadTo lining up the columns. Changing the wording, order or number of lines also means changing
 * the golden file and the counts in usage_test.cpp.
 */
#include "app/usage.h"

#include <vector>

#include "base/format.h"
#include "base/utf8.h"

namespace tavik::app {

namespace {

struct UsageFlag {
  std::string_view flag;
  std::string_view desc;
};

// The views point at string literals, so an entry owns no text. With same_line set, desc must not
// be empty, because UsageText reads desc[0] without a check.
struct UsageEntry {
  std::string_view synopsis;
  bool same_line;  // the first description line follows the synopsis
  std::vector<std::string_view> desc;
  std::vector<UsageFlag> flags = {};
};

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<UsageEntry>& Entries() {
  static const std::vector<UsageEntry> entries = {
      {"tavik doctor [--fix]", true, {"检查外部依赖（ffmpeg、转写引擎、模型等），--fix 自动安装缺失项"}},
      {"tavik index [flags] <folder>",
       true,
       {"为一个目录建立增量、可断点续跑的索引"},
       {{"-no-vlm", "不生成画面描述"},
        {"-force", "忽略已有进度，全部重建"},
        {"-interval <秒>", "抽帧间隔秒数（默认 2，或 TAVIK_FRAME_INTERVAL）"}}},
      {"tavik serve [folder]... [--config <path>] [--addr <addr>] [--no-tray] [--open-ui]",
       false,
       {"常驻服务：MCP 接口 + 托盘 + 文件监控",
        "配置面板：http://<addr>/ui",
        "监控目录 = 配置文件里的目录 + 命令行给出的目录",
        "（配置文件不存在时自动生成模板）",
        "AI 助手运行中添加的目录会写回配置文件"}},
      {"tavik desktop [folder]... [--config <path>] [--addr <addr>]",
       false,
       {"与 serve 相同的服务栈，外加原生窗口",
        "关闭窗口只是隐藏，菜单里的「退出」才真正退出",
        "再次运行本命令会唤起已打开的窗口"}},
      {"tavik appbundle [--out <path>] [--bin <path>] [--windowed]",
       false,
       {"构建 macOS .app（默认托盘常驻，--windowed 为窗口形态）", "旧入口，保留以兼容"}},
      {"tavik package [--target auto|app|dmg|deb|exe] [--bin <path>] [--out <path>]",
       false,
       {"把已构建的可执行文件打成 dmg、deb 或 Windows 便携 exe", "auto 按当前平台选择",
        "图标由 SVG 经 rsvg-convert 渲染"}},
      {"tavik update [--check] [--yes]", false, {"检查并安装新版本", "--check 只检查不安装，--yes 跳过确认"}},
      {"tavik search [-n 条数] [-mode 模式] [-image 图片] <关键词> <folder>",
       false,
       {"终端里快速检索", "模式：auto / keyword / semantic / hybrid"}},
      {"tavik describe [--video <id>] <folder>",
       false,
       {"为一个视频或所有尚缺源文件的视频生成视频源文件", "（.tavik/sources/<id>.vsx）"}},
      {"tavik version", true, {"打印版本"}},
  };
  return entries;
}

// `text` padded with blanks to `column` terminal columns (at least one).
std::string PadTo(std::string text, size_t column) {
  // Width is counted in columns, not bytes: "      -interval <秒>" is 21 or more bytes but 20
  // columns, so it gets 7 blanks to reach column 27.
  size_t w = utf8::DisplayWidth(text);
  // The comparison also keeps the unsigned subtraction from wrapping when the text is already too
  // wide.
  text.append(w < column ? column - w : 1, ' ');
  return text;
}

}  // namespace

std::string UsageText(std::string_view version) {
  std::string out = Sprintf("Tavik %s —— 本地视频索引服务（MCP：供 Claude 等 AI 助手检索视频库的标准接口）\n", version);
  out += "\n用法:\n";
  // Parentheses are needed here: braces would choose the initialiser-list constructor and make a
  // string of two characters.
  const std::string indent(kUsageDescColumn, ' ');
  for (const UsageEntry& e : Entries()) {
    std::string head = "  " + std::string(e.synopsis);
    // Index of the first description line still to print; it becomes 1 once desc[0] has gone next
    // to the synopsis.
    size_t first = 0;
    if (e.same_line) {
      out += PadTo(head, kUsageDescColumn) + std::string(e.desc[0]) + "\n";
      first = 1;
    } else {
      out += head + "\n";
    }
    for (size_t i = first; i < e.desc.size(); ++i) out += indent + std::string(e.desc[i]) + "\n";
    for (const UsageFlag& f : e.flags) {
      out += PadTo("      " + std::string(f.flag), kUsageFlagDescColumn) + std::string(f.desc) + "\n";
    }
  }
  return out;
}

}  // namespace tavik::app
