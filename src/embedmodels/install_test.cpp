/*
 * Exercises model installation end to end against a loopback mirror server, and directory
 * validation by itself. Python snippets are turned into archives, the server hands them out, and
 * InstallWith downloads, unpacks, validates and publishes them under a temporary root. A
 * ProgressLog collects the reports, and the tests then compare the returned result, the reported
 * states, the request counts and what is left on disk. Failure cases also check that the root ends
 * up empty or unchanged. Two tests need a set order of events: one holds both downloads open until
 * they overlap, the other kills a child process part way.
 */
#include "embedmodels/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::embedmodels {
namespace {

using http::testing::MirrorServer;
using http::testing::Reply;
using testsupport::Entries;
using testsupport::ProgressLog;
using testsupport::TempDir;

// The same id picks the model row, names the requested archive (id plus ".tar.gz"), is the top
// directory inside it, and names the published directory.
constexpr std::string_view kId = "fast-bge-small-zh-v1.5";
// Start of a staging directory's name. Handed to ProgressLog for its clean-up check and used to
// recognise what a killed installation left.
constexpr std::string_view kStaging = ".embed-install-";

// Python statements adding the model's files under `top`, except `without`.
std::string ModelMembers(std::string_view top = kId, std::string_view without = "") {
  // Each file's content is its own name, so no file is empty and a test can tell whose bytes it
  // reads: vocab.txt becomes add(t, 'fast-bge-small-zh-v1.5/vocab.txt', b'vocab.txt'). Each
  // statement ends in a newline so that callers can append another one.
  std::string body;
  for (std::string_view f : kModelFiles) {
    if (f == without) continue;
    body += Sprintf("add(t, '%s/%s', b'%s')\n", top, f, f);
  }
  return body;
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after a
// failure the caller goes on with an empty archive.
std::string TarGz(std::string_view body) {
  auto r = testsupport::MakeTarGz(body);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// The base must end in "/", since the archive name is put directly behind it: "/fe/" is requested
// as "/fe/fast-bge-small-zh-v1.5.tar.gz".
internal::InstallOptions Options(std::string base, modelinstall::Limits limits = {}) {
  return {
      .archive_base = std::move(base), .downloader = &testsupport::LoopbackDownloader(), .limits = limits};
}

// Dereferences the lookup unchecked, so kId has to stay in the model table.
Model Row() { return *Lookup(kId); }

// Each case spoils one complete directory and expects the exact message. Links are followed: one
// to a non-empty file is accepted, while a dangling one counts as a missing file.
TEST(ValidateTest, EveryModelFileMustBeANonEmptyRegularFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;  // applied to a complete directory
    std::string want;                               // "" for valid
  } const cases[] = {
      {"complete", [](const std::string&) {}, ""},
      {"without vocab.txt, which the engine loads",
       [](const std::string& d) { ::unlink(path::Join(d, "vocab.txt").c_str()); }, "缺少 vocab.txt"},
      {"without special_tokens_map.json",
       [](const std::string& d) { ::unlink(path::Join(d, "special_tokens_map.json").c_str()); },
       "缺少 special_tokens_map.json"},
      {"an empty config.json",
       [](const std::string& d) { (void)WriteFile(path::Join(d, "config.json"), ""); },
       "config.json 不是非空常规文件"},
      {"a directory named config.json",
       [](const std::string& d) {
         ::unlink(path::Join(d, "config.json").c_str());
         ::mkdir(path::Join(d, "config.json").c_str(), 0755);
       },
       "config.json 不是非空常规文件"},
      {"a link to a non-empty file",
       [](const std::string& d) {
         (void)WriteFile(path::Join(d, "real.onnx"), "weights");
         ::unlink(path::Join(d, "model_optimized.onnx").c_str());
         ::symlink("real.onnx", path::Join(d, "model_optimized.onnx").c_str());
       },
       ""},
      {"a dangling link",
       [](const std::string& d) {
         ::unlink(path::Join(d, "tokenizer.json").c_str());
         ::symlink("nowhere", path::Join(d, "tokenizer.json").c_str());
       },
       "缺少 tokenizer.json"},
      {"the first missing file is named",
       [](const std::string& d) {
         ::unlink(path::Join(d, "vocab.txt").c_str());
         ::unlink(path::Join(d, "tokenizer.json").c_str());
       },
       "缺少 tokenizer.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's damage out of the next.
    TempDir d;
    // One byte is enough, because validation looks at presence, type and size and not at the
    // content.
    for (std::string_view f : kModelFiles) ASSERT_TRUE(WriteFile(d.Join(f), "x").has_value());
    c.spoil(d.path());
    auto r = Validate(d.path());
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // A missing directory has no message of its own; it is reported as the first file in checking
  // order being absent.
  EXPECT_EQ(Validate("/nonexistent/dir").error().message(), "缺少 model_optimized.onnx");
}

TEST(InstallTest, DownloadsUnpacksAndPublishesThenFindsItReady) {
  TempDir d;
  // README lies beside the model directory in the archive, so it is unpacked but must not appear
  // in the published root.
  const std::string archive = TarGz(ModelMembers() + "add(t, 'README', b'extra')");
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string&) { return Reply().Body(archive); });
  // Two levels that do not exist yet, so the installation has to create the parents too.
  const std::string root = d.Join("models/embeddings");
  ProgressLog log(root, std::string(kStaging));
  auto r = internal::InstallWith(root, Row(), log.fn(), Options(server.Url("/fe/")), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(log.States(), (std::vector<std::string>{"downloading", "extracting", "validating", "ready"}));
  log.ExpectOneFinalAfterCleanUp();
  // The last report still carries the byte counts of the finished download, both equal to the
  // archive's size.
  EXPECT_EQ(log.Last().downloaded, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(log.Last().total, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(server.Requests("/fe/" + std::string(kId) + ".tar.gz"), 1);
  // Only the model's own directory is published; the rest of the archive
  // went with the staging directory.
  EXPECT_EQ(Entries(root), std::vector<std::string>{std::string(kId)});
  EXPECT_TRUE(Validate(path::Join(root, kId)).has_value());
  // ModelMembers wrote each file's name as its content, so this shows that the right bytes reached
  // the right file.
  EXPECT_EQ(*ReadFile(path::Join({root, std::string(kId), "vocab.txt"})), "vocab.txt");
  struct stat st {};
  ASSERT_EQ(::stat(path::Join(root, kId).c_str(), &st), 0);
  // The mask drops the file type bits and compares permissions only.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The complete directory is ready at once, with nothing downloaded.
  ProgressLog again(root, std::string(kStaging));
  ASSERT_TRUE(internal::InstallWith(root, Row(), again.fn(), Options(server.Url("/fe/")), {}).has_value());
  // A single report means that neither the downloading nor the extracting state was entered; its
  // counts are 0 because no bytes moved. The request count below stays at the 1 of the first run.
  ASSERT_EQ(again.All().size(), 1u);
  EXPECT_EQ(again.Last().state, "ready");
  EXPECT_EQ(again.Last().downloaded, 0);
  EXPECT_EQ(again.Last().total, 0);
  EXPECT_EQ(server.Requests("/fe/" + std::string(kId) + ".tar.gz"), 1);
}

// Ids are matched exactly: another model's name, a different letter case and a path around a known
// id are all refused. The error is about the id although the root does not exist either, and it
// comes before the first progress report.
TEST(InstallTest, UnknownModelsFailWithoutAnyReport) {
  for (std::string id :
       {"", "fast-all-MiniLM-L6-v2", "Fast-BGE-small-zh-v1.5", "../fast-bge-small-zh-v1.5"}) {
    SCOPED_TRACE(id);
    int reports = 0;
    auto r = Install("/nonexistent", Model{.id = id}, [&](const Progress&) { ++reports; }, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "未知的语义搜索模型 " + Quote(id));
    EXPECT_EQ(reports, 0);
  }
}

// A model directory without vocab.txt passed the old check and then failed
// to load; it is now refused, and like every existing directory never
// changed.
TEST(InstallTest, ExistingIncompleteDirectoryIsRefusedAndLeftAsItWas) {
  TempDir d;
  // The reply hardly matters: the test expects no request at all, which the count at the end
  // confirms.
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string&) { return Reply().Status(500); });
  const std::string target = d.Join(kId);
  ASSERT_TRUE(MakeDirs(target).has_value());
  for (std::string_view f : kModelFiles) {
    if (f == "vocab.txt") continue;
    ASSERT_TRUE(WriteFile(path::Join(target, f), "x").has_value());
  }
  // Stands for a user's own file that an installer replacing the directory would destroy.
  ASSERT_TRUE(WriteFile(path::Join(target, "holiday.mp4"), std::string(4096, 'v')).has_value());
  // Taken over the whole temporary directory, so a staging directory left beside the target would
  // change it as well as an edit inside the target.
  const std::string before = testsupport::TreeFingerprint(d.path());
  ProgressLog log(d.path(), std::string(kStaging));
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(server.Url("/")), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "模型目录已存在但内容不完整：" + target + "（缺少 vocab.txt）；确认无需保留后删除该目录再重试");
  // The refusal comes before any "downloading" report, so the existing directory is checked first.
  EXPECT_EQ(log.States(), std::vector<std::string>{"error"});
  EXPECT_EQ(log.Last().error, r.error().message());
  EXPECT_EQ(testsupport::TreeFingerprint(d.path()), before);
  EXPECT_EQ(server.Requests("/" + std::string(kId) + ".tar.gz"), 0);
}

// The case name ties everything together: it is the first segment of the URL, which the server
// uses to choose its reply, the key in the archive map, and the suffix of the case's own root. A
// new case needs a matching reply, or it receives the good archive.
TEST(InstallTest, BadDownloadsAndHostileArchivesEndInErrorAndLeaveNothing) {
  TempDir d;
  const std::string good = TarGz(ModelMembers());
  // Each archive breaks one rule. "link-out" leaves out the regular vocab.txt and adds a link of
  // that name, so the names are complete and only the member type is wrong. "many-members" holds
  // 1001 directories against a limit of 1000, one too many.
  std::map<std::string, std::string> archives = {
      {"no-vocab", TarGz(ModelMembers(kId, "vocab.txt"))},
      {"other-top", TarGz(ModelMembers("bge-small-zh"))},
      {"absolute", TarGz(ModelMembers() + "add(t, '/tmp/evil-absolute', b'x')")},
      {"dot-dot", TarGz("add(t, '" + std::string(kId) + "/a', b'a')\nadd(t, '../evil-dotdot', b'x')")},
      {"link-out", TarGz(ModelMembers(kId, "vocab.txt") + "add(t, '" + std::string(kId) +
                         "/vocab.txt', typ=tarfile.SYMTYPE, link='/etc/passwd')")},
      {"hard-link-out", TarGz("add(t, 'h', typ=tarfile.LNKTYPE, link='/etc/passwd')")},
      {"many-members", TarGz("for i in range(1001):\n    add(t, 'd%d/' % i, typ=tarfile.DIRTYPE)")},
      {"own-archive-name", TarGz(ModelMembers() + "add(t, 'download.tar.gz', b'x')")},
  };
  // A well-formed zip served under the .tar.gz name, so the failure has to come from the gzip
  // header.
  auto zip = testsupport::MakeZip("z.writestr('" + std::string(kId) + "/vocab.txt', 'x')");
  ASSERT_TRUE(zip.has_value()) << zip.error().message();
  archives["zip"] = *zip;
  // Has no certificate and therefore speaks plain HTTP. It serves the good archive, so only the
  // scheme can be the reason for refusing the redirect.
  MirrorServer plain([&](const std::string&) { return Reply().Body(good); });
  // The handler needs the server's own URL for redirects, but the server does not exist while its
  // handler is being written. The pointer is captured by reference and must be set before the
  // first request.
  MirrorServer* self = nullptr;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    // Takes the first path segment: in "/hops9/x" the second slash is at 6, so substr(1, 5) gives
    // "hops9".
    const std::string c = p.substr(1, p.find('/', 1) - 1);
    if (c.starts_with("hops")) {  // /hopsN/...: N redirects, then the good archive
      int left = std::stoi(c.substr(4));
      // Counts down to the good archive: "hops9" sends the client through hops8 to hops1 and then
      // to /good/x, 9 redirects and 10 requests. "hops10" would need an eleventh request, which is
      // refused, so its error names /good/x.
      std::string next = left <= 1 ? "/good/x" : "/hops" + std::to_string(left - 1) + "/x";
      return Reply().Status(302).Header("Location", self->Url(next));
    }
    if (c == "to-http") return Reply().Status(301).Header("Location", plain.Url("/x"));
    if (c == "missing") return Reply().Status(404);
    // Announces the full length but sends half, so the client sees the connection end too early.
    if (c == "truncated") return Reply().Body(good.substr(0, good.size() / 2)).Length(good.size());
    // One byte above the limit of 1000, announced in the header without a body.
    if (c == "declared-over") return Reply().Length(1001);
    // The same excess without an announced length, so it can only be noticed by counting bytes as
    // they arrive.
    if (c == "undeclared-over") return Reply().Body(std::string(1001, 'z')).NoLength();
    if (auto a = archives.find(c); a != archives.end()) return Reply().Body(a->second);
    return Reply().Body(good);
  });
  self = &server;
  struct Case {
    std::string name, want;  // want: "" for success, else the start of the message
    modelinstall::Limits limits = {};
  } const cases[] = {
      {"good", ""},
      {"hops9", ""},  // ten requests in all
      {"hops10", "Get \"" + server.Url("/good/x") + "\": 下载重定向次数过多"},
      {"to-http", "Get \"" + plain.Url("/x") + "\": 下载重定向必须使用 HTTPS"},
      {"missing", "模型压缩包下载: HTTP 404"},
      {"truncated",
       "Get \"" + server.Url("/truncated/" + std::string(kId) + ".tar.gz") + "\": transfer closed with"},
      {"declared-over", "模型压缩包超过 1000 字节上限", {.max_download = 1000}},
      {"undeclared-over", "模型压缩包超过 1000 字节上限", {.max_download = 1000}},
      {"no-vocab", "压缩包内容不完整（fast-bge-small-zh-v1.5）: 缺少 vocab.txt"},
      {"other-top", "压缩包内容不完整（fast-bge-small-zh-v1.5）: 缺少 model_optimized.onnx"},
      {"zip", "打开 gzip: gzip: invalid header"},
      {"absolute", "压缩包内不安全的路径 \"/tmp/evil-absolute\""},
      {"dot-dot", "压缩包内不安全的路径 \"../evil-dotdot\""},
      {"link-out", "压缩包内不允许链接与特殊成员: fast-bge-small-zh-v1.5/vocab.txt"},
      {"hard-link-out", "压缩包内不允许链接与特殊成员: h"},
      {"many-members", "压缩包成员过多", {.max_members = 1000}},
      {"own-archive-name", "open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A root for each case lets the check after the loop count them.
    const std::string root = d.Join("root-" + c.name);
    ProgressLog log(root, std::string(kStaging));
    auto r =
        internal::InstallWith(root, Row(), log.fn(), Options(server.Url("/" + c.name + "/"), c.limits), {});
    log.ExpectOneFinalAfterCleanUp();
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Entries(root), std::vector<std::string>{std::string(kId)});
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the ends of some messages vary, such as the byte counts
    // of a broken transfer.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(log.Last().state, "error");
    EXPECT_EQ(log.Last().error, r.error().message());
    EXPECT_EQ(Entries(root), std::vector<std::string>{});
  }
  // Successful and failed cases each leave their root behind, so a larger count would mean that an
  // archive member escaped from its root.
  EXPECT_EQ(Entries(d.path()).size(), std::size(cases));  // nothing written beside the roots
  struct stat st {};
  // lstat does not follow links, so even a dangling link at this path would be noticed.
  EXPECT_NE(::lstat("/tmp/evil-absolute", &st), 0);
}

