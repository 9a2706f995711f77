/*
 * Turns vocabulary text into a list indexed by id. Loading a file is a read followed by the same
 * parser, which eats its way through a shrinking view of the text and gives up at the first bad
 * line.
 */
#include "asr/tokens.h"

#include "base/file.h"
#include "base/format.h"
#include "base/strconv.h"

namespace tavik::asr {

Result<TokenList> LoadTokens(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  return ParseTokens(*text);
}

Result<TokenList> ParseTokens(std::string_view text) {
  TokenList toks;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a final newline nl is npos, and nl + 1 would wrap to 0, leaving the loop on the same
    // line forever.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return Fail(Errorf("tokens.txt 行格式错误: %q", line));
    auto id = strconv::Atoi(line.substr(sp + 1));
    // Bounded before the list grows, so a damaged id cannot demand gigabytes.
    if (!id || *id < 0 || *id > kMaxTokenId) return Fail(Errorf("tokens.txt id 错误: %q", line));
    const auto index = static_cast<size_t>(*id);
    // Only grows, so ids may come in any order.
    if (toks.size() <= index) toks.resize(index + 1);
    toks[index] = line.substr(0, sp);
  }
  return toks;
}

}  // namespace tavik::asr
