// The commented template written when "daemon.toml" is missing. Apart from
// the table header [watch] every line is a comment or blank, so the template
// loads as an empty record and sets nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavik::daemoncfg {

// The template text (UTF-8, each line ending in a line feed).
[[nodiscard]] std::string_view TemplateText();

// Writes the template to `path` (0600, parents 0755) unless something (a
// file, a directory, a link) is already there: true when it created the
// file, false when it left the path alone. A status failure other than
// non-existence, and any failure to create or write, is returned. The
// caller logs "已生成配置模板: %s（编辑后重启生效；本次按命令行参数运行）" and
// runs with an empty Config.
[[nodiscard]] Result<bool> WriteTemplate(const std::string& path);

}  // namespace tavik::daemoncfg
