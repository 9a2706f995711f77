// The settings endpoint under concurrent changes and reads: each read sees
// one whole accepted value, a refused change is never seen, the file saved
// last holds the change that went live last, and a writer of another field
// keeps what it wrote.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "daemoncfg/config.h"
#include "daemoncfg/overlay.h"
#include "platform/http/request.h"
#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "platform/json/record.h"
#include "server/admin/settings.h"
#include "server/models/model_manager.h"
#include "tests/support/must.h"
#include "tests/support/programs.h"

namespace tavik::server {
namespace {

using http::testing::Recorder;
using testsupport::Must;

std::unique_ptr<http::Request> SettingsRequest(std::string method, std::string body) {
  return http::testing::MakeRequest(
      {.method = std::move(method), .target = "/api/settings", .body = std::move(body), .json = true});
}

// A change named by `token` in four fields of two sections; a value whose
// fields name different tokens is torn. `asr_model` is what the locked
// speech model is sent as: anything but the live one is refused.
std::string ChangeBody(const std::string& token, std::string_view asr_model) {
  return Sprintf(R"({"asr":{"backend":"local","model":"%s"},"embedding":{"backend":"off"},)"
                 R"("clip":{"backend":"off"},"multimodal":{"backend":"off"},)"
                 R"("vlm":{"base_url":"http://vlm/%s","model":"vlm-%s"},)"
                 R"("describe":{"base_url":"http://llm/%s","model":"llm-%s"}})",
                 asr_model, token, token, token, token);
}

// The token of a record's four fields, or "torn: ..." when they disagree.
std::string TokenOf(const daemoncfg::Config& c) {
  const std::string t = c.VLM.Model.starts_with("vlm-") ? c.VLM.Model.substr(4) : "?";
  if (c.VLM.BaseURL != "http://vlm/" + t || c.Describe.Model != "llm-" + t || c.Describe.BaseURL != "http://llm/" + t)
    return Sprintf("torn: %s %s %s %s", c.VLM.BaseURL, c.VLM.Model, c.Describe.BaseURL, c.Describe.Model);
  return t;
}

TEST(SettingsConcurrencyTest, ReadsSeeWholeAcceptedChangesAndTheFileTheLast) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/daemon.toml";
  config::Config initial;
  initial.ASRBackend = "local";
  initial.ASRModel = "whisper-x";
  initial.EmbedBackend = "off";
  initial.ClipBackend = "off";
  initial.MultimodalBackend = "off";
  initial.MultimodalModelDir = dir.path() + "/mm";
  initial.VLMBaseURL = "http://vlm/init";
  initial.VLMModel = "vlm-init";
  initial.DescribeLLMBaseURL = "http://llm/init";
  initial.DescribeLLMModel = "llm-init";
  LiveSettings settings(initial);

  // The daemon file beside the engine sections: the saver lays each change
  // over it and saves the whole. It has no lock of its own; the endpoint's
  // edit lock is what keeps two saves apart.
  daemoncfg::Config file;
  file.Addr = "127.0.0.1:9";
  file.AddFolder(dir.path(), false);
  int64_t saves = 0;
  std::string last_saved;  // the token of the last change saved
  settings.Savers().settings = [&](const daemoncfg::Config& rec) -> Result<void> {
    file.ASR = rec.ASR;
    file.Embedding = rec.Embedding;
    file.VLM = rec.VLM;
    file.Clip = rec.Clip;
    file.Describe = rec.Describe;
    file.Similarity = rec.Similarity;
    file.Multimodal = rec.Multimodal;
    ++saves;
    last_saved = TokenOf(rec);
    return file.Save(path);
  };
  std::string last_told;  // the token of the last reply told on_saved
  settings.Savers().on_saved = [&](const daemoncfg::Config& saved) { last_told = TokenOf(saved); };
  {
    const daemoncfg::Config engines = daemoncfg::SnapshotEngines(initial);
    file.VLM = engines.VLM;
    file.Describe = engines.Describe;
    Must(file.Save(path));
  }

