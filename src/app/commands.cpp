#include "app/commands.h"

#include <cstdio>

#include "app/version.h"

namespace tavik::app {

const char* UsageText() {
  return "用法: tavik <命令> [参数]\n"
         "\n"
         "命令:\n"
         "  doctor     检查运行环境（--fix 自动安装缺失组件）\n"
         "  index      索引一个文件夹\n"
         "  serve      启动后台服务\n"
         "  desktop    打开桌面窗口\n"
         "  search     搜索视频库\n"
         "  describe   生成视频源文件\n"
         "  update     检查并安装更新\n"
         "  version    显示版本\n";
}

int Dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(UsageText(), stdout);
    return 2;
  }
  const std::string& cmd = args[0];
  if (cmd == "version") {
    std::printf("tavik %s\n", kVersion);
    return 0;
  }
  std::fputs(UsageText(), stdout);
  return 2;
}

}  // namespace tavik::app
