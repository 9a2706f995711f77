// The MCP tools that search and analyse the library: search,
// search_by_image, find_similar and get_frequent_clips. Each hands its
// arguments unchanged to the core the admin API shares and adds its own
// text where the tool has one.
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "server/mcp/tools.h"

namespace tavik::server {

// Refuses bad input before the search core runs, query first, so a call that lacks both query and
// folders hears about the query. The request and result parameters stay unnamed because this tool
// adds no text of its own.
Result<SearchOut> MCPTools::ToolSearch(const Context& ctx, const mcp::CallToolRequest&, const SearchArgs& args,
                                       mcp::CallToolResult&) {
  // Trimming serves the test only: a query of two spaces is refused, while " x " goes on to
  // ExecuteSearch with its spaces.
  if (strings::TrimSpace(args.Query).empty()) return Fail("query 不能为空");
  if (args.Folders.empty()) return Fail("folders 必填且至少包含一个来源目录");
  return searches_.ExecuteSearch(ctx, args.Query, args.Mode, args.Limit, args.Folders, args.Fields);
}

Result<SearchByImageOut> MCPTools::ToolSearchByImage(const Context& ctx, const mcp::CallToolRequest&,
                                                     const SearchByImageArgs& args, mcp::CallToolResult&) {
  // Folders are the one thing checked here; image_path and image_base64 go on as received, even
  // when both are empty.
  if (args.Folders.empty()) return Fail("folders 必填且至少包含一个来源目录");
  return searches_.ExecuteSearchByImage(ctx, args.Folders, args.ImagePath, args.ImageBase64, args.Limit, args.Fields);
}

namespace internal {

// Builds the readable answer to find_similar: a header, then a numbered section for each kind of
// match that has entries, or a closing line when neither has.
std::string SimilarSummary(const FindSimilarOut& out) {
  std::string text = Sprintf("视频 %s 的相似检索结果（特征摘要：%s）：\n", out.Filename, out.QuerySummary);
  // An absent list and an empty one are treated alike. The two flags also guard the dereferences
  // below, so keep them ahead of the loops.
  const bool videos = out.SimilarVideos && !out.SimilarVideos->empty();
  const bool clips = out.SimilarClips && !out.SimilarClips->empty();
  if (videos) {
    text += Sprintf("\n【相似视频（%d 部）】\n", out.SimilarVideos->size());
    int n = 0;
    for (const SimilarVideoItem& v : *out.SimilarVideos) {
      // Title "A" with file 2.mp4 reads "A (2.mp4)"; without a title the file name stands alone.
      const std::string name = v.Title.empty() ? v.Filename : Sprintf("%s (%s)", v.Title, v.Filename);
      text += Sprintf("%d. %s - 相似度: %.3f - %s\n", ++n, name, v.Score, v.MatchReason);
    }
  }
  if (clips) {
    text += Sprintf("\n【相似片段（%d 个）】\n", out.SimilarClips->size());
    int n = 0;
    for (const SimilarClipItem& c : *out.SimilarClips) {
      // Times are rounded to one decimal, as in 3.5-4.5秒. A clip without text still ends in " - ",
      // which the test expects byte for byte.
      text += Sprintf("%d. [%s] %.1f-%.1f秒 (%s) - 得分: %.3f - %s\n", ++n, c.Filename, c.StartSec, c.EndSec, c.Type,
                      c.Score, c.Text);
    }
  }
  if (!videos && !clips) text += "\n库中暂无达到相关度阈值的相似视频或片段。\n";
  return text;
}

}  // namespace internal

Result<FindSimilarOut> MCPTools::ToolFindSimilar(const Context& ctx, const mcp::CallToolRequest&,
                                                 const FindSimilarArgs& args, mcp::CallToolResult& result) {
  auto out = searches_.ExecuteSimilar(ctx, args);
  // Returning here leaves result.content untouched, so a failed search carries no half-built
  // summary.
  if (!out) return Fail(out.error());
  // The summary goes out through result while the structured data goes out as the return value, so
  // both come from the same search.
  result.content.push_back(mcp::TextContent{internal::SimilarSummary(*out)});
  return out;
}

Result<FrequentClipsResult> MCPTools::ToolGetFrequentClips(const Context& ctx, const mcp::CallToolRequest&,
                                                           const FrequentClipsArgs& args, mcp::CallToolResult& result) {
  auto out = searches_.ExecuteFrequentClips(ctx, args);
  if (!out) return Fail(out.error());
  // Same split as in ToolFindSimilar: Markdown for reading in the content, the full result
  // returned as data.
  result.content.push_back(mcp::TextContent{internal::FrequentClipsMarkdown(*out)});
  return out;
}

}  // namespace tavik::server
