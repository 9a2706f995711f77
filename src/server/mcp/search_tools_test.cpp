// The search and analysis tools through the MCP server they are registered
// on: the tool list, argument and output schema checks, and their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/mcp/server.h"
#include "server/frequent_test_support.h"
#include "server/mcp_endpoint.h"
#include "server/server.h"
#include "server/test_support.h"
#include "server/mcp/tools.h"

namespace tavik::server {
namespace {

using testing::AddVideo;
using testing::Must;
using testing::Now;
using testing::VideoFolder;
using testing::VideoID;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the service's own handlers behind a separate MCP server, over one folder with two videos.
// Call sends a tools/call through mcp_, and Reply picks the error flag and the text out of the
// JSON that comes back. Handlers registered on mcp_ belong to srv_, so srv_ is declared first and
// destroyed after it.
class SearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two shots share a.jpg but differ in start time and text. The tests below rely on them
    // matching with a score of 1.000 and forming a single cluster.
    AddVideo(folder_.Path(), 1, Now(), {{"t1", 0, "挥手致意", "a.jpg"}});
    AddVideo(folder_.Path(), 2, Now(), {{"u1", 3.5, "", "a.jpg"}}, true, "A");
    // The videos are written before the folder is attached. A fatal failure here makes gtest skip
    // the test body, though TearDown still closes the server.
    ASSERT_FALSE(srv_->GetFolders().Attach(folder_.Path()).error);
    RegisterTools(srv_->BuiltinTools(), *mcp_, tools_);
  }
  void TearDown() override { srv_->Close(); }

  struct Reply {
    std::string raw;  // the tools/call result as JSON text
    json::Value value;
    // A missing isError, or one that is not a boolean, counts as success.
    bool error() const {
      const json::Value* e = value.Find("isError");
      return e != nullptr && e->if_bool() != nullptr && *e->if_bool();
    }
    // Reads the first content item only, and gives "" when there is no content or the item has no
    // text.
    std::string Text() const {
      const json::Value* c = value.Find("content");
      if (c == nullptr || c->if_array() == nullptr || c->if_array()->empty()) return "";
      const json::Value* t = c->if_array()->front().Find("text");
      return t == nullptr ? "" : std::string(t->AsString());
    }
  };
  // Both parts are pasted into the JSON unescaped: `arguments` must already be a JSON object, and
  // a path or id placed in it must need no escaping.
  Reply Call(std::string_view name, std::string arguments) {
    const std::string params = Sprintf(R"({"name":"%s","arguments":%s})", name, arguments);
    auto raw = mcp_->Call(Context(), "tools/call", Must(json::Parse(params)), "");
    // A tool's refusal arrives as an ordinary reply with isError set; only a call that itself
    // failed lands here. ADD_FAILURE is used because the ASSERT macros cannot return from a
    // function with a result.
    if (!raw) {
      ADD_FAILURE() << raw.error().message;
      return {};
    }
    return {*raw, Must(json::Parse(*raw))};
  }

  VideoFolder folder_;
  std::unique_ptr<Server> srv_ = Server::New(config::Config{}, nullptr);
  std::unique_ptr<mcp::Server> mcp_ = NewMCPServer();
  std::vector<mcp::Tool> tools_;
};

TEST_F(SearchToolsTest, ListedInOrderWithoutTitlesOrHints) {
  std::vector<std::string> names;
  for (const mcp::Tool& t : tools_) names.push_back(t.name);
  // This check must accompany the order checks: `at` gives names.size() for a missing name, so
  // without it a missing get_frequent_clips would still pass as coming last.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"search", "search_by_image", "find_similar", "get_frequent_clips"}));
  const auto at = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("search"), at("search_by_image"));
  EXPECT_LT(at("search_by_image"), at("find_similar"));
  EXPECT_LT(at("find_similar"), at("get_frequent_clips"));
  auto listed_reply = mcp_->Call(Context(), "tools/list", json::Value(json::Object{}), "");
  ASSERT_TRUE(listed_reply.has_value());
  const std::string listed = *listed_reply;
  const json::Value list = Must(json::Parse(listed));
  for (const json::Value& tool : *list.Find("tools")->if_array()) {
    std::vector<std::string> keys;
    for (const auto& m : *tool.if_object()) keys.push_back(m.key);
    // The match is exact, so a title or an annotations key on any tool fails the test, as does a
    // missing outputSchema.
    EXPECT_THAT(keys, ::testing::UnorderedElementsAre("name", "description", "inputSchema", "outputSchema"));
  }
  EXPECT_THAT(listed, HasSubstr("相似度下限（0~1，默认使用系统相似度阈值 0.8 即 80%）"));
}

