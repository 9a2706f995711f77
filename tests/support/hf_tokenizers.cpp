/*
 * Gets reference token ids by running a Node script once for a whole batch of texts. HFEncode
 * writes the tokenizer path, the flag and the texts to a JSON file, passes that file's path to the
 * script and parses the JSON it prints on stdout. A missing node, a failed run or an unparsable
 * reply comes back as an error.
 */
#include "tests/support/hf_tokenizers.h"

#include "base/file.h"
#include "base/format.h"
#include "platform/json/parse.h"
#include "platform/json/writer.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::testsupport {

Result<std::vector<std::vector<int64_t>>> HFEncode(const std::string& tokenizer_json,
                                                   const std::vector<std::string>& texts,
                                                   bool add_special_tokens) {
  Result<std::string> node = RequireProgram("node");
  if (!node) return Fail(node.error());

  std::string request;
  json::Writer w(request);
  w.BeginObject().Key("tokenizer").String(tokenizer_json);
  w.Key("add_special_tokens").Bool(add_special_tokens);
  w.Key("texts").BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray().EndObject();
  // Must live until node has run, since the request file is inside it.
  TempDir dir;
  const std::string request_file = dir.Join("request.json");
  if (Result<void> r = WriteFile(request_file, request); !r) return Fail(r.error());

  process::Command cmd{.program = *node,
                       .args = {TAVIK_TESTSUPPORT_SOURCE_DIR "/hf_encode.js", request_file}};
  process::Outcome out = process::Run(cmd, {});
  if (out.error) {
    return Fail(Errorf("node hf_encode.js: %v\n%s", *out.error, out.stderr_text));
  }
  Result<json::Value> reply = json::Parse(out.stdout_text);
  if (!reply) return Fail(Errorf("node hf_encode.js: %w", reply.error()));
  const json::Value* ids = reply->Find("ids");
  // Callers pair row i with text i, so a different count is an error: three texts need three
  // lists.
  if (ids == nullptr || !ids->is_array() || ids->if_array()->size() != texts.size()) {
    return Fail(Error("node hf_encode.js: reply without one id list per text"));
  }
  std::vector<std::vector<int64_t>> result;
  for (const json::Value& list : *ids->if_array()) {
    std::vector<int64_t>& row = result.emplace_back();
    if (!list.is_array()) return Fail(Error("node hf_encode.js: an id list is not an array"));
    // An id that is no int64 becomes -1 and keeps its place, so the ids after it do not shift.
    for (const json::Value& id : *list.if_array()) row.push_back(id.ToInt64().value_or(-1));
  }
  return result;
}

}  // namespace tavik::testsupport
