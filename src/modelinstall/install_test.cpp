/*
 * Drives whole installations against a local MirrorServer whose archives are built on the spot,
 * then looks at the reports, the error texts and what is left on disk. ArchivePlan supplies a
 * complete Plan whose pieces a test may swap, a Recorder stands in for the panel and notes each
 * report together with the staging directories present at the final one, and Entries and
 * Fingerprint read the directory tree back. Progress reports double as the hook for timing: a test
 * cancels, creates a rival target or signals another process from inside a report, so the event
 * falls at a known step. The certificate and the downloader are created once and shared by the
 * fixture's tests. The last two tests go below Install, to the policy of each DownloadKind and to
 * the JSON form of Progress.
 */
#include "modelinstall/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/programs.h"

namespace tavik::modelinstall {
namespace {

using namespace std::chrono_literals;
using http::testing::MirrorServer;
using http::testing::Reply;

using testsupport::TempDir;

// Names in `dir`, dot files included so that staging directories show up. A directory that cannot
// be opened gives an empty list, so an expected empty result also holds for a parent that was
// never created.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  // readdir promises no order; the tests compare with literal lists.
  std::sort(out.begin(), out.end());
  return out;
}

// The contents of every file below `dir`, to show a folder unchanged.
std::string Fingerprint(const std::string& dir) {
  // Each entry becomes "name:mode:" plus the hash of its contents, or for a directory its own
  // fingerprint in braces. Times and owners are left out, so a change of those alone does not
  // show.
  std::string out;
  for (const std::string& n : Entries(dir)) {
    // A fingerprint may be taken inside a report, while staging still exists, and compared with
    // one taken after Install has removed it; counting staging would make the two differ.
    if (n.starts_with(".test-install-")) continue;  // ours, not what is looked at
    std::string p = path::Join(dir, n);
    struct stat st {};
    ::lstat(p.c_str(), &st);
    // The mode comes from lstat and includes the file type, so a link replaced by a regular file
    // changes the fingerprint even where the contents read the same.
    out += n + ":" + std::to_string(st.st_mode) + ":";
    // A file that cannot be read, such as a dangling link, counts as the contents "?" instead of
    // stopping the walk.
    out += S_ISDIR(st.st_mode) ? "{" + Fingerprint(p) + "}" : Sha256Hex(ReadFile(p).value_or("?"));
    out += ";";
  }
  return out;
}

// A gzip-compressed tar archive made by Python's tarfile: `members` maps
// names to contents.
std::string TarGz(const TempDir& d, const std::vector<std::pair<std::string, std::string>>& members) {
  // The archive is built in memory and written in one go at the end. No directory members are
  // added: "m1/model.onnx" alone has to make the extractor create m1.
  std::string script =
      "import io, tarfile\nbuf = io.BytesIO()\nwith tarfile.open(fileobj=buf, mode='w:gz') as t:\n";
  for (const auto& [name, data] : members) {
    // TarInfo starts with size 0 and addfile copies just `size` bytes, so without setting it each
    // member would be empty.
    script += "    ti = tarfile.TarInfo(" + Quote(name) + "); data = " + Quote(data) +
              ".encode(); ti.size = len(data); t.addfile(ti, io.BytesIO(data))\n";
  }
  script += "open('out.tar.gz', 'wb').write(buf.getvalue())\n";
  auto ran = testsupport::RunPythonIn(d.path(), script);
  EXPECT_TRUE(ran.has_value()) << ran.error().message();
  // Read into memory so that the archive and the script can be deleted: several tests install
  // straight into this directory and expect it to hold nothing but "m1".
  std::string out = *ReadFile(d / "out.tar.gz");
  (void)::unlink((d / "out.tar.gz").c_str());
  (void)::unlink((d / "make.py").c_str());
  return out;
}

// README is not asked for by CheckModel, which shows that unpacking keeps extra files. The three
// members also exceed the limit of two in the "/two-members" case.
const std::vector<std::pair<std::string, std::string>> kModel = {
    {"m1/model.onnx", "weights"}, {"m1/vocab.txt", "[PAD]\n"}, {"m1/README", "extra"}};

// Stops at the first fault, model.onnx before vocab.txt, and the expected texts depend on that
// order: a directory with an empty model.onnx and no vocab.txt is refused for model.onnx.
Result<void> CheckModel(const std::string& dir) {
  for (const char* f : {"model.onnx", "vocab.txt"}) {
    struct stat st {};
    if (::stat(path::Join(dir, f).c_str(), &st) != 0) return Fail(Errorf("缺少 %s", f));
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return Fail(Errorf("%s 不是非空常规文件", f));
  }
  return {};
}

// Records every report; checks that the final one is the only final one and
// comes once the staging directory is gone.
struct Recorder {
  explicit Recorder(std::string dir) : parent(std::move(dir)) {}
  // The target's parent, where Install makes its staging directories.
  std::string parent;
  // Guards `seen` and `staging_at_final`.
  std::mutex mu;
  std::vector<Progress> seen;
  // Staging directories still present when a final report arrived; any entry means the report came
  // too early.
  std::vector<std::string> staging_at_final;
  // A test's own reaction to a report, run on the installing thread, so the installation waits for
  // it.
  std::function<void(const Progress&)> on;
  // The returned function holds a pointer to this Recorder, which must therefore outlive the
  // Install call and stay where it is.
  ProgressFn fn() {
    return [this](const Progress& p) {
      {
        std::lock_guard lock(mu);
        seen.push_back(p);
        if (IsFinalState(p.state)) {
          for (const std::string& e : Entries(parent)) {
            if (e.starts_with(".test-install-")) staging_at_final.push_back(e);
          }
        }
      }
      // Called with the lock released, so the hook may use States() or Last() without deadlock.
      if (on) on(p);
    };
  }
  // The states in order with repeats in a row folded: a download reporting "downloading" five
  // times before "extracting" gives two entries. This keeps the expected lists independent of how
  // many chunks arrive.
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Progress& p : seen) {
      if (out.empty() || out.back() != p.state) out.push_back(p.state);
    }
    return out;
  }
  // REQUIRES: at least one report, since back() on an empty vector is undefined.
  Progress Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  void ExpectOneFinalAfterCleanUp() {
    std::lock_guard lock(mu);
    int finals = 0;
    for (const Progress& p : seen) finals += IsFinalState(p.state);
    EXPECT_EQ(finals, 1);
    // Must come before back() below. A failed ASSERT leaves this helper only; the calling test
    // goes on.
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(IsFinalState(seen.back().state));
    EXPECT_EQ(staging_at_final, std::vector<std::string>{});
  }
};

class InstallTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The order matters: the certificate is written into the
  // directory, and the downloader is given its file as the CA to trust.
  static void SetUpTestSuite() {
    cert_dir_ = new TempDir();
    cert_ = new http::testing::TestCert(http::testing::MakeTestCert(cert_dir_->path()));
    downloader_ = new http::Downloader({.ca_file = cert_->cert_file, .proxy = http::ProxyConfig{}});
  }
  static void TearDownTestSuite() {
    delete downloader_;
    delete cert_;
    delete cert_dir_;
  }

  // The text installer's shape: one archive, unpacked, the model under its id.
  static Plan ArchivePlan(const std::string& target, const std::string& url) {
    Plan plan;
    plan.target = target;
    // Recorder and Fingerprint look for this same prefix literally; changing it here alone would
    // blind the staging checks.
    plan.staging_prefix = ".test-install-";
    plan.validate = CheckModel;
    plan.staged_invalid = [](const Error& e) { return Errorf("压缩包内容不完整（%s）: %w", "m1", e); };
    // `url` is captured by value because the plan outlives the argument, often a temporary from
    // server.Url().
    plan.fetch = [url](Session& s) -> Result<std::string> {
      // The archive lies beside the unpacked m1 inside staging, so renaming m1 leaves it behind to
      // be removed with the rest.
      std::string archive = path::Join(s.staging(), "download.tar.gz");
      s.Report("downloading");
      if (auto r = s.Download(url, archive, DownloadKind::kArchive); !r) return Fail(r.error());
      s.Report("extracting");
      if (auto r = s.ExtractTarGz(archive, s.staging()); !r) return Fail(r.error());
      // Named without looking whether it exists. An archive with another top directory thus fails
      // in `validate`, as a missing model.onnx.
      return path::Join(s.staging(), "m1");
    };
    plan.downloader = downloader_;
    return plan;
  }

  static TempDir* cert_dir_;
  static http::testing::TestCert* cert_;
  static http::Downloader* downloader_;
};
TempDir* InstallTest::cert_dir_ = nullptr;
http::testing::TestCert* InstallTest::cert_ = nullptr;
http::Downloader* InstallTest::downloader_ = nullptr;

