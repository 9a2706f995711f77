// The Hugging Face tokenizers library as a reference for our tokenizers: its
// Rust implementation through the Node binding (npm "tokenizers" in
// tests/node_modules, installed by scripts/setup), run by node.
//
//   auto want = testsupport::HFEncode(dir.Join("tokenizer.json"), texts, true);
//   ASSERT_TRUE(want) << want.error().message();   // fails, never skips
//   EXPECT_EQ(ours(texts[i]), (*want)[i]);
//
// Where our tokenizers differ from the library by design, the tests
// say so case by case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavik::testsupport {

// The ids of each text under the tokenizer.json at `tokenizer_json`, with
// or without its post-processor's special tokens. Texts must be valid UTF-8
// (a JavaScript string cannot hold anything else). An error names what is
// missing (node, the npm package) or what the library said.
[[nodiscard]] Result<std::vector<std::vector<int64_t>>> HFEncode(
    const std::string& tokenizer_json, const std::vector<std::string>& texts,
    bool add_special_tokens);

}  // namespace tavik::testsupport
