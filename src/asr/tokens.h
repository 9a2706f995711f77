// The model vocabulary file tokens.txt: one "<text> <id>" per line, the text
// being everything before the line's last space (it may contain spaces).
//
//   auto toks = LoadTokens(dir + "/tokens.txt");
//   if (toks && toks->size() != meta.vocab_size) ...   // the caller's check
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavik::asr {

// The highest token id accepted. Real vocabularies have tens of thousands of
// entries; the bound keeps a damaged file from growing the list without limit.
inline constexpr int64_t kMaxTokenId = (int64_t{1} << 20) - 1;

// Texts indexed by token id; ids the file does not mention hold "". The
// list's length is the highest id plus one.
using TokenList = std::vector<std::string>;

// Reads and parses the file; a read failure is returned unchanged.
[[nodiscard]] Result<TokenList> LoadTokens(const std::string& path);

// Lines split at "\n", trailing "\r" dropped, empty lines ignored; a later
// line with the same id replaces an earlier one. Fails with
// "tokens.txt 行格式错误: %q" for a line without a space and with
// "tokens.txt id 错误: %q" for an id that is not a decimal integer in
// [0, kMaxTokenId].
[[nodiscard]] Result<TokenList> ParseTokens(std::string_view text);

}  // namespace tavik::asr
