/*
 * Checks the file and yt-dlp download paths end to end, together with the progress writer and the
 * two text helpers they rely on. The HTTP tests queue replies on a local fake server, run one
 * download into a fresh temporary directory, then inspect the returned digest and the files on
 * disk. The yt-dlp tests mostly swap the real program for a small shell script, so they can fix
 * which files it leaves behind and what it prints. A recurring check is that no part file
 * survives, whether the call succeeded or failed.
 */
#include "adsync/downloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hash.h"
#include "base/simulated_clock.h"
#include "platform/process/process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::adsync {
namespace {

using testsupport::FakePlatform;
using testsupport::PlatformReply;
using testsupport::TempDir;
using ::testing::ElementsAre;

// The digest as the sha256sum program computes it.
std::string Sha256Sum(const std::string& path) {
  // The digest comes from a separate program, so a mistake in the project's own hashing can't
  // confirm itself. sha256sum prints the digest first and the file name after it, hence the cut at
  // 64 characters.
  process::Outcome out = process::Run({.program = "sha256sum", .args = {path}}, {});
  EXPECT_TRUE(out.ok());
  return out.stdout_text.substr(0, 64);
}

struct DownloadCase {
  std::string name;
  PlatformReply reply;
  int64_t max_bytes;
  std::string error;  // empty: success
  // False for failures that are decided from the status or declared length, before any directory
  // is created.
  bool dir_made = true;
};

TEST(DownloadTest, DecidesInTheDocumentedOrderAndLeavesNoPartialFile) {
  const std::string hundred(100, 'x');
  // The limit is inclusive: 100 bytes pass and 101 fail. A chunked reply declares no length, so
  // its excess shows only while the body arrives, when the directory already exists. That is why
  // the two over-limit cases differ in both message and dir_made.
  std::vector<DownloadCase> cases = {
      {"nine of ten", {.body = "123456789", .declared_length = 10}, 1000, "下载不完整: 9/10 字节"},
      {"declared over the limit", {.body = hundred + "y"}, 100, "文件 101 字节超过单文件上限 100", false},
      {"unannounced over the limit", {.body = hundred + "y", .chunked = true}, 100, "文件超过单文件上限 100 字节"},
      {"exactly the limit", {.body = hundred}, 100, ""},
      {"exactly the limit, unannounced", {.body = hundred, .chunked = true}, 100, ""},
      {"not found", {.status = 404, .body = "gone"}, 100, "下载返回 404", false},
      {"empty", {.body = ""}, 100, ""},
  };
  for (DownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakePlatform api;
    api.Push("/f.mp4", c.reply);
    downloader d({.max_bytes = c.max_bytes});
    // Neither meta nor acct exists yet, so a successful download has to create both levels.
    const std::string dest = dir.Join("meta/acct/f.mp4");
    Result<Fetched> got = d.Download({}, api.url() + "/f.mp4", dest, nullptr);
    EXPECT_FALSE(PathExists(dest + ".part"));
    EXPECT_EQ(PathExists(dir.Join("meta/acct")), c.dir_made);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(PathExists(dest));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes, static_cast<int64_t>(c.reply.body.size()));
    EXPECT_EQ(got->sha256, Sha256Sum(dest));
    EXPECT_EQ(ReadFile(dest).value(), c.reply.body);
    struct stat st{};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The umask can be read only by setting it, so it is set to 0 and put straight back. With a
    // mask of 022 the file must have mode 0644, the same as an ordinarily created file rather than
    // a private temporary one.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

TEST(DownloadTest, FailureKeepsTheOlderFileAndRemovesAStalePart) {
  TempDir dir;
  FakePlatform api;
  // The first request gets the 500 and the second the good body, so one destination sees a failure
  // followed by a replacement.
  api.Push("/f.mp4", {.status = 500, .body = "x"});
  api.Push("/f.mp4", {.body = "new content"});
  const std::string dest = dir.Join("f.mp4");
  ASSERT_TRUE(WriteFile(dest, "old").has_value());
  ASSERT_TRUE(WriteFile(dest + ".part", "stale stale stale stale").has_value());
  downloader d;
  EXPECT_EQ(d.Download({}, api.url() + "/f.mp4", dest, nullptr).error().message(), "下载返回 500");
  EXPECT_EQ(ReadFile(dest).value(), "old");
  // Written again so that the second download meets a leftover whatever the first one did with its
  // own. At 23 bytes it is longer than the 11 bytes of new content, so writing over it without
  // truncating would leave a visible tail.
  ASSERT_TRUE(WriteFile(dest + ".part", "stale stale stale stale").has_value());
  Result<Fetched> got = d.Download({}, api.url() + "/f.mp4", dest, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(ReadFile(dest).value(), "new content");
  EXPECT_EQ(got->sha256, Sha256Hex("new content"));
  EXPECT_FALSE(PathExists(dest + ".part"));
}

TEST(DownloadTest, HeadersSlowerThanTheLimitFail) {
  TempDir dir;
  FakePlatform api;
  // The reply is held back for 60 seconds against a limit of 200 ms, so the header timeout must
  // end the call long before the body could.
  api.Push("/f.mp4", {.body = "late", .delay = std::chrono::seconds(60)});
  downloader d({.header_timeout = std::chrono::milliseconds(200)});
  Result<Fetched> got = d.Download({}, api.url() + "/f.mp4", dir.Join("f.mp4"), nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("timeout awaiting response headers"));
  EXPECT_FALSE(PathExists(dir.Join("f.mp4.part")));
}

TEST(DownloadTest, CancellationMidBodyRemovesThePart) {
  TempDir dir;
  FakePlatform api;
  // The body stalls after 4096 of its 1,048,576 bytes, which keeps the download unfinished until
  // it is cancelled.
  api.Push("/f.mp4", {.body = std::string(1 << 20, 'a'), .stall_after = 4096});
  downloader d;
  CancelSource cancel;
  const std::string dest = dir.Join("f.mp4");
  // Waits until the part file holds data, so the cancellation falls in the middle of the body and
  // not before the transfer. The thread is declared after everything it captures, and a jthread
  // joins on destruction, so those objects outlive it.
  std::jthread canceller([&] {
    struct stat st{};
    while (::stat((dest + ".part").c_str(), &st) != 0 || st.st_size == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel.Cancel();
  });
  Result<Fetched> got = d.Download(cancel.context(), api.url() + "/f.mp4", dest, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  EXPECT_FALSE(PathExists(dest + ".part"));
  EXPECT_FALSE(PathExists(dest));
}

TEST(CountWriterTest, EmitsAtMostEvery200msInEitherForm) {
  SimulatedClock clock;
  // The clock runs on from the first pass into the second. Equal timing in both passes shows that
  // a new writer measures from its own start and not from a fixed time.
  for (int64_t total : {int64_t{0}, int64_t{4096}}) {
    std::vector<std::string> lines;
    std::string sunk;
    countWriter w([&](std::string_view b) -> Result<void> { sunk.append(b); return {}; },
                  [&](std::string_view l) { lines.emplace_back(l); }, total, clock);
    ASSERT_TRUE(w.Write(std::string(1024, 'a')).has_value());  // no time has passed
    clock.Advance(std::chrono::milliseconds(200));
    ASSERT_TRUE(w.Write(std::string(1024, 'a')).has_value());  // exactly 200 ms: not more
    clock.Advance(std::chrono::milliseconds(1));
    // Now 201 ms have passed, so the first line appears and counts all three writes: 3 × 1024
    // bytes is 3.0KB.
    ASSERT_TRUE(w.Write(std::string(1024, 'a')).has_value());
    clock.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(w.Write(std::string(1024, 'a')).has_value());
    clock.Advance(std::chrono::milliseconds(150));
    // An empty write still checks the timer. It comes 100 + 150 = 250 ms after the last line, so
    // it reports the fourth kilobyte, which arrived too early to be shown.
    ASSERT_TRUE(w.Write("").has_value());
    EXPECT_EQ(sunk.size(), 4096u);
    if (total == 0) {
      EXPECT_THAT(lines, ElementsAre("  下载中 3.0KB", "  下载中 4.0KB"));
    } else {
      EXPECT_THAT(lines, ElementsAre("  下载中 3.0KB/4.0KB", "  下载中 4.0KB/4.0KB"));
    }
  }
}

TEST(HumanBytesTest, UsesItsOwnTable) {
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it prints as 1024.0KB and
  // not 1.0MB. Gigabytes take two decimals, and negative numbers stay in bytes.
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0B"},          {1023, "1023B"},         {1024, "1.0KB"},       {1536, "1.5KB"},
      {1048575, "1024.0KB"}, {1048576, "1.0MB"},   {1073741823, "1024.0MB"}, {1073741824, "1.00GB"},
      {int64_t{5} << 30, "5.00GB"}, {-5, "-5B"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(SanitizeFilenameTest, KeepsSafeCharactersAndCutsByCodePoints) {
  std::string hundred_han;
  for (int i = 0; i < 100; ++i) hundred_han += "视";
  std::string eighty_han;
  for (int i = 0; i < 80; ++i) eighty_han += "视";
  std::string combining = "e\u0301";  // e + combining acute: two code points
  std::string many_combining;
  for (int i = 0; i < 50; ++i) many_combining += combining;
  std::string forty_combining;
  for (int i = 0; i < 40; ++i) forty_combining += combining;
  // The order of steps shows in the odd results. White space is trimmed before dots, so ". x"
  // loses its dot but keeps the space behind it. The cut to 80 comes last, so 79 letters, a space
  // and "b" end in that space. Length counts code points, not bytes or visible characters: 50
  // accented letters are 100 code points and become 40. Each invalid byte turns into one U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {" ... ", "asset"},
      {"..", "asset"},
      {"", "asset"},
      {"a/b:c", "a_b_c"},
      {R"(\*?"<>|)", "_______"},
      {"in ner  space", "in ner  space"},
      {" .hidden. ", "hidden"},
      {". x", " x"},
      {"tab\there\x7f\x01", "tabhere"},
      {"\u3000标题\u3000", "标题"},
      {"bad\xff\xfe", "bad\uFFFD\uFFFD"},
      {hundred_han, eighty_han},
      {many_combining, forty_combining},
      {std::string(79, 'a') + " b", std::string(79, 'a') + " "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeFilename(in), want) << in;
}

// The fake program lives apart from the download directory, so a test can point PATH at bin_ alone
// and can check that nothing was created under dir_.
class YtdlpTest : public ::testing::Test {
 protected:
  std::string Dest() const { return dir_.Join("google/acct/clip.mp4"); }
  TempDir dir_;
  TempDir bin_;
};

TEST_F(YtdlpTest, RunsWithTheExactArgumentsAndKeepsTheFirstFile) {
  struct Case {
    std::string name;
    std::string script;
    int exit_code;
    std::string error;   // empty: success
    std::string content;
  };
  // In these scripts "$4" is the part path, the value after -o. The second case leaves two files
  // with added endings; the .mp4 one is kept and the other must be cleaned up. "${4%.part}" strips
  // the ending, which gives the final destination.
  const Case cases[] = {
      {"writes the part path", R"(printf 'video' > "$4")", 0, "", "video"},
      {"adds its own ending", R"(printf 'merged' > "$4.mp4"; printf 'other' > "$4.zzz")", 0, "", "merged"},
      {"writes nothing", "true", 0, "yt-dlp 未产出文件", ""},
      {"writes the destination itself", R"(printf 'direct' > "${4%.part}")", 0, "", "direct"},
      {"fails", R"(printf 'half' > "$4"; echo 'ERROR: Unsupported URL')", 1, "yt-dlp 失败: exit status 1", ""},
  };
  // The cases share one destination, so each success deletes its file at the end. Otherwise
  // "writes nothing" would find the file of the case before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeProgram fake(bin_, "yt-dlp", {.stdout_text = "  [download] done\n", .exit_code = c.exit_code,
                                                   .script = c.script});
    std::vector<std::string> lines;
    YtdlpConfig y{fake.path()};
    Result<Fetched> got =
        y.DownloadViaYtdlp({}, "https://www.youtube.com/watch?v=x", Dest(), [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_THAT(*fake.Args(), ElementsAre("--no-playlist", "--no-part", "-o", Dest() + ".part",
                                          "--merge-output-format", "mp4", "https://www.youtube.com/watch?v=x"));
    // The output tail is logged last on failure too, which is where yt-dlp explains itself.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("  yt-dlp 输出尾部: ")) << lines.back();
    EXPECT_FALSE(PathExists(Dest() + ".part"));
    EXPECT_FALSE(PathExists(Dest() + ".part.mp4"));
    EXPECT_FALSE(PathExists(Dest() + ".part.zzz"));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(PathExists(Dest()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(ReadFile(Dest()).value(), c.content);
    EXPECT_EQ(got->sha256, Sha256Sum(Dest()));
    EXPECT_EQ(got->bytes, static_cast<int64_t>(c.content.size()));
    (void)::unlink(Dest().c_str());
  }
}

TEST_F(YtdlpTest, OutputTailIsCutTo200Bytes) {
  // Without the outer newlines the output is 303 bytes. Its last 200 are 197 times "o" plus "END",
  // and the ellipsis marks the cut.
  testsupport::FakeProgram fake(bin_, "yt-dlp", {.stdout_text = "\n" + std::string(300, 'o') + "END\n",
                                                 .script = R"(printf 'v' > "$4")"});
  std::vector<std::string> lines;
  ASSERT_TRUE(YtdlpConfig{fake.path()}
                  .DownloadViaYtdlp({}, "u", Dest(), [&](std::string_view l) { lines.emplace_back(l); })
                  .has_value());
  EXPECT_EQ(lines.back(), "  yt-dlp 输出尾部: …" + std::string(197, 'o') + "END");
}

TEST_F(YtdlpTest, MissingProgramStartsNothing) {
  const char* old = ::getenv("PATH");
  // Copied because setenv may invalidate the pointer from getenv. PATH is restored before the
  // assertions, so a failing one can't leave later tests with a broken search path.
  std::string saved = old ? old : "";
  ::setenv("PATH", bin_.path().c_str(), 1);
  Result<Fetched> got = YtdlpConfig{}.DownloadViaYtdlp({}, "u", Dest(), nullptr);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("未找到 yt-dlp（请安装或配置 [adsync].ytdlp_path）: "))
      << got.error().message();
  // The program must be looked up before any directory is made.
  EXPECT_FALSE(PathExists(dir_.Join("google")));
}

TEST_F(YtdlpTest, RealYtdlpFetchesAnMP4FromLoopback) {
  Result<std::string> program = testsupport::RequireProgram("yt-dlp");
  ASSERT_TRUE(program.has_value()) << program.error().message();
  Result<std::string> video = testsupport::TestVideo();
  ASSERT_TRUE(video.has_value()) << video.error().message();
  const std::string bytes = ReadFile(*video).value();
  FakePlatform api;
  // Queued several times because yt-dlp may request the same address more than once, to probe it
  // and then to fetch it.
  for (int i = 0; i < 4; ++i) api.Push("/clip.mp4", {.body = bytes, .content_type = "video/mp4"});
  std::vector<std::string> lines;
  Result<Fetched> got = YtdlpConfig{}.DownloadViaYtdlp({}, api.url() + "/clip.mp4", Dest(),
                                                       [&](std::string_view l) { lines.emplace_back(l); });
  // The last log line carries the tail of yt-dlp's output, which helps to explain a failure.
  ASSERT_TRUE(got.has_value()) << got.error().message() << "\n" << (lines.empty() ? "" : lines.back());
  EXPECT_EQ(got->sha256, Sha256Hex(bytes));
  EXPECT_EQ(got->bytes, static_cast<int64_t>(bytes.size()));
}

}  // namespace
}  // namespace tavik::adsync