TEST(InstallTest, CancellingMidDownloadEndsInCancelledWithNothingLeft) {
  TempDir d;
  const std::string archive = TarGz(ModelMembers());
  // The body stops after 20 bytes, so the download has begun but cannot finish before it is
  // cancelled.
  MirrorServer server(testsupport::LoopbackCert(),
                      [&](const std::string&) { return Reply().Body(archive).HoldAfter(20); });
  CancelSource src;
  ProgressLog log(d.path(), std::string(kStaging));
  // Cancels from inside the progress callback once bytes have arrived, which puts the cancellation
  // in the middle of the transfer.
  log.on = [&](const Progress& p) {
    if (p.state == "downloading" && p.downloaded > 0) src.Cancel();
  };
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(server.Url("/")), src.context());
  // Released only after InstallWith has returned, so the rest of the archive cannot have arrived
  // before the cancellation took effect.
  server.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  // Cancellation has a final state of its own and is not reported as "error".
  EXPECT_EQ(log.Last().state, "cancelled");
  EXPECT_EQ(log.Last().error, "context canceled");
  log.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});
}

// Two installations of one model at once: both download, the first to
// finish publishes and the second leaves it in place.
TEST(InstallConcurrencyTest, TwoInstallsOfOneModel) {
  TempDir d;
  const std::string archive = TarGz(ModelMembers());
  MirrorServer server(testsupport::LoopbackCert(),
                      [&](const std::string&) { return Reply().Body(archive).HoldAfter(20); });
  std::atomic<int> arriving{0};
  // Each installation's own log; a staging directory of the other one may
  // be there at its final report.
  ProgressLog log_a(d.path(), "none"), log_b(d.path(), "none");
  auto run = [&](ProgressLog& log, Result<void>& out) {
    // Progress may be reported many times in one run; exchange returns true from the second time
    // on, so each installation is counted once.
    std::atomic<bool> counted{false};
    log.on = [&](const Progress& p) {
      if (p.state != "downloading" || p.downloaded == 0 || counted.exchange(true)) return;
      // Neither body can finish before the second installation has received bytes. Both have
      // therefore passed the check for an existing directory, and the conflict can only appear at
      // publishing.
      if (++arriving == 2) server.Release();  // both bodies are under way
    };
    out = internal::InstallWith(d.path(), Row(), log.fn(), Options(server.Url("/")), {});
  };
  // Begins as a failure, so a run that never stored its result cannot pass for a success.
  Result<void> a = Fail("not run"), b = Fail("not run");
  {
    // The enclosing block ends the lives of both threads, and a jthread joins when destroyed; only
    // then may the results and logs be read.
    std::jthread ta([&] { run(log_a, a); });
    std::jthread tb([&] { run(log_b, b); });
  }
  log_a.ExpectOneFinalAfterCleanUp();
  log_b.ExpectOneFinalAfterCleanUp();
  // Exactly one may succeed. The expression (a ? b : a) then selects the loser, whose message is
  // checked next.
  ASSERT_NE(a.has_value(), b.has_value()) << (a ? b : a).error().message();
  EXPECT_EQ((a ? b : a).error().message(), "安装期间目标目录已出现，不覆盖");
  EXPECT_EQ(server.Requests("/" + std::string(kId) + ".tar.gz"), 2);
  // The loser has removed its own staging directory and left the winner's files alone.
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{std::string(kId)});
  EXPECT_TRUE(Validate(d.Join(kId)).has_value());
}