TEST_F(InstallTest, DownloadsUnpacksValidatesAndPublishes) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  // Neither "models" nor "embeddings" exists yet, so Install has to create the whole parent path.
  std::string target = d / "models/embeddings/m1";
  Recorder rec(d / "models/embeddings");
  Plan plan = ArchivePlan(target, server.Url("/m1.tar.gz"));
  // Copied before plan.fetch is replaced; the wrapper calling plan.fetch itself would recurse
  // without end.
  auto fetch = plan.fetch;
  plan.fetch = [&](Session& s) {
    struct stat st {};
    EXPECT_EQ(::stat(s.staging().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(path::Base(s.staging()).starts_with(".test-install-"));
    EXPECT_EQ(path::Dir(s.staging()), path::Dir(target));
    return fetch(s);
  };
  auto r = Install(plan, rec.fn(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"downloading", "extracting", "validating", "ready"}));
  rec.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(rec.Last().downloaded, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(rec.Last().total, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(Entries(target), (std::vector<std::string>{"README", "model.onnx", "vocab.txt"}));
  EXPECT_EQ(Entries(d / "models/embeddings"), std::vector<std::string>{"m1"});

  // A valid target is ready at once, with nothing downloaded.
  Recorder again(d / "models/embeddings");
  ASSERT_TRUE(Install(ArchivePlan(target, server.Url("/m1.tar.gz")), again.fn(), {}).has_value());
  EXPECT_EQ(again.States(), std::vector<std::string>{"ready"});
  EXPECT_EQ(again.Last().downloaded, 0);
  // Still the one request of the first installation.
  EXPECT_EQ(server.Requests("/m1.tar.gz"), 1);
}

// The model directory pointed at a folder of the user's: refused, and left
// exactly as it was.
TEST_F(InstallTest, ExistingIncompleteTargetIsRefusedAndLeftIntact) {
  TempDir d;
  // A reply that would fail the download; the count of 0 requests below shows that the refusal
  // comes before any network use.
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Status(500); });
  std::string target = d / "videos";
  ASSERT_TRUE(MakeDirs(target + "/trip").has_value());
  ASSERT_TRUE(WriteFile(target + "/holiday.mp4", std::string(4096, 'v')).has_value());
  ASSERT_TRUE(WriteFile(target + "/trip/notes.txt", "keep me").has_value());
  // Present but empty, so the check fails on this file and its wording ends up inside the refusal.
  ASSERT_TRUE(WriteFile(target + "/model.onnx", "").has_value());
  const std::string before = Fingerprint(d.path());
  Recorder rec(d.path());
  auto r = Install(ArchivePlan(target, server.Url("/m1.tar.gz")), rec.fn(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "模型目录已存在但内容不完整：" + target +
                                     "（model.onnx 不是非空常规文件）；确认无需保留后删除该目录再重试");
  EXPECT_EQ(rec.States(), std::vector<std::string>{"error"});
  EXPECT_EQ(rec.Last().error, r.error().message());
  EXPECT_EQ(Fingerprint(d.path()), before);
  EXPECT_EQ(server.Requests("/m1.tar.gz"), 0);
}

TEST_F(InstallTest, ReplaceModeFetchesAgainAndLeavesTheOldCopyToPublish) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  std::string target = d / "m";
  ASSERT_TRUE(MakeDirs(target).has_value());
  ASSERT_TRUE(WriteFile(target + "/vocab.txt", "old").has_value());
  Plan plan = ArchivePlan(target, server.Url("/m1.tar.gz"));
  plan.existing = ExistingTarget::kReplace;
  std::vector<std::string> old_at_publish;
  plan.publish = [&](const std::string& staged, const std::string& to) -> Result<void> {
    // Finding the old vocab.txt here proves that it survived the download and the validation of
    // the new copy.
    old_at_publish = Entries(to);
    // PublishNew never replaces, so the old directory has to go before the rename.
    if (auto r = RemoveAll(to); !r) return r;
    return PublishNew(staged, to);
  };
  Recorder rec(d.path());
  ASSERT_TRUE(Install(plan, rec.fn(), {}).has_value());
  EXPECT_EQ(old_at_publish, std::vector<std::string>{"vocab.txt"});
  EXPECT_EQ(*ReadFile(target + "/vocab.txt"), "[PAD]\n");
  rec.ExpectOneFinalAfterCleanUp();
}

