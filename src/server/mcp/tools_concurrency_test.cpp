// The MCP tools called from many threads while one of their folders is
// detached and attached again: every call answers what it answers alone,
// or fails with the service's own text for a folder that is not there.
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "db/db.h"
#include "platform/json/parse.h"
#include "server/frequent_test_support.h"
#include "server/server.h"
#include "vstore/store.h"

namespace tavik::server {
namespace {

using testing::AddVideo;
using testing::Must;
using testing::Now;
using testing::VideoFolder;
using testing::VideoID;

struct ToolReply {
  bool is_error = false;
  std::string text;  // the first content item's text
  std::string raw;   // the whole tools/call result
};

ToolReply CallMCPTool(const Server& s, std::string_view tool, std::string_view arguments) {
  const std::string params = Sprintf(R"({"name":"%s","arguments":%s})", tool, arguments);
  auto raw = s.MCPServer().Call(Context(), "tools/call", Must(json::Parse(params)), "");
  if (!raw) return {true, "protocol error: " + raw.error().message, ""};
  const json::Value v = Must(json::Parse(*raw));
  ToolReply r{false, "", *raw};
  if (const json::Value* e = v.Find("isError"); e && e->if_bool()) r.is_error = *e->if_bool();
  const json::Value* c = v.Find("content");
  if (c && c->if_array() && !c->if_array()->empty()) {
    if (const json::Value* t = c->if_array()->front().Find("text"); t && t->is_string()) r.text = *t->if_string();
  }
  return r;
}

// A folder whose videos have a finished source file of one scene and a
// transcript line, so that every read-only tool has something to answer.
void FillToolFolder(const std::string& folder, uint64_t first) {
  for (uint64_t n = first; n < first + 3; ++n) {
    AddVideo(folder, n, Now(), {{"t1", 0, "挥手致意", "a.jpg"}, {"t2", 3.5, "", "b.jpg"}}, true, "T");
  }
  auto catalogue = Must(db::DB::Open(db::IndexDBPath(folder)));
  for (uint64_t n = first; n < first + 3; ++n) {
    std::vector<db::Segment> line = {{0, "", 0, 2, Sprintf("预算会议 %d", n)}};
    Must(catalogue->ReplaceSegments(VideoID(n), line));
  }
  Must(catalogue->Close());
}

// The failure of a call that met the folder detached: not registered when
// it resolved, or its handle or store closed under it by the detach.
bool FolderGoneText(const std::string& text, const std::string& folder) {
  const std::string unregistered = Sprintf("folder 未注册: %s（先用 index_folder 注册）", folder);
  return text == unregistered || text.ends_with(db::ErrClosed.message()) ||
         text.ends_with(vstore::ErrClosed.message());
}

struct ConcurrentToolRow {
  std::string name;       // for the report
  std::string tool;
  std::string arguments;  // JSON
  bool touches_moving;    // names the folder that is detached
};

TEST(MCPToolsConcurrencyTest, CallsAnswerWholeOrFailAsGoneWhileAFolderComesAndGoes) {
  VideoFolder moving;
  VideoFolder staying;
  FillToolFolder(moving.Path(), 1);
  FillToolFolder(staying.Path(), 11);
  config::Config cfg;
  cfg.EmbedBackend = "off";
  cfg.ClipBackend = "off";
  cfg.MultimodalBackend = "off";
  auto s = Server::New(cfg, nullptr);
  ASSERT_FALSE(s->GetFolders().Attach(moving.Path()).error);
  ASSERT_FALSE(s->GetFolders().Attach(staying.Path()).error);
  const std::string m = moving.Path();
  const std::string st = staying.Path();

  const std::vector<ConcurrentToolRow> rows = {
      {"list both", "list_videos", Sprintf(R"({"folders":["%s","%s"]})", m, st), true},
      {"list staying", "list_videos", Sprintf(R"({"folders":["%s"],"fields":["video_id","source"]})", st), false},
      {"get video", "get_video", Sprintf(R"({"folder":"%s","video_id":"%s"})", m, VideoID(2)), true},
      {"get source", "get_video_source", Sprintf(R"({"folder":"%s","video_id":"%s"})", m, VideoID(3)), true},
      {"keyword search", "search",
       Sprintf(R"({"query":"预算会议","mode":"keyword","folders":["%s","%s"]})", m, st), true},
      {"similar", "find_similar", Sprintf(R"({"folder":"%s","video_id":"%s","folders":["%s","%s"]})", m,
                                          VideoID(1), m, st), true},
      {"frequent clips", "get_frequent_clips", Sprintf(R"({"folders":["%s","%s"]})", m, st), true},
  };
  // Alone, every row succeeds; its answer is what a success must repeat.
  std::vector<std::string> want;
  for (const ConcurrentToolRow& row : rows) {
    const ToolReply r = CallMCPTool(*s, row.tool, row.arguments);
    ASSERT_FALSE(r.is_error) << row.name << ": " << r.text;
    want.push_back(r.raw);
  }

  constexpr int kCallers = 4;
  constexpr int kCycles = 6;
  std::atomic<int64_t> calls{0};
  std::atomic<bool> stop{false};
  // Per caller: successes, failures as gone, and the first other outcome.
  struct Tally {
    int64_t ok = 0;
    int64_t gone = 0;
    std::string wrong;
  };
  std::vector<Tally> tallies(kCallers);
  // Returns once n more calls have ended. A caller has at most one call
  // running that began before the wait; so of kCallers * (rows + 2) calls,
  // some caller made rows + 1 in a row that began after it, one of them on
  // the moving folder.
  const int64_t window = kCallers * (static_cast<int64_t>(rows.size()) + 2);
  auto wait_calls = [&](int64_t n) {
    const int64_t until = calls.load() + n;
    while (calls.load() < until) std::this_thread::yield();
  };
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        Tally& t = tallies[c];
        for (size_t i = c; !stop.load(); ++i) {
          const size_t k = i % rows.size();
          const ToolReply r = CallMCPTool(*s, rows[k].tool, rows[k].arguments);
          if (!r.is_error && r.raw == want[k]) {
            ++t.ok;
          } else if (r.is_error && rows[k].touches_moving && FolderGoneText(r.text, m)) {
            ++t.gone;
          } else if (t.wrong.empty()) {
            t.wrong = rows[k].name + (r.is_error ? " failed: " + r.text : " answered: " + r.raw);
          }
          calls.fetch_add(1);
        }
      });
    }
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      wait_calls(window);
      const Detached detached = s->GetFolders().Detach(m, false);
      EXPECT_TRUE(detached.found);
      EXPECT_FALSE(detached.error) << detached.error->message();
      wait_calls(window);
      const Attached attached = s->GetFolders().Attach(m);
      EXPECT_FALSE(attached.error) << attached.error->message();
    }
    wait_calls(window);
    stop.store(true);
  }
  int64_t ok = 0, gone = 0;
  for (const Tally& t : tallies) {
    EXPECT_EQ(t.wrong, "");
    ok += t.ok;
    gone += t.gone;
  }
  EXPECT_GT(ok, 0);
  EXPECT_GT(gone, 0) << "calls made while the folder was detached find it unregistered";
  // Attached again, the folder answers as before.
  for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(CallMCPTool(*s, rows[k].tool, rows[k].arguments).raw, want[k]);
  s->Close();
}

}  // namespace
}  // namespace tavik::server