// The child of InstallAfterAKilledOne: installs as the environment says and
// is killed while its first bytes arrive.
TEST(InstallTest, DISABLED_ChildInstall) {
  const Environment env = Environment::Process();
  // Signals on the first received bytes, when the staging directory already exists.
  ProgressFn tell = [](const Progress& p) {
    if (p.state == "downloading" && p.downloaded > 0) testsupport::TellParentReady();
  };
  (void)internal::InstallWith(std::string(env.Get("TEST_ROOT")), Row(), tell,
                              Options(std::string(env.Get("TEST_BASE"))), {});
}

// An installation killed part way leaves its staging directory with the
// partial archive; the next one clears it away and succeeds.
TEST(InstallTest, InstallAfterAKilledOne) {
  TempDir d;
  const std::string archive = TarGz(ModelMembers());
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string&) { return Reply().Body(archive); });
  // A killed process runs no clean-up code, so whatever it had staged is still on disk for the
  // second half of the test.
  auto killed = testsupport::RunChildUntilReadyThenKill(
      "InstallTest.DISABLED_ChildInstall", {{"TEST_ROOT", d.path()}, {"TEST_BASE", server.Url("/")}});
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  std::vector<std::string> left = Entries(d.path());
  // Just the staging directory: nothing was published under the model's name.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kStaging)) << left[0];

  ProgressLog log(d.path(), std::string(kStaging));
  auto r = internal::InstallWith(d.path(), Row(), log.fn(), Options(server.Url("/")), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  // The new installation has removed the abandoned staging directory as well as its own.
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{std::string(kId)});
}

}  // namespace
}  // namespace tavik::embedmodels