TEST_F(InstallTest, FailuresEndInErrorAndLeaveNothingBehind) {
  TempDir d;
  std::string good = TarGz(d, kModel);
  std::string incomplete = TarGz(d, {{"m1/model.onnx", "weights"}});
  std::string other_top = TarGz(d, {{"other/model.onnx", "w"}, {"other/vocab.txt", "v"}});
  // This archive also lacks vocab.txt, so the expected path error shows that extraction stopped
  // before validation could complain.
  std::string hostile = TarGz(d, {{"m1/model.onnx", "w"}, {"../evil", "x"}});
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/missing") return Reply().Status(404);
    if (p == "/incomplete") return Reply().Body(incomplete);
    if (p == "/other-top") return Reply().Body(other_top);
    if (p == "/hostile") return Reply().Body(hostile);
    // Declares the full length but sends 50 bytes, so the transfer ends short.
    if (p == "/cut") return Reply().Body(good.substr(0, 50)).Length(good.size());
    return Reply().Body(good);
  });
  struct Case {
    std::string path, want;
    // Cases that leave this out run with the default limits.
    Limits limits = {};
  } cases[] = {
      {"/missing", "模型压缩包下载: HTTP 404"},
      {"/incomplete", "压缩包内容不完整（m1）: 缺少 vocab.txt"},
      {"/other-top", "压缩包内容不完整（m1）: 缺少 model.onnx"},
      {"/hostile", "压缩包内不安全的路径 \"../evil\""},
      {"/cut", "Get \"" + server.Url("/cut") + "\": transfer closed with"},
      {"/big", "模型压缩包超过 100 字节上限", {.max_download = 100}},
      {"/two-members", "压缩包成员过多", {.max_members = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // `path` starts with a slash, so "/missing" installs below root/missing. A parent per case
    // keeps one case's leftovers out of the next one's check.
    std::string parent = d / ("root" + c.path);
    Recorder rec(parent);
    Plan plan = ArchivePlan(path::Join(parent, "m1"), server.Url(c.path));
    plan.limits = c.limits;
    auto r = Install(plan, rec.fn(), {});
    ASSERT_FALSE(r.has_value());
    // Compared as a prefix, because some texts go on with details, such as the rest of the
    // transfer error.
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(rec.Last().state, "error");
    EXPECT_EQ(rec.Last().error, r.error().message());
    rec.ExpectOneFinalAfterCleanUp();
    // Staging sits directly in this directory, so a member written to "../evil" would appear here
    // too.
    EXPECT_EQ(Entries(parent), std::vector<std::string>{});
  }
  struct stat st {};
  EXPECT_NE(::lstat((d / "evil").c_str(), &st), 0);
}

TEST_F(InstallTest, CancellingEndsInCancelledWithTheTargetUntouched) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  // Each reply stops after 20 bytes until Release, which keeps the transfer open while the
  // cancellation arrives.
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(archive).HoldAfter(20); });
  struct Case {
    std::string name;
    std::string cancel_at;  // the state whose report cancels
  } cases[] = {{"mid-download", "downloading"}, {"after the download", "validating"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parent = d / c.name;
    CancelSource src;
    Recorder rec(parent);
    rec.on = [&](const Progress& p) {
      // `fetch` reports "downloading" once before any byte has come; waiting for downloaded > 0
      // puts the cancellation inside the transfer.
      if (p.state == c.cancel_at && (p.state != "downloading" || p.downloaded > 0)) src.Cancel();
      // The later case needs its download to finish, so the held reply is let go as soon as bytes
      // arrive. The cancellation then comes at "validating", after which the Context is checked
      // once more before publishing.
      if (p.state == "downloading" && p.downloaded > 0 && c.cancel_at != "downloading") server.Release();
    };
    auto r = Install(ArchivePlan(path::Join(parent, "m1"), server.Url("/m1.tar.gz")), rec.fn(), src.context());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
    EXPECT_EQ(rec.Last().state, "cancelled");
    EXPECT_EQ(rec.Last().error, "context canceled");
    rec.ExpectOneFinalAfterCleanUp();
    EXPECT_EQ(Entries(parent), std::vector<std::string>{});
  }
  server.Release();

  Recorder late(d.path());
  // The deadline has already passed, so Install fails before `fetch`, and an expired deadline is
  // reported as "cancelled" just like a cancellation.
  auto r = Install(ArchivePlan(d / "m1", server.Url("/m1.tar.gz")), late.fn(), Context().WithTimeout(-1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(late.States(), std::vector<std::string>{"cancelled"});
}

// Two installations of one model at once: both work, the first to finish
// publishes, the second finds the target there and changes nothing.
TEST_F(InstallTest, ConcurrentInstallsOfOneModel) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  std::string target = d / "m1";
  // Neither installation leaves `fetch` until both have downloaded, so both have found the target
  // absent before either can publish.
  std::latch both_fetched(2);
  // Holds the second back until the first Install has returned, which fixes the winner.
  std::latch first_done(1);
  auto plan_for = [&](bool first) {
    Plan plan = ArchivePlan(target, server.Url("/m1.tar.gz"));
    auto fetch = plan.fetch;
    // `fetch` and `first` are locals of plan_for, which has returned by the time this runs, so
    // they are copied; the latches outlive both threads and are taken by reference.
    plan.fetch = [&, fetch, first](Session& s) -> Result<std::string> {
      auto staged = fetch(s);
      // Reached after a failed fetch as well, so the other thread is not left waiting for this
      // one.
      both_fetched.arrive_and_wait();
      if (!first) first_done.wait();
      return staged;
    };
    return plan;
  };
  Recorder r1(d.path()), r2(d.path());
  // Failures to begin with, so a thread that never stored its result cannot pass for a success.
  Result<void> res1 = Fail("not run"), res2 = Fail("not run");
  std::jthread t1([&] {
    res1 = Install(plan_for(true), r1.fn(), {});
    first_done.count_down();
  });
  std::jthread t2([&] { res2 = Install(plan_for(false), r2.fn(), {}); });
  t1.join();
  t2.join();
  ASSERT_TRUE(res1.has_value()) << res1.error().message();
  ASSERT_FALSE(res2.has_value());
  EXPECT_EQ(res2.error().message(), "安装期间目标目录已出现，不覆盖");
  // ExpectOneFinalAfterCleanUp would not fit here: both share one parent, and the second's staging
  // directory may rightly exist when the first reports "ready".
  EXPECT_EQ(r2.Last().state, "error");
  EXPECT_EQ(server.Requests("/m1.tar.gz"), 2);
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"m1"});
  EXPECT_TRUE(CheckModel(target).has_value());
}