  const std::unique_ptr<ModelManager> speech = NewModelManager();
  const std::unique_ptr<ModelManager> embed = NewEmbedModelManager();
  const std::unique_ptr<ModelManager> clip = NewClipModelManager();
  const std::unique_ptr<ModelManager> multimodal = NewMultimodalModelManager();
  Environment env;
  env.Set("TAVIK_ASR_MODEL", "whisper-x");
  SettingsAPI api(settings, ModelQueues{speech, embed, clip, multimodal}, [env] { return env; });

  constexpr int kWriters = 3;
  constexpr int kChanges = 12;  // per writer, every third refused
  constexpr int kReaders = 2;
  std::mutex mu;  // guards the three sets
  std::set<std::string> accepted = {"init"};
  std::set<std::string> refused;
  std::set<std::string> read;  // tokens seen by the readers, torn ones included
  std::vector<std::string> wrong(kWriters);
  std::atomic<int> writers_left{kWriters};
  std::atomic<int64_t> addr_writes{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kChanges; ++i) {
          const std::string token = Sprintf("w%d-%d", w, i);
          const bool refuse = i % 3 == 2;
          Recorder rec;
          api.Settings(rec, *SettingsRequest("PUT", ChangeBody(token, refuse ? "other" : "whisper-x")));
          const int want = refuse ? 409 : 200;
          if (rec.status() != want && wrong[w].empty())
            wrong[w] = Sprintf("%s: status %d, want %d: %s", token, rec.status(), want, rec.body);
          if (refuse && rec.body != "TAVIK_ASR_MODEL 已锁定该设置，请修改环境变量并重启\n" && wrong[w].empty())
            wrong[w] = token + " refused with: " + rec.body;
          std::lock_guard lock(mu);
          (refuse ? refused : accepted).insert(token);
        }
        writers_left.fetch_sub(1);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        std::set<std::string> seen;
        do {
          Recorder rec;
          api.Settings(rec, *SettingsRequest("GET", ""));
          auto shown = json::Unmarshal<daemoncfg::Config>(rec.body);
          seen.insert(shown ? TokenOf(*shown) : "unreadable reply: " + rec.body);
          // The file is replaced whole: a reader finds one save or the next.
          auto saved = daemoncfg::Load(path);
          seen.insert(saved ? TokenOf(*saved) : "unreadable file: " + saved.error().message());
        } while (writers_left.load() > 0);
        std::lock_guard lock(mu);
        read.insert(seen.begin(), seen.end());
      });
    }
    // Another writer of the live settings: a change must not undo it.
    threads.emplace_back([&] {
      do {
        const int64_t n = addr_writes.fetch_add(1) + 1;
        settings.Update([n](config::Config& c) { c.Addr = Sprintf("127.0.0.1:%d", n); });
      } while (writers_left.load() > 0);
    });
  }

  for (const std::string& w : wrong) EXPECT_EQ(w, "");
  for (const std::string& t : read) {
    EXPECT_TRUE(accepted.contains(t)) << (refused.contains(t) ? "refused change seen: " : "not a change: ") << t;
  }
  EXPECT_EQ(saves, kWriters * (kChanges - kChanges / 3));
  EXPECT_EQ(last_told, last_saved);
  const config::Config live = settings.Snapshot();
  EXPECT_EQ(live.VLMModel, "vlm-" + last_saved);
  EXPECT_EQ(live.Addr, Sprintf("127.0.0.1:%d", addr_writes.load()));
  // The file holds the last accepted change, every other section as it was.
  const daemoncfg::Config on_disk = Must(daemoncfg::Load(path));
  EXPECT_EQ(TokenOf(on_disk), last_saved);
  EXPECT_EQ(on_disk, file);
  const daemoncfg::Config engines = daemoncfg::SnapshotEngines(live);
  EXPECT_EQ(on_disk.VLM, engines.VLM);
  EXPECT_EQ(on_disk.Describe, engines.Describe);
  EXPECT_EQ(on_disk.ASR, engines.ASR);
}

}  // namespace
}  // namespace tavik::server
