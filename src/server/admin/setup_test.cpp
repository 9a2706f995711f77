/*
 * Calls the wizard's three handlers directly and checks their replies, the calls to the setup
 * saver and the done flag. A fresh SetupFixture wires live settings, an empty folder registry and
 * the flag into one SetupAPI, so cases share no state. Tool details depend on the machine, so
 * status replies are compared by their beginning or end. The installation cases stop at a refusal
 * and never start a download.
 */
#include "server/admin/setup.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/testing/recorder.h"
#include "platform/http/testing/request.h"
#include "server/core/folder_registry.h"

namespace tavik::server {
namespace {

using http::testing::MakeRequest;
using http::testing::Recorder;

// The wizard's parts with no folder registered and set-up not yet done.
struct SetupFixture {
  // The api member comes last because it keeps references to the members above it. For the same
  // reason a copied fixture would still point into the one it was copied from.
  LiveSettings settings;
  FolderRegistry folders{[](std::string_view) {}};
  std::atomic<bool> done{false};
  const doctor::Fetcher* fetcher = nullptr;
  SetupAPI api{{.settings = settings, .folders = folders, .done = done, .fetcher = fetcher}};
};

// Status 200, the saver's call and the done flag are checked separately, since they part ways:
// with no saver the flag is set without a save, and with a failing one the save is tried but the
// flag stays false.
TEST(SetupCompleteTest, ReadsASmallBodyThenSavesBeforeMarkingDone) {
  struct Case {
    std::string name;
    std::string body;
    bool has_saver = true;
    bool saver_fails = false;
    int want_status;
    std::string want_body;  // the error, or "" for the status reply
    bool want_saved;
  };
  const std::vector<Case> cases = {
      {"NoBody", "", true, false, 200, "", true},
      {"BlankBody", " \r\n\t", true, false, 200, "", true},
      {"Skip", R"({"skip":true})", true, false, 200, "", true},
      // Only the first 4 KiB are read: a value after that many blanks is
      // never seen, and one cut there does not parse.
      {"ValuePastTheLimitUnseen", std::string(5000, ' ') + R"({"skip":)", true, false, 200, "", true},
      {"Malformed", R"({"skip":)", true, false, 400, "请求体格式错误\n", false},
      {"WrongShape", R"({"skip":"yes"})", true, false, 400, "请求体格式错误\n", false},
      {"CutAtTheLimit", R"({"skip":true,"pad":")" + std::string(5000, 'x') + R"("})", true, false, 400,
       "请求体格式错误\n", false},
      {"NoSaverStillDone", "", false, false, 200, "", false},
      {"FailedSaveNotDone", "", true, true, 500, "保存失败，原配置保持不变: disk full\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupFixture f;
    bool saved = false;
    if (c.has_saver) {
      f.settings.Savers().setup = [&](bool done) -> Result<void> {
        EXPECT_TRUE(done);
        // Set before the failure is returned, so it tells that the saver was called, not that it
        // succeeded.
        saved = true;
        if (c.saver_fails) return Fail(Error("disk full"));
        return {};
      };
    }
    Recorder w;
    f.api.Complete(w, *MakeRequest({.method = "POST", .target = "/api/setup/complete", .body = c.body}));
    ASSERT_EQ(w.status(), c.want_status) << w.body;
    if (c.want_body.empty()) {
      // No folder is registered here, so "initialized" can be true only through the done flag,
      // which must be set before the status is written.
      EXPECT_TRUE(w.body.starts_with(R"({"initialized":true,"folders":0,"tools":{)")) << w.body;
    } else {
      EXPECT_EQ(w.body, c.want_body);
    }
    EXPECT_EQ(saved, c.want_saved);
    EXPECT_EQ(f.done.load(), c.want_status == 200);
  }
}

TEST(SetupStatusTest, InitializedOnceDoneOrAFolderIsRegistered) {
  SetupFixture f;
  const auto initialized = [&] {
    Recorder w;
    f.api.Status(w, *MakeRequest({.target = "/api/setup/status"}));
    EXPECT_EQ(w.status(), 200);
    // Cuts the reply just before the tools, whose state differs between machines.
    return w.body.substr(0, w.body.find(",\"tools\""));
  };
  EXPECT_EQ(initialized(), R"({"initialized":false,"folders":0)");
  // Status counts folders and opens none, so an opener that yields a null database is enough.
  ASSERT_TRUE(f.folders.Attach("/nowhere", [] { return Result<std::shared_ptr<db::DB>>(nullptr); }).has_value());
  EXPECT_EQ(initialized(), R"({"initialized":true,"folders":1)");
  // The folder is removed before the flag is set, so the last check rests on the flag alone.
  ASSERT_TRUE(f.folders.Detach("/nowhere").has_value());
  f.done = true;
  EXPECT_EQ(initialized(), R"({"initialized":true,"folders":0)");
}

TEST(SetupStatusTest, SearchModeFollowsTheEngines) {
  struct Case {
    std::string embed, clip, multimodal;
    std::string want;
  };
  // The final row has all three engines on and expects "multimodal", which pins the precedence of
  // the unified model over the separate ones.
  const std::vector<Case> cases = {
      {"off", "off", "off", "off"},           {"local", "off", "off", "traditional"},
      {"http", "off", "off", "traditional"},  {"off", "local", "off", "traditional"},
      {"off", "off", "gemma", "multimodal"},  {"local", "local", "gemma", "multimodal"},
  };
  for (const Case& c : cases) {
    SetupFixture f;
    f.settings.Update([&](config::Config& cfg) {
      cfg.EmbedBackend = c.embed;
      cfg.ClipBackend = c.clip;
      cfg.MultimodalBackend = c.multimodal;
    });
    Recorder w;
    f.api.Status(w, *MakeRequest({.target = "/api/setup/status"}));
    // Matching the end of the reply works because search is its last field; the two braces close
    // the search object and the whole reply, and a newline follows.
    EXPECT_TRUE(w.body.ends_with(R"("search":{"mode":")" + c.want + "\"}}\n"))
        << c.embed << " " << c.clip << " " << c.multimodal << ": " << w.body;
  }
}

// The tool name is compared exactly: " ffmpeg" with a leading space is unknown, and the reply
// repeats it untrimmed, hence the two spaces in the expected text.
TEST(SetupInstallTest, RefusesBadBodiesAndUnknownTools) {
  struct Case {
    std::string body;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      // No body names no tool; a blank one is no value at all.
      {"", "未知的组件: \n"},
      {"  ", "请求体格式错误\n"},
      {"[", "请求体格式错误\n"},
      {R"({"name":"git"})", "未知的组件: git\n"},
      {R"({"name":" ffmpeg"})", "未知的组件:  ffmpeg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    SetupFixture f;
    Recorder w;
    f.api.InstallTool(w, *MakeRequest({.method = "POST", .target = "/api/setup/install-tool", .body = c.body}));
    // Bad bodies and unknown names share status 400, so the text below is what tells them apart.
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body, c.want_body);
  }
}

}  // namespace
}  // namespace tavik::server