// Whatever another program puts at the target meanwhile is never replaced.
TEST_F(InstallTest, TargetAppearingDuringTheInstallIsKept) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  MirrorServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  // The empty directory is the telling case: a plain rename of a directory replaces an empty one,
  // while RENAME_NOREPLACE refuses. The dangling link shows that the link itself counts as
  // something at the target.
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"empty directory", [](const std::string& t) { ASSERT_EQ(::mkdir(t.c_str(), 0755), 0); }},
      {"directory", [](const std::string& t) {
         ASSERT_TRUE(MakeDirs(t).has_value());
         ASSERT_TRUE(WriteFile(t + "/theirs", "keep").has_value());
       }},
      {"file", [](const std::string& t) { ASSERT_TRUE(WriteFile(t, "keep").has_value()); }},
      {"dangling link", [](const std::string& t) { ASSERT_EQ(::symlink("nowhere", t.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parent = d / c.name;
    std::string target = path::Join(parent, "m1");
    Recorder rec(parent);
    std::string before;
    rec.on = [&](const Progress& p) {
      // "validating" falls after the check for an existing target and before the rename, the
      // window under test. It is reported once, so `make` does not run into its own earlier
      // result.
      if (p.state != "validating") return;
      c.make(target);
      before = Fingerprint(parent);
    };
    auto r = Install(ArchivePlan(target, server.Url("/m1.tar.gz")), rec.fn(), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "安装期间目标目录已出现，不覆盖");
    EXPECT_EQ(Fingerprint(parent), before);
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"m1"});
  }
}

