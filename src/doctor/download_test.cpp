/*
 * Tests the installers' download path against a loopback mirror: progress lines, state labels, the
 * body stream of httpGet, the file replacement of downloadFile and the unpacking of archives. Most
 * cases give Mirror a lambda that maps a request path to a Reply, take a Fetcher from it and call
 * the function under test with mirror.Url(). The archive cases have Python build their input in a
 * temporary directory first. Cases that stop a transfer part way hold the reply in the server,
 * call WaitHeld before they act, and call Release once the check is done.
 */
#include "doctor/internal/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/context.h"
#include "doctor/test_support.h"
#include "tests/support/time_limits.h"

namespace tavik::doctor::internal {
namespace {

using testing_support::LogLines;
using testing_support::Mirror;
using testing_support::Reply;
using testing_support::RunPython;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::Tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The initializer registers the environment before main starts the tests. googletest takes
// ownership of it, so nothing here may delete it.
const auto* const kNoOutsideNetwork =
    ::testing::AddGlobalTestEnvironment(new testing_support::NoOutsideNetwork);

constexpr int64_t kMiB = 1 << 20;

// A line is due when the running sum reaches or passes the next multiple of 32 MiB, and it shows
// the sum, not the step. With 100 MiB declared, the sums 10, 40, 70 and 100 pass 32, 64 and 96,
// which gives three lines. A read of 70 passes two steps at once but logs once, and the next MiB
// logs nothing because the next step is 96. Totals of 0 and -1 both leave out the "/ total" part.
TEST(ProgressReaderTest, OneLinePer32MiBCrossed) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<int64_t> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"unknown length", 0, {31 * kMiB, kMiB, 32 * kMiB, 32 * kMiB, 5 * kMiB},
       {"  … 已下载 32MB", "  … 已下载 64MB", "  … 已下载 96MB"}},
      {"declared 100 MiB", 100 * kMiB, {10 * kMiB, 30 * kMiB, 30 * kMiB, 30 * kMiB},
       {"  … 已下载 40MB / 100MB", "  … 已下载 70MB / 100MB", "  … 已下载 100MB / 100MB"}},
      {"a read across two steps logs once", -1, {70 * kMiB, kMiB}, {"  … 已下载 70MB"}},
      {"below the first step", 0, {32 * kMiB - 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    progressReader p(c.total, log.logf());
    for (int64_t n : c.reads) p.Add(n);
    EXPECT_EQ(log.lines(), c.want);
  }
  // Without a sink the bytes are still counted.
  progressReader silent(0, nullptr);
  silent.Add(100 * kMiB);
  EXPECT_EQ(silent.n(), 100 * kMiB);
}

// Both spellings of the cancelled state share one label. States without a label, the empty one
// included, come back as they are.
TEST(InstallStateCNTest, LabelsAndUnknownStates) {
  std::pair<std::string_view, std::string_view> cases[] = {
      {"error", "失败"},       {"ready", "已完成"},       {"waiting", "排队中"},  {"canceled", "已取消"},
      {"cancelled", "已取消"}, {"extracting", "解压中"},  {"validating", "校验中"}, {"downloading", "下载中"},
      {"runtime", "runtime"},  {"preparing", "preparing"}, {"vad", "vad"},         {"failed", "failed"},
      {"", ""},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(installStateCN(state), want) << state;
}

// Reads to the end, which a read of 0 bytes marks. A read error is recorded with ADD_FAILURE,
// since the ASSERT macros cannot be used in a function that returns a value; the part read so far
// is returned.
std::string ReadAll(Body& body) {
  std::string out;
  char buf[1000];
  while (true) {
    auto n = body.Read(buf);
    if (!n) {
      ADD_FAILURE() << n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(HttpGetTest, StreamsTheBodyAndReportsRefusals) {
  // The length is no multiple of ReadAll's 1000-byte buffer, so at least one read has to return
  // less than a full buffer.
  const std::string big(3 * 1000 * 1000 + 17, 'b');
  Mirror mirror([&](const std::string& p) {
    if (p == "/ok") return Reply().Body("hello");
    if (p == "/big") return Reply().Body(big);
    if (p == "/moved") return Reply().Status(302).Header("Location", "/ok");
    if (p == "/to-http") return Reply().Status(302).Header("Location", "http://127.0.0.1:1/x");
    return Reply().Status(404).Body("no");
  });
  const Fetcher f = mirror.MakeFetcher();
  // Both paths must end at the same reply: total() is 5, the length of "hello", also when a 302
  // came first.
  for (const char* p : {"/ok", "/moved"}) {
    auto body = httpGet(f, mirror.Url(p), Discard(), {});
    ASSERT_TRUE(body.has_value()) << body.error().message();
    EXPECT_EQ(ReadAll(**body), "hello");
    EXPECT_EQ((*body)->total(), 5);
  }
  auto body = httpGet(f, mirror.Url("/big"), Discard(), {});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(ReadAll(**body), big);

  auto missing = httpGet(f, mirror.Url("/missing"), Discard(), {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "下载 " + mirror.Url("/missing") + ": HTTP 404");

  // The message names the address that was asked for, not the redirect's target, and the cause
  // stays wrapped so that Is still finds it.
  auto downgrade = httpGet(f, mirror.Url("/to-http"), Discard(), {});
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_TRUE(downgrade.error().message().starts_with("下载 " + mirror.Url("/to-http") + ": "))
      << downgrade.error().message();
  EXPECT_TRUE(Is(downgrade.error(), http::ErrRedirectRefused));

  // An http address given directly fails with a different error than a redirect to one.
  auto plain = httpGet(f, "http://127.0.0.1:1/x", Discard(), {});
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(Is(plain.error(), http::ErrBadDownloadURL)) << plain.error().message();

  auto offline = httpGet(testing_support::OfflineFetcher(), "https://127.0.0.1:1/x", Discard(), {});
  ASSERT_FALSE(offline.has_value());
  EXPECT_TRUE(offline.error().message().starts_with("下载 https://127.0.0.1:1/x: Get ")) << offline.error().message();
}

// The first download also shows that the parent directory is made: nothing here creates "models"
// beforehand.
TEST(DownloadFileTest, ReplacesTheTargetOnlyWhenComplete) {
  TempDir d;
  Mirror mirror([&](const std::string& p) {
    if (p == "/asr-models/silero_vad.onnx") return Reply().Body("new model");
    // Declares 10 bytes and sends 3, so the transfer breaks off after a good status. That must
    // count as a failure, just like the 404.
    if (p == "/short") return Reply().Body("abc").Length(10);
    return Reply().Status(404);
  });
  const Fetcher f = mirror.MakeFetcher();
  const std::string dest = d.Join("models/silero_vad.onnx");
  auto r = downloadFile(f, mirror.Url("/asr-models/silero_vad.onnx"), dest, nullptr, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*ReadFile(dest), "new model");

  ASSERT_TRUE(WriteFile(dest, "old model").has_value());
  for (const char* p : {"/missing", "/short"}) {
    SCOPED_TRACE(p);
    auto bad = downloadFile(f, mirror.Url(p), dest, nullptr, {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(*ReadFile(dest), "old model");
    // Listing the whole directory also catches a partial file left beside the target.
    EXPECT_THAT(Tree(d.Join("models")), ElementsAre("silero_vad.onnx"));
  }
  auto missing = downloadFile(f, mirror.Url("/missing"), dest, nullptr, {});
  EXPECT_EQ(missing.error().message(), "下载 " + mirror.Url("/missing") + ": HTTP 404");
}

TEST(DownloadExtractTest, ArchivesByTheirEnding) {
  TempDir d, tmp;
  // Gives the test a temporary directory of its own, so the search for leftover spool files at the
  // end sees only files made during this test.
  ScopedEnv env{{"TMPDIR", tmp.path()}};
  // Random bytes do not compress, so each archive stays near 300000 bytes and cannot arrive in one
  // small read.
  RunPython(d.path(), R"(
for name, mode in [('rel.tar.bz2', 'w:bz2'), ('rel.tgz', 'w:gz'), ('rel.tar.gz', 'w:gz')]:
    with tarfile.open(name, mode) as t:
        add(t, 'rel/bin/tool', os.urandom(300000))
        add(t, 'rel/doc/x', b'doc')
with zipfile.ZipFile('rel.zip', 'w') as z:
    zadd(z, 'rel/bin/tool', os.urandom(300000))
    zadd(z, 'rel/doc/x', b'doc')
)");
  Mirror mirror([&](const std::string& p) {
    auto data = ReadFile(d.Join(p.substr(1)));
    return data ? Reply().Body(*data) : Reply().Status(404);
  });
  const Fetcher f = mirror.MakeFetcher();
  for (const char* name : {"rel.tar.bz2", "rel.tgz", "rel.tar.gz", "rel.zip"}) {
    SCOPED_TRACE(name);
    const std::string out = d.Join(std::string("out-") + name);
    ASSERT_TRUE(MakeDirs(out).has_value());
    LogLines log;
    // The filter sees names without the top directory: "rel/bin/tool" arrives as "bin/tool" and
    // passes, while "doc/x" is rejected and gets no log line.
    auto r = downloadExtract(f, mirror.Url(std::string("/") + name), out,
                             [](std::string_view rel) { return rel.starts_with("bin/"); }, log.logf(), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(Tree(out), ElementsAre("bin/", "bin/tool"));
    EXPECT_EQ(ReadFile(path::Join(out, "bin/tool"))->size(), 300000u);
    EXPECT_THAT(log.lines(), ElementsAre("  ✓ bin/tool"));
  }
  // The spooled zip is gone, also after a failed unpack.
  ASSERT_TRUE(WriteFile(d.Join("broken.zip"), "not a zip").has_value());
  // The target "out-rel.zip" is the directory the loop made for rel.zip, not an archive.
  auto broken = downloadExtract(f, mirror.Url("/broken.zip"), d.Join("out-rel.zip"), nullptr, Discard(), {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("打开 zip: ")) << broken.error().message();
  for (const std::string& left : Tree(tmp.path())) EXPECT_FALSE(left.starts_with("tavik-zip-")) << left;
}

// The target directory need not exist: it is made, with its parents, by
// the first member written, whichever kind of archive brings it.
TEST(ExtractArchiveFileTest, IntoADirectoryThatDoesNotExistYet) {
  TempDir d;
  // The tars hold an entry for "lib/" while the zip has none, and no archive has one for "bin/".
  // The resulting tree must be the same, so missing parents have to come from the files' own
  // paths.
  RunPython(d.path(), R"(
for name, mode in [('rel.tar.bz2', 'w:bz2'), ('rel.tgz', 'w:gz')]:
    with tarfile.open(name, mode) as t:
        add(t, 'rel/bin/tool', b'tool', mode=0o755)
        add(t, 'rel/lib/', typ=tarfile.DIRTYPE)
        add(t, 'rel/lib/libx.so', b'lib')
with zipfile.ZipFile('rel.zip', 'w') as z:
    zadd(z, 'rel/bin/tool', b'tool')
    zadd(z, 'rel/lib/libx.so', b'lib')
)");
  for (const char* name : {"rel.tar.bz2", "rel.tgz", "rel.zip"}) {
    SCOPED_TRACE(name);
    // Three levels are missing here: "fresh-<name>", "a" and "b".
    const std::string out = d.Join(std::string("fresh-") + name + "/a/b");
    LogLines log;
    auto r = ExtractArchiveFile(d.Join(name), out, nullptr, log.logf());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_THAT(Tree(out), ElementsAre("bin/", "bin/tool", "lib/", "lib/libx.so"));
    EXPECT_EQ(*ReadFile(path::Join(out, "bin/tool")), "tool");
  }
}

// The server stops after 1 MiB of an 8 MiB body, so the reader drains what has arrived and then
// blocks until the cancel wakes it.
TEST(DownloadStreamConcurrencyTest, CancellingStopsATransferPartWay) {
  const std::string body(8 << 20, 'x');
  Mirror mirror([&](const std::string&) { return Reply().Body(body).HoldAfter(1 << 20); });
  const Fetcher f = mirror.MakeFetcher();
  CancelSource cancel;
  auto got = httpGet(f, mirror.Url("/rel.tgz"), Discard(), cancel.context());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  mirror.server().WaitHeld();
  // The pause gives the reader time to reach the blocking read. The jthread is declared after
  // `cancel`, so it is joined before `cancel` is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel.Cancel();
  });
  char buf[64 * 1024];
  Result<size_t> n = 0;
  int64_t read = 0;
  while ((n = (*got)->Read(buf)) && *n > 0) read += static_cast<int64_t>(*n);
  // A clean end would leave 0 in `n`; the loop has to end with an error instead, or a cut transfer
  // would pass for a complete one.
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrCanceled)) << n.error().message();
  EXPECT_LT(read, static_cast<int64_t>(body.size()));
  mirror.server().Release();
}

// The hold is lifted only after the reset, so a reset that waited for the rest of the body could
// not finish in time.
TEST(DownloadStreamConcurrencyTest, DroppingTheBodyEndsATransferThatWaits) {
  const std::string body(8 << 20, 'x');
  Mirror mirror([&](const std::string&) { return Reply().Body(body).HoldAfter(1000); });
  const Fetcher f = mirror.MakeFetcher();
  auto got = httpGet(f, mirror.Url("/x"), Discard(), {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  char buf[100];
  ASSERT_TRUE((*got)->Read(buf).has_value());
  mirror.server().WaitHeld();
  auto start = std::chrono::steady_clock::now();
  got->reset();  // returns without the rest of the body
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Limit(std::chrono::seconds(5)));
  mirror.server().Release();
}

TEST(DownloadStreamConcurrencyTest, ASlowReaderGetsEveryByte) {
  std::string body;
  // The repeating alphabet makes lost, repeated or reordered pieces show up in the final
  // comparison, which a body of one letter would hide when the length is right.
  for (int i = 0; i < 3'000'000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  Mirror mirror([&](const std::string&) { return Reply().Body(body); });
  const Fetcher f = mirror.MakeFetcher();
  auto got = httpGet(f, mirror.Url("/x"), Discard(), {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::string out;
  // 7919 is prime, so the reads keep shifting against both the 26-letter pattern and buffers of
  // round sizes.
  std::vector<char> buf(7919);
  for (int reads = 0;; ++reads) {
    // Even if each read fills the buffer, 3,000,000 bytes take 379 reads, so the reader pauses at
    // least 8 times while the sender goes on.
    if (reads % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto n = (*got)->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  EXPECT_EQ(out, body);
}

}  // namespace
}  // namespace tavik::doctor::internal
