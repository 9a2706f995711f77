// The second process of the kill tests: a folder run with the fake engines
// that stops at one point of the pipeline so that the test can kill it there.
//
//   indexer_test_child <folder> <point> <level> <force: 0 or 1>
//
// writes "x" to standard output when a worker reaches <point> and then holds
// that worker until the process is killed (the other worker goes on); writes
// "d" when the run ends without reaching it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "indexer/indexer.h"
#include "indexer/test_support.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: indexer_test_child <folder> <point> <level> <force>\n");
    return 2;
  }
  using namespace tavik;
  const std::string folder = argv[1];
  const std::string point = argv[2];
  tavik::config::Config cfg = indexer::testing::QuietConfig();
  cfg.IndexConcurrency = 2;
  auto ix = indexer::New(folder, cfg, {.VisualLevel = argv[3], .Force = std::string(argv[4]) == "1", .MultimodalAudio = true},
                         {.ASR = std::make_shared<indexer::testing::FakeASR>(),
                          .VLM = std::make_shared<indexer::testing::FakeDescriber>(),
                          .Multimodal = std::make_shared<indexer::testing::FakeMultimodal>()});
  if (!ix) {
    std::fprintf(stderr, "%s\n", ix.error().message().c_str());
    return 1;
  }
  std::atomic<bool> fired{false};
  (*ix)->SetPointHookForTesting([&](std::string_view p) {
    if (p != point || fired.exchange(true)) return;
    (void)!::write(STDOUT_FILENO, "x", 1);
    for (;;) ::pause();
  });
  auto run = (*ix)->Run(tavik::Context::Background());
  (void)!::write(STDOUT_FILENO, "d", 1);
  (void)(*ix)->Close();
  return run.error ? 1 : 0;
}
