// The whole tools/call reply of list_videos over a few hundred videos in two
// folders, byte for byte. The expected text is assembled here from the
// table's own JSON forms of each piece of a name and each number, not by the
// JSON writer, so any change in how the reply is written shows.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "db/db.h"
#include "platform/json/value.h"
#include "server/search_test_support.h"
#include "server/server.h"

namespace tavik::server {
namespace {

using testing::Must;
using testing::SearchFolder;

// A piece of a file name and its form inside a JSON string.
struct Piece {
  std::string_view raw, json;
};
constexpr Piece kPieces[] = {
    {"plain", "plain"},
    {"你好世界", "你好世界"},
    {"é😀", "é😀"},
    {"\"q\"", R"(\"q\")"},
    {"a\\b", R"(a\\b)"},
    {"\t\n\r\b\f", R"(\t\n\r\b\f)"},
    {"\x01\x1f", R"(\u0001\u001f)"},
    {"\x7f", "\x7f"},
    {"<&>", "<&>"},
    {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},  // line and paragraph separators
    {"\xff", R"(\ufffd)"},                           // never valid
    {"\xe4\xbd!", R"(\ufffd\ufffd!)"},                // a character cut short
    {" ", " "},
    {"a-stretch-of-plain-ascii-longer-than-a-word", "a-stretch-of-plain-ascii-longer-than-a-word"},
};
constexpr size_t kNumPieces = std::size(kPieces);

struct Duration {
  double value;
  std::string_view json;
};
constexpr Duration kDurations[] = {{0, "0"},           {0.1, "0.1"},     {30.25, "30.25"},
                                   {1e-7, "1e-07"},    {123456.789, "123456.789"},
                                   {1e21, "1e+21"},    {1e20, "100000000000000000000"},
                                   {5400, "5400"},     {0.5, "0.5"}};
constexpr int64_t kSizes[] = {0, 7, 1234567890123, std::numeric_limits<int64_t>::max()};
constexpr std::string_view kStatuses[] = {db::kVideoPending, db::kVideoTranscribed, db::kVideoAnalyzing,
                                          db::kVideoDone, db::kVideoFailed};
// The source-file state of a video; "" for none.
constexpr std::string_view kSourceStates[] = {"", "done", "failed", "pending"};

constexpr int kVideos = 300;

// One video as the test wrote it, with the JSON forms of what it wrote.
struct Expected {
  std::string folder, folder_json, id, name_json, duration_json, status, indexed_at, source;
  int64_t size = 0, segments = 0, shots = 0;
};

// `s` as a JSON string, for the text item that holds the structured text:
// that text has no control characters, no invalid bytes and no separators
// left, so only quotes and backslashes need escaping.
std::string QuotedText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(ListVideosReplyTest, ListsHundredsOfVariedVideosInExactlyTheseBytes) {
  // Two plain folders, one whose name holds what needs escapes or repair,
  // and one without videos.
  std::string odd_name, odd_json;
  for (size_t p : {3, 4, 5, 6, 10, 11, 8, 2, 9}) {
    odd_name += kPieces[p].raw;
    odd_json += kPieces[p].json;
  }
  SearchFolder folders[4] = {SearchFolder(), SearchFolder(), SearchFolder(vstore::kEngineBlob, odd_name),
                             SearchFolder()};
  ASSERT_TRUE(folders[2].Path().ends_with("/" + odd_name)) << folders[2].Path();
  const auto json_of = [&](const SearchFolder& f) {
    if (&f != &folders[2]) return f.Path();
    return f.Path().substr(0, f.Path().size() - odd_name.size()) + odd_json;
  };
  std::vector<Expected> want;
  for (int i = 0; i < kVideos; ++i) {
    SearchFolder& f = folders[i % 3];
    Expected e;
    e.folder = f.Path();
    e.folder_json = json_of(f);
    // Scattered ids, so the listing's order is not the order of insertion.
    e.id = testing::VideoID(uint64_t(i) * 7919 % 1000 + 1);
    std::string name;
    for (const Piece& p : {kPieces[i % kNumPieces], kPieces[(i / kNumPieces + 3) % kNumPieces]}) {
      name += p.raw;
      e.name_json += p.json;
    }
    name += Sprintf("-%d.mp4", i);
    e.name_json += Sprintf("-%d.mp4", i);
    const Duration& d = kDurations[i % std::size(kDurations)];
    e.duration_json = d.json;
    e.size = kSizes[i % std::size(kSizes)];
    e.status = kStatuses[i % std::size(kStatuses)];

    db::Video v;
    v.ID = e.id;
    v.Filepath = f.Path() + "/" + name;
    v.Filename = name;
    v.Duration = d.value;
    v.SizeBytes = e.size;
    v.Status = e.status;
    Must(f.Catalogue().UpsertVideo(v));
    e.segments = i % 4;
    e.shots = i % 3;
    std::vector<db::Segment> segments;
    for (int s = 0; s < e.segments; ++s) segments.push_back({0, "", double(s), double(s + 1), "第" + std::to_string(s)});
    if (!segments.empty()) f.AddSegments(e.id, segments);
    std::vector<db::Shot> shots;
    for (int s = 0; s < e.shots; ++s) shots.push_back({0, "", double(s), double(s + 1), Sprintf("frames/g%d.jpg", s), ""});
    if (!shots.empty()) f.AddShots(e.id, shots);
    e.source = kSourceStates[i % std::size(kSourceStates)];
    if (!e.source.empty()) f.AddSource(e.id, e.source, "");
    want.push_back(std::move(e));
  }
  for (SearchFolder& f : folders) {
    std::map<std::string, std::string> at;
    for (const db::Video& v : Must(f.Catalogue().ListVideos())) at[v.ID] = v.IndexedAt;
    for (Expected& e : want) {
      if (e.folder == f.Path()) e.indexed_at = at[e.id];
    }
    f.Done();
  }
  std::sort(want.begin(), want.end(),
            [](const Expected& a, const Expected& b) { return std::tie(a.folder, a.id) < std::tie(b.folder, b.id); });

  testing::EngineCalls calls;
  std::unique_ptr<Server> srv = testing::SearchServer(config::Config{}, calls, nullptr);
  for (SearchFolder& f : folders) ASSERT_FALSE(srv->GetFolders().Attach(f.Path()).error);
  const auto reply = [&](json::Object args) {
    json::Object params{{"name", "list_videos"}, {"arguments", std::move(args)}};
    auto r = srv->MCPServer().Call(Context(), "tools/call", json::Value(std::move(params)), "");
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::string();
  };
  const auto wrap = [](const std::string& structured) {
    return R"({"content":[{"type":"text","text":)" + QuotedText(structured) + R"(}],"structuredContent":)" +
           structured + "}";
  };

  std::string full = R"({"videos":[)";
  std::string projected = R"({"videos":[)";
  for (const Expected& e : want) {
    if (&e != &want.front()) {
      full += ',';
      projected += ',';
    }
    full += Sprintf(R"({"folder":"%s","video_id":"%s","filename":"%s","filepath":"%s/%s","duration_sec":%s,)"
                    R"("status":"%s","size_bytes":%d,"segments":%d,"shots":%d,"indexed_at":"%s")",
                    e.folder_json, e.id, e.name_json, e.folder_json, e.name_json, e.duration_json, e.status, e.size,
                    e.segments, e.shots, e.indexed_at);
    if (!e.source.empty()) full += Sprintf(R"(,"source":"%s")", e.source);
    full += '}';
    projected += Sprintf(R"({"shots":%d,"filename":"%s","source":"%s"})", e.shots, e.name_json, e.source);
  }
  full += "]}";
  projected += "]}";

  const json::Array all{folders[3].Path(), folders[1].Path(), folders[2].Path(), folders[0].Path()};
  EXPECT_EQ(reply({{"folders", all}}), wrap(full));
  EXPECT_EQ(reply({{"folders", all}, {"fields", json::Array{"shots", "filename", "source", "filename"}}}),
            wrap(projected));
  EXPECT_EQ(reply({{"folders", json::Array{folders[3].Path()}}}), wrap(R"({"videos":[]})"));
  srv->Close();
}

}  // namespace
}  // namespace tavik::server
