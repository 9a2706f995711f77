// Writes the search benchmark's catalogue into <folder>/.tavik/index.db:
// 2000 videos of 500 transcript segments each (1M in all), Chinese and
// English text drawn from a skewed vocabulary, through the catalogue handle
// as indexing writes it. Usage: bench_cli_catalogue <folder>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "db/db.h"

namespace {

// Fills an index database with generated videos and their segments, one video at a time: the video
// row is upserted first, then its segments are replaced as a batch under the same id. The random
// generator has a fixed seed, so runs of the same build produce the same text. A failed database
// call ends the program through Die, so exit status 0 means that the writes and the final close
// succeeded.
constexpr int kVideos = 2000;
constexpr int kSegmentsPerVideo = 500;

constexpr std::string_view kWords[] = {
    "我们", "今天", "一个", "这个", "时候", "什么", "天气", "没有", "知道", "公园", "散步", "朋友",
    "觉得", "已经", "还是", "因为", "所以", "但是", "现在", "看到", "风筝", "红色", "天空", "孩子",
    "老师", "学校", "城市", "工作", "问题", "喜欢", "电视机", "图书馆", "自行车", "火车站", "咖啡",
    "下雨", "阳光", "海边", "山上", "晚上", "the", "and", "people", "time", "garden", "kite", "red",
    "library", "station", "coffee", "rain", "weekend", "home", "dinner", "music", "movie", "story"};

[[noreturn]] void Die(std::string_view what, std::string_view why) {
  // A string_view need not end in a null byte, so each is printed with an explicit length.
  std::fprintf(stderr, "bench_cli_catalogue: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(why.size()), why.data());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Die("usage", "bench_cli_catalogue <folder>");
  const std::string folder = argv[1];
  auto cat = tavik::db::DB::Open(tavik::db::IndexDBPath(folder));
  if (!cat) Die("open", cat.error().message());
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> u(0, 1);
  constexpr size_t kN = sizeof kWords / sizeof kWords[0];
  for (int v = 0; v < kVideos; ++v) {
    tavik::db::Video video;
    // The number is padded to 64 hex digits, which gives every video a distinct id of equal
    // length.
    video.ID = tavik::Sprintf("%064x", v + 1);
    video.Filename = tavik::Sprintf("video_%04d.mp4", v);
    video.Filepath = folder + "/" + video.Filename;
    video.Duration = kSegmentsPerVideo * 3.0;
    video.Status = "done";
    if (auto r = (*cat)->UpsertVideo(video); !r) Die("video", r.error().message());
    std::vector<tavik::db::Segment> segs(kSegmentsPerVideo);
    for (int s = 0; s < kSegmentsPerVideo; ++s) {
      std::string text;
      for (int w = 0; w < 8; ++w) {
        const double x = u(rng);
        // Squaring a uniform draw favours the front of kWords. With 57 words, x = 0.5 gives index
        // 14, so about half the picks come from the first 15; x stays below 1, which keeps the
        // index in range.
        text += kWords[static_cast<size_t>(x * x * kN)];
        // A space follows the third and sixth words only, so the eight words form runs of three,
        // three and two.
        text += w % 3 == 2 ? " " : "";
      }
      // Half a second separates neighbouring segments, and the last ends at 1499.5 s, inside the
      // 1500 s duration.
      segs[s].Start = s * 3.0;
      segs[s].End = s * 3.0 + 2.5;
      segs[s].Text = std::move(text);
    }
    if (auto r = (*cat)->ReplaceSegments(video.ID, segs); !r) Die("segments", r.error().message());
  }
  if (auto r = (*cat)->Close(); !r) Die("close", r.error().message());
  return 0;
}