TEST_F(SearchToolsTest, FindSimilarAnswersItsSummary) {
  const Reply r = Call("find_similar", Sprintf(R"({"folder":"%s","video_id":"%s"})", folder_.Path(), VideoID(1)));
  EXPECT_FALSE(r.error()) << r.raw;
  // Video 1 is the query and does not appear among its own matches. The shot of video 2 has no
  // text, hence the clip line that ends in " - ".
  EXPECT_EQ(r.Text(),
            "视频 1.mp4 的相似检索结果（特征摘要：1.mp4（共 1 个镜头））：\n"
            "\n【相似视频（1 部）】\n"
            "1. A (2.mp4) - 相似度: 1.000 - 片段相似度 100%（复用 1 个镜头，4秒）: 2.mp4\n"
            "\n【相似片段（1 个）】\n"
            "1. [2.mp4] 3.5-4.5秒 (shot) - 得分: 1.000 - \n");
  // The summary shows the title only as "A (2.mp4)", so this match has to come from the structured
  // content.
  EXPECT_THAT(r.raw, HasSubstr(R"("title":"A")"));
  // Video 2 scores 1.000 and lies in the listed folder, so neither the 0.5 floor nor `folders`
  // rules it out. The target "x" leaves both sections empty, and the answer is the closing line,
  // not an error.
  const Reply none =
      Call("find_similar", Sprintf(R"({"folder":"%s","video_id":"%s","min_score":0.5,"folders":["%s"],"target":"x"})",
                                   folder_.Path(), VideoID(1), folder_.Path()));
  EXPECT_EQ(none.Text(), "视频 1.mp4 的相似检索结果（特征摘要：1.mp4（共 1 个镜头））：\n\n库中暂无达到相关度阈值的相似视频或片段。\n");
  const Reply bad = Call("find_similar", Sprintf(R"({"folder":"%s","video_id":"abc"})", folder_.Path()));
  EXPECT_TRUE(bad.error());
}

// The floor is read as the HTTP route reads it: 0 or below means the
// system's threshold, and a floor above 1 is no error, it simply finds nothing.
TEST_F(SearchToolsTest, FindSimilarReadsTheFloorAsTheRouteDoes) {
  // The score is passed as text so that each number reaches the parser exactly as spelled, -1e300
  // included.
  const auto with = [&](std::string_view score) {
    return Call("find_similar", Sprintf(R"({"folder":"%s","video_id":"%s","min_score":%s})", folder_.Path(),
                                        VideoID(1), score));
  };
  const std::string header = "视频 1.mp4 的相似检索结果（特征摘要：1.mp4（共 1 个镜头））：\n";
  const Reply byDefault = Call("find_similar", Sprintf(R"({"folder":"%s","video_id":"%s"})", folder_.Path(), VideoID(1)));
  ASSERT_FALSE(byDefault.error()) << byDefault.raw;
  // Establishes that the baseline finds something; otherwise the comparisons below could pass with
  // two empty answers.
  ASSERT_THAT(byDefault.Text(), HasSubstr("【相似视频（1 部）】"));
  const struct {
    const char* score;
    // The match scores 1.000, so a floor of exactly 1 still lets it through, while 1.5 shuts it
    // out.
    bool finds;
  } cases[] = {
      {"0", true}, {"-0.5", true}, {"-1e300", true}, {"0.8", true}, {"1", true},
      {"1.5", false}, {"1e300", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.score);
    const Reply r = with(c.score);
    ASSERT_FALSE(r.error()) << r.raw;
    if (c.finds) {
      EXPECT_EQ(r.Text(), byDefault.Text());
    } else {
      EXPECT_EQ(r.Text(), header + "\n库中暂无达到相关度阈值的相似视频或片段。\n");
    }
  }
}

TEST_F(SearchToolsTest, FrequentClipsAnswersTheMarkdown) {
  const Reply r = Call("get_frequent_clips", "{}");
  EXPECT_FALSE(r.error()) << r.raw;
  // With no arguments the whole library is analysed: the two matching shots make one clip that
  // covers 2 videos.
  EXPECT_THAT(r.Text(), StartsWith("# Tavik 高频片段榜\n\n共聚类得到 1 个高频片段，统计覆盖 2 部素材视频。"));
  EXPECT_THAT(r.raw, HasSubstr(R"("id":"clip-001")"));
  EXPECT_THAT(r.raw, HasSubstr(R"("material_count":2)"));
  // Leaving `folders` out is accepted, as above, but an empty list is not. The prefix shows that
  // argument validation refused it, not the handler.
  const Reply refused = Call("get_frequent_clips", R"({"folders":[]})");
  EXPECT_TRUE(refused.error());
  EXPECT_THAT(refused.Text(), StartsWith("validating \"arguments\": "));
}

TEST_F(SearchToolsTest, SearchChecksQueryBeforeFolders) {
  // The folder is valid, so only the blank query can be at fault, and the handler's own message
  // comes back.
  const Reply blank = Call("search", Sprintf(R"({"query":"  ","folders":["%s"]})", folder_.Path()));
  EXPECT_TRUE(blank.error());
  EXPECT_EQ(blank.Text(), "query 不能为空");
  mcp::CallToolResult unused;
  SearchArgs no_folder_args;
  no_folder_args.Query = "x";
  // Calls the handler directly because argument validation on the MCP server stands in front of
  // it; this is how its own folder check gets exercised.
  auto no_folders = srv_->BuiltinTools().ToolSearch(Context(), {}, no_folder_args, unused);
  ASSERT_FALSE(no_folders);
  EXPECT_EQ(no_folders.error().message(), "folders 必填且至少包含一个来源目录");
  // Default arguments have neither folders nor an image, and the folder message is the one
  // expected.
  auto image = srv_->BuiltinTools().ToolSearchByImage(Context(), {}, SearchByImageArgs{}, unused);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "folders 必填且至少包含一个来源目录");
  // The same empty list sent through the server must be refused too; only the error flag is
  // compared, not the wording.
  EXPECT_TRUE(Call("search_by_image", R"({"folders":[]})").error());
}

}  // namespace
}  // namespace tavik::server