// The child of InstallAfterAKilledOne, a process of its own (a fork of a
// process with threads may inherit a held allocator lock): installs as told
// by the environment and writes one byte to the inherited descriptor once
// the body is arriving.
TEST_F(InstallTest, DISABLED_ChildInstall) {
  const char* target = std::getenv("MODELINSTALL_CHILD_TARGET");
  const char* url = std::getenv("MODELINSTALL_CHILD_URL");
  const char* ca = std::getenv("MODELINSTALL_CHILD_CA");
  const char* fd = std::getenv("MODELINSTALL_CHILD_FD");
  // Without the parent's environment, as when disabled tests are run by hand, the test fails here
  // before installing anything.
  ASSERT_TRUE(target && url && ca && fd);
  // This process's fixture has made a certificate of its own, so the shared downloader would not
  // trust the parent's server; this one trusts the parent's certificate.
  http::Downloader trusting({.ca_file = ca, .proxy = http::ProxyConfig{}});
  Plan plan = ArchivePlan(target, url);
  plan.downloader = &trusting;
  const int ready = std::atoi(fd);
  ProgressFn tell = [&](const Progress& p) {
    // Bytes received mean that the staging directory exists and the transfer is open, the moment
    // at which the parent should kill this process.
    if (p.state == "downloading" && p.downloaded > 0) (void)!::write(ready, "x", 1);
  };
  (void)Install(plan, tell, {});
}

