// LoadFile + Validate of a 10 MB VSX file against `xmllint --noout` of the
// same file in the same run, from a warm page cache, printed as a time
// ratio (ours / theirs). The best of five runs each.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "bench/support/measure.h"
#include "bench_util.h"
#include "vsx/doc.h"

namespace {

using tavik::bench::Clock;
namespace vsx = tavik::vsx;

// 10 << 20 is 10,485,760 bytes. It only steers how many shots are generated; the report prints the
// size of the file as written.
constexpr size_t kTargetBytes = size_t{10} << 20;
constexpr char kVideoID[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// A generated-looking document: assets, an analysis and `shots` shots of
// camera, action, three lines of dialogue, sound and three anchors each.
vsx::Doc MakeDoc(int shots) {
  vsx::Doc d;
  d.Version = 1;
  d.Title = "长篇纪录片：城市与河流";
  d.FPS = 25;
  d.Width = 1920;
  d.Height = 1080;
  d.Aspect = "16:9";
  d.Source = vsx::Source{.Href = "river.mp4", .Hash = kVideoID, .Generator = "tavik describe"};
  d.Analysis = vsx::Analysis{.Framework = "叙事结构"};
  for (int i = 0; i < 5; ++i) {
    d.Analysis->Dimensions.push_back(
        {tavik::Sprintf("dim%d", i), "维度", "这一维度的结论写得比较长，用来模拟真实的分析文本。"});
  }
  // Must come before the two loops below, which reach into Assets through the arrow.
  d.Assets.emplace();
  for (int i = 0; i < 20; ++i) {
    d.Assets->Characters.push_back({.ID = tavik::Sprintf("char%d", i), .Name = "人物",
                                    .Appearance = "中年男性，灰色外套，戴眼镜"});
  }
  for (int i = 0; i < 10; ++i) {
    d.Assets->Locations.push_back({.ID = tavik::Sprintf("loc%d", i), .Name = "河岸",
                                   .Description = "清晨的河岸，薄雾"});
  }
  double t = 0;
  for (int i = 0; i < shots; ++i) {
    // Shot 0 opens the first scene, so Scenes.back() below is never called on an empty list. Shots
    // 0 to 9 land in s1, 10 to 19 in s2.
    if (i % 10 == 0) {
      d.Timeline.Scenes.push_back({.ID = tavik::Sprintf("s%d", i / 10 + 1), .Title = "场景",
                                   .Summary = "人物沿河行走，镜头缓慢跟随，环境声逐渐清晰。"});
    }
    const std::string id = tavik::Sprintf("sh%05d", i + 1);
    vsx::Shot s{.ID = id, .Start = t, .Duration = 3.48, .Transition = "cut"};
    s.Camera = vsx::Camera{"tracking", "medium", "eye-level"};
    // The moduli equal the asset counts above, so each reference names a declared asset: shot 23
    // uses char3 and loc3.
    s.Action = vsx::Action{tavik::Sprintf("char%d loc%d", i % 20, i % 10),
                           "人物从画面左侧走入，停在栏杆前望向河面，随后转身面对镜头，神情若有所思。"};
    // Speakers wrap as well: shot 19 has char19, char0 and char1. Line starts of 0, 0.8 and 1.6
    // leave out t, while the anchors below add it.
    for (int k = 0; k < 3; ++k) {
      s.Dialogues.push_back({.Speaker = tavik::Sprintf("char%d", (i + k) % 20),
                             .Start = 0.8 * k,
                             .Emotion = "平静",
                             .Text = "这条河陪伴了这座城市很多年，我们每天都从这里经过。"});
    }
    s.SFX = "流水声，远处的汽笛";
    s.Music = "低沉的大提琴";
    for (const char* role : {"first", "reference", "last"}) {
      s.Anchors.push_back({role, std::string(kVideoID) + "_anchors/" + id + "_" + role + ".jpg",
                           t + 1.0});
    }
    d.Timeline.Scenes.back().Shots.push_back(std::move(s));
    // Same step as the shot's Duration, so shots follow one another without gaps and the final t
    // is the document's length.
    t += 3.48;
  }
  d.Duration = t;
  return d;
}

}  // namespace

int main() {
  const tavik::TempDir scratch = tavik::benchsupport::ScratchDir("tavik-bench-vsx-");
  const std::string folder = scratch.path();
  // Size the document from a sample, then write it.
  vsx::Doc sample = MakeDoc(1000);
  const size_t per_thousand = sample.Write()->size();
  // Multiplies before dividing to keep precision, and the + 1 makes up for truncation. If 1000
  // shots took 1,500,000 bytes, this would ask for 6991. The sample's fixed part is scaled too, so
  // the size comes out near the target, not exactly on it.
  vsx::Doc doc = MakeDoc(static_cast<int>(1000 * kTargetBytes / per_thousand) + 1);
  auto path = doc.SaveFile(folder, kVideoID);
  if (!path) {
    std::fprintf(stderr, "SaveFile: %s\n", path.error().what());
    return 1;
  }
  const size_t bytes = tavik::ReadFile(*path)->size();

  (void)tavik::bench::SecondsOf({"xmllint", "--noout", *path});
  size_t shots = 0;
  double ours = tavik::bench::Best(5, [&] {
    auto start = Clock::now();
    auto loaded = vsx::LoadFile(folder, kVideoID);
    if (!loaded || !loaded->Validate()) {
      std::fprintf(stderr, "LoadFile: %s\n", loaded ? "invalid" : loaded.error().what());
      std::exit(1);
    }
    // Read before the shots are counted and before the loaded document is destroyed, so neither is
    // timed.
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    // Best calls this lambda five times; without the reset the count would add up over the runs.
    shots = 0;
    for (const vsx::Scene& sc : loaded->Timeline.Scenes) shots += sc.Shots.size();
    return s;
  });
  // This side also pays for starting the process and waiting for its exit.
  double theirs =
      tavik::bench::Best(5, [&] { return tavik::bench::SecondsOf({"xmllint", "--noout", *path}); });
  std::printf(
      "LoadFile + Validate of %.1f MB (%zu shots): %.1f ms, xmllint --noout: %.1f ms, "
      "time ratio %.2fx (goal <= 1.0x)\n",
      static_cast<double>(bytes) / (1 << 20), shots, ours * 1e3, theirs * 1e3, ours / theirs);
  // The goal is only printed; a ratio above it still exits with 0.
  return 0;
}