// An installation killed part way leaves its staging directory; the next
// one succeeds and clears it away.
TEST_F(InstallTest, InstallAfterAKilledOne) {
  TempDir d;
  std::string archive = TarGz(d, kModel);
  std::atomic<int> served{0};
  MirrorServer server(*cert_, [&](const std::string&) {
    // The first request, the child's, is held after 20 bytes so that it is killed mid-download;
    // the next gets the whole archive. The counter is atomic because the handler runs while the
    // test thread is blocked.
    return ++served == 1 ? Reply().Body(archive).HoldAfter(20) : Reply().Body(archive);
  });
  std::string target = d / "m1";
  int ready[2];
  // pipe sets no close-on-exec flag, so the descriptor keeps its number in the child and can be
  // passed as text.
  ASSERT_EQ(::pipe(ready), 0);  // inherited by the child
  OwnedFd from_child(ready[0]), to_parent(ready[1]);
  std::vector<std::string> env_text = {
      "MODELINSTALL_CHILD_TARGET=" + target, "MODELINSTALL_CHILD_URL=" + server.Url("/m1.tar.gz"),
      "MODELINSTALL_CHILD_CA=" + cert_->cert_file, "MODELINSTALL_CHILD_FD=" + std::to_string(to_parent.get())};
  std::vector<char*> env;
  // These pointers lead into the strings of env_text, which must not change or go away before the
  // spawn. The child sees just these four variables.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=InstallTest.DISABLED_ChildInstall";
  // The DISABLED_ prefix keeps the child test out of ordinary runs, and the filter alone would not
  // start it.
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Sends the child's standard output, its own test report, to /dev/null so that it does not mix
  // with this one.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, exe.c_str(), &quiet, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  char c;
  // Blocks until the child has received part of the body.
  ASSERT_EQ(::read(from_child.get(), &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  from_child.reset();
  to_parent.reset();
  // waitpid has returned, so the child is gone and its lock on the staging directory with it; that
  // is how the next Install can tell the directory is abandoned.
  std::vector<std::string> left = Entries(d.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".test-install-")) << left[0];

  Recorder rec(d.path());
  auto r = Install(ArchivePlan(target, server.Url("/m1.tar.gz")), rec.fn(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"m1"});
  // The reply to the killed child's request was still being held.
  server.Release();
}

TEST_F(InstallTest, DownloadTextsOfBothKinds) {
  TempDir d;
  // Made without a certificate, so it serves plain HTTP as the goal of the redirect.
  MirrorServer plain([&](const std::string&) { return Reply().Body("over http"); });
  MirrorServer server(*cert_, [&](const std::string& p) {
    if (p == "/to-http") return Reply().Status(302).Header("Location", plain.Url("/f"));
    // Declares 1000 bytes and sends no body, so the limit of 100 has to act on the declared
    // length.
    if (p == "/big") return Reply().Length(1000);
    if (p == "/missing") return Reply().Status(404);
    return Reply().Body("ok");
  });
  struct Case {
    DownloadKind kind;
    std::string url, want;  // want: "" for success
  } cases[] = {
      {DownloadKind::kArchive, server.Url("/to-http"),
       "Get \"" + plain.Url("/f") + "\": 下载重定向必须使用 HTTPS"},
      {DownloadKind::kFile, server.Url("/to-http"), ""},
      {DownloadKind::kArchive, server.Url("/big"), "模型压缩包超过 100 字节上限"},
      {DownloadKind::kFile, server.Url("/big"), "模型文件超过 100 字节上限"},
      {DownloadKind::kArchive, server.Url("/missing"), "模型压缩包下载: HTTP 404"},
      {DownloadKind::kFile, server.Url("/missing"), "模型文件下载: HTTP 404"},
      {DownloadKind::kArchive, "ftp://x/f", "下载地址无效"},
      {DownloadKind::kFile, "ftp://x/f", "下载地址无效: ftp://x/f"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.url);
    // Goes straight to the downloader with the policy of the kind, so the texts are compared in
    // full without an installation around them.
    http::DownloadPolicy policy = PolicyFor(c.kind, {.max_download = 100});
    auto got = downloader_->ToFile(c.url, d / std::to_string(i), policy, {}, {});
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // File "1" belongs to the second case: kFile follows the redirect from HTTPS to HTTP that
  // kArchive refuses in the first.
  EXPECT_EQ(*ReadFile(d / "1"), "over http");
}

TEST(ProgressTest, JsonLeavesOutEmptyTexts) {
  // Omission applies to the empty `error` and `note`; zero counts are still written, as the second
  // expectation shows.
  EXPECT_EQ(*json::Marshal(Progress{.state = "downloading", .downloaded = 5, .total = 9}),
            R"({"state":"downloading","downloaded":5,"total":9})");
  EXPECT_EQ(*json::Marshal(Progress{.state = "error", .error = "模型文件下载: HTTP 404"}),
            R"({"state":"error","downloaded":0,"total":0,"error":"模型文件下载: HTTP 404"})");
}

}  // namespace
}  // namespace tavik::modelinstall
