/*
 * Runs the model installer end to end against local HTTP servers and temporary directories, then
 * checks the directory tree, the request counts, the progress states and the error texts. The
 * usual path is internal::InstallWith with a catalogue holding the row from TestRow, whose URLs
 * lead to a MirrorServer that answers by path ending through FileReply. A ProgressLog collects the
 * reports during the call and is examined after it returns. OldCopy and UserFolder prepare what is
 * on disk beforehand, and equal TreeFingerprint values before and after show that a refused,
 * failed or cancelled run changed nothing.
 */
#include "multimodal/model_install.h"
#include "multimodal/gemma_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "config/paths.h"
#include "platform/http/testing/mirror_server.h"
#include "tests/support/install_fixtures.h"
#include "tests/support/programs.h"

namespace tavik::multimodal {
namespace {

using http::testing::MirrorServer;
using http::testing::Reply;
using testsupport::Entries;
using testsupport::ProgressLog;
using testsupport::TempDir;
using testsupport::TreeFingerprint;

// Must match the prefix the installer gives its staging directories; InstallAfterAKilledOne
// compares a real leftover name with it.
constexpr std::string_view kStaging = ".multimodal-install-";
constexpr int64_t kDataSize = 2 << 20;    // expected size of the data file, size-tested
// 3 << 19 is 1572864 bytes, three quarters of the 2097152 expected, so validation accepts it,
// while the 1000 bytes of the "skeleton" case are refused.
constexpr int64_t kDataServed = 3 << 19;  // what the server sends: above half
// Expected as the total in the progress reports. It differs from the sum of the file sizes (0 + 10
// + 2097152 = 2097162), so a total added up from the files would not pass.
constexpr int64_t kRowSize = 3000000;

// A small model of the built-in shape: a file without expected size first
// (so the count falls back after it), a small graph, a size-tested data file.
// Each from `prefix`/hub/ and then `prefix`/mirror/ on `server`.
Model TestRow(const MirrorServer& server, const std::string& prefix = "") {
  auto from = [&](std::string_view name) {
    // The order matters: the mirror is asked only after the hub has failed for that file, and the
    // tests count requests on both paths to prove it.
    return std::vector<std::string>{server.Url(prefix + "/hub/" + std::string(name)),
                                    server.Url(prefix + "/mirror/" + std::string(name))};
  };
  return {.id = "mm-test",
          .name = "test",
          .dim = 8,
          .size = kRowSize,
          .files = {{"tokenizer_config.json", from("tokenizer_config.json"), 0},
                    {"model_q4.onnx", from("model_q4.onnx"), 10},
                    {"model_q4.onnx_data", from("model_q4.onnx_data"), kDataSize}}};
}

// The bodies of the test row's files, by the end of the request path.
Reply FileReply(const std::string& p) {
  // Only the end of the path is compared, so one function serves /hub/, /mirror/, /base/ and any
  // test prefix. The graph is 5 bytes although the row expects 10; that is accepted, and the gap
  // shows whether progress counts received or expected bytes.
  if (p.ends_with("/tokenizer_config.json")) return Reply().Body(std::string(100, 't'));
  if (p.ends_with("/model_q4.onnx")) return Reply().Body("graph");
  if (p.ends_with("/model_q4.onnx_data")) return Reply().Body(std::string(kDataServed, 'd'));
  return Reply().Status(404);
}

// The default environment is empty, so a TAVIK_MULTIMODAL_SOURCES set on the developer's machine
// cannot redirect a test.
internal::InstallOptions Options(std::vector<Model> catalog, modelinstall::Limits limits = {},
                                 Environment env = {}) {
  return {.catalog = std::move(catalog),
          .environment = [env] { return env; },
          .downloader = &testsupport::LoopbackDownloader(),
          .limits = limits};
}

// A directory of the test row's files as an earlier installation left it:
// only `names` present.
void OldCopy(const std::string& dir, const std::vector<std::string>& names) {
  // An empty `names` leaves just an empty directory. The contents start with "old ", so a replaced
  // file can be told from a kept one. A failed ASSERT here returns from this helper only, not from
  // the test that called it.
  ASSERT_TRUE(MakeDirs(dir).has_value());
  for (const std::string& n : names) ASSERT_TRUE(WriteFile(path::Join(dir, n), "old " + n).has_value());
}

// A folder of the user's: videos and notes in a subfolder.
void UserFolder(const std::string& dir) {
  // Creating the subfolder creates `dir` as well, which is why the files can be written right
  // after.
  ASSERT_TRUE(MakeDirs(path::Join(dir, "trip")).has_value());
  ASSERT_TRUE(WriteFile(path::Join(dir, "holiday.mp4"), std::string(8192, 'v')).has_value());
  ASSERT_TRUE(WriteFile(path::Join(dir, "trip/notes.txt"), "keep me").has_value());
}

TEST(ModelInstallTest, FetchesEveryFileAndPublishesTheStagingDirectory) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  // The test creates none of these parent directories itself; a first installation has to cope
  // with their absence.
  const std::string dir = d.Join("models/multimodal/mm");
  ProgressLog log(d.Join("models/multimodal"), std::string(kStaging));
  // The caller's record names other files and sources; the row's are installed.
  Model handed = TestRow(server);
  // The id still matches the catalogue row, and that is all the installer takes from the record:
  // the escaping name must not be written and /evil must not be requested.
  handed.files = {{"../escaped", {server.Url("/evil")}, 0}};
  auto r = internal::InstallWith(dir, handed, log.fn(), Options({TestRow(server)}), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  // States() folds repeated states into one: there are at least four distinct counts below, yet
  // only three states here.
  EXPECT_EQ(log.States(), (std::vector<std::string>{"downloading", "validating", "ready"}));
  EXPECT_EQ(server.Requests("/evil"), 0);

  const std::vector<Progress> all = log.All();
  // The first report comes before any byte has arrived.
  EXPECT_EQ(all.front().downloaded, 0);
  std::vector<int64_t> counts;
  for (const Progress& p : all) {
    EXPECT_EQ(p.total, kRowSize);
    // Neighbouring reports may carry the same count, for instance on a change of state, so repeats
    // are dropped before positions in the list are compared.
    if (counts.empty() || counts.back() != p.downloaded) counts.push_back(p.downloaded);
  }
  // 100 bytes of the first file, which has no expected size, then the
  // second file's 5 bytes on a count of 0: the count falls back.
  ASSERT_GE(counts.size(), 4u);
  // The sequence starts 0, 100, 5. A finished file adds its expected size, not its received bytes:
  // the tokenizer file adds 0, so the graph's 5 bytes count from 0 again.
  EXPECT_EQ(counts[1], 100);
  EXPECT_EQ(counts[2], 5);
  // The finished graph counts as 10, not 5, which gives 10 + 1572864 = 1572874. The last report
  // keeps this number and is not raised to the total of 3000000.
  EXPECT_EQ(all.back().downloaded, 10 + kDataServed);

  // The staging directory was a sibling of the target, so a single entry here means it was renamed
  // or removed.
  EXPECT_EQ(Entries(d.Join("models/multimodal")), std::vector<std::string>{"mm"});
  // The marker is added by the installer and is not one of the row's files. It is what later lets
  // a copy holding extra files be recognised as the installer's own.
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{std::string(kInstallMarker), "model_q4.onnx",
                                                    "model_q4.onnx_data", "tokenizer_config.json"}));
  EXPECT_EQ(*ReadFile(path::Join(dir, "model_q4.onnx")), "graph");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Access is for the owner only, whatever the umask of the process running the test.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Valid now: ready at once, nothing fetched.
  ProgressLog again(d.Join("models/multimodal"), std::string(kStaging));
  ASSERT_TRUE(
      internal::InstallWith(dir, TestRow(server), again.fn(), Options({TestRow(server)}), {}).has_value());
  // A valid directory gives a single "ready" report, with no "downloading" or "validating" before
  // it.
  ASSERT_EQ(again.All().size(), 1u);
  EXPECT_EQ(again.Last().state, "ready");
  EXPECT_EQ(again.Last().downloaded, 0);
  EXPECT_EQ(again.Last().total, kRowSize);
  // The one request is from the first installation; the second added none.
  EXPECT_EQ(server.Requests("/hub/model_q4.onnx"), 1);
}

TEST(ModelInstallTest, SourcesComeFromTheEnvironmentOrTheMirror) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [](const std::string& p) {
    // Only the data file is missing from the hub, so falling back can be observed for one file
    // while the others still come from there.
    if (p.starts_with("/hub/") && p.ends_with("_data")) return Reply().Status(404);
    return FileReply(p);
  });
  // A base for every file: the hub and the mirror are never asked.
  const Environment base = {{"TAVIK_MULTIMODAL_SOURCES", server.Url("/base/")}};
  // A record with nothing but an id is enough, and so is an empty progress function. The file name
  // is appended to the base, giving /base/model_q4.onnx_data.
  auto r = internal::InstallWith(d.Join("a"), Model{.id = "mm-test"}, {},
                                 Options({TestRow(server)}, {}, base), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(server.Requests("/base/model_q4.onnx_data"), 1);
  EXPECT_EQ(server.Requests("/hub/model_q4.onnx"), 0);

  // The hub lacks the data file: the mirror serves it.
  r = internal::InstallWith(d.Join("b"), Model{.id = "mm-test"}, {}, Options({TestRow(server)}), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(server.Requests("/hub/model_q4.onnx_data"), 1);
  EXPECT_EQ(server.Requests("/mirror/model_q4.onnx_data"), 1);
  // Falling back is decided per file: the graph was served by the hub, so the mirror is not asked
  // for it even though it is asked for the data file.
  EXPECT_EQ(server.Requests("/mirror/model_q4.onnx"), 0);
  EXPECT_TRUE(ValidateModel(d.Join("b"), TestRow(server)).has_value());
}

TEST(ModelInstallTest, BadSourcesEndInErrorAndLeaveNothing) {
  TempDir d;
  MirrorServer plain(FileReply);
  // The handler needs the server's own address for its redirects, but the server is still being
  // constructed when the lambda is made. The pointer is captured by reference and must be set
  // before the first request.
  MirrorServer* self = nullptr;
  MirrorServer server(testsupport::LoopbackCert(), [&](const std::string& p) {
    // Takes the first path component as the case name: in "/gone/hub/model_q4.onnx_data" the
    // second slash is at 5, so substr(1, 4) gives "gone".
    const std::string c = p.substr(1, p.find('/', 1) - 1);
    const bool data = p.ends_with("_data");
    if (c.starts_with("hops") && data) {  // /hopsN/…: N redirects, then the file
      // Each hop lowers the number by one: /hops9 leads to /hops8/x_data and so on to /hops1,
      // which leads to /good, nine redirects in all. The intermediate name ends in "_data" so that
      // this branch catches it again.
      int left = std::stoi(c.substr(4));
      std::string next =
          left <= 1 ? "/good/model_q4.onnx_data" : "/hops" + std::to_string(left - 1) + "/x_data";
      return Reply().Status(302).Header("Location", self->Url(next));
    }
    if (c == "to-http" && data)
      return Reply().Status(302).Header("Location", plain.Url("/model_q4.onnx_data"));
    // The two sources fail differently, 404 from the hub and 503 from the mirror. The expected
    // message has 503, so the error of the last source tried is the one reported.
    if (c == "gone" && data) return Reply().Status(p.find("/hub/") != std::string::npos ? 404 : 503);
    // Announces 1000 bytes but sends 3, so the transfer ends early.
    if (c == "truncated" && data) return Reply().Body("abc").Length(1000);
    // One byte over the limit of 5000 that this case sets.
    if (c == "over" && data) return Reply().Body(std::string(5001, 'z'));
    // The transfer itself succeeds here; the size is rejected afterwards by validation, hence the
    // different wording of the expected error.
    if (c == "skeleton" && data) return Reply().Body(std::string(1000, 'd'));
    return FileReply(p);
  });
  self = &server;
  // Messages are compared by their beginning, because the end of a transfer error comes from the
  // HTTP library.
  struct Case {
    std::string name, want;  // want: "" for success, else the start of the message
    modelinstall::Limits limits = {};
  } const cases[] = {
      {"hops9", ""},
      {"to-http", ""},  // this installer follows a redirect to http
      {"hops10", "文件 model_q4.onnx_data 全部下载源失败: Get \"" + server.Url("/good/model_q4.onnx_data") +
                     "\": 下载重定向次数过多"},
      {"gone", "文件 model_q4.onnx_data 全部下载源失败: 模型文件下载: HTTP 503"},
      {"truncated", "文件 model_q4.onnx_data 全部下载源失败: Get \"" +
                        server.Url("/truncated/mirror/model_q4.onnx_data") + "\": transfer closed with"},
      {"over", "文件 model_q4.onnx_data 全部下载源失败: 模型文件超过 5000 字节上限", {.max_download = 5000}},
      {"skeleton",
       "模型文件校验失败: model_q4.onnx_data 尺寸 1000 远小于预期 2097152（疑似骨架或损坏文件，请重新下载）"},
  };
  // The case name is both the parent directory and the URL prefix, so no case sees the files of
  // another and the handler knows which fault to produce.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = d.Join(c.name);
    ProgressLog log(parent, std::string(kStaging));
    auto r = internal::InstallWith(path::Join(parent, "mm"), Model{.id = "mm-test"}, log.fn(),
                                   Options({TestRow(server, "/" + c.name)}, c.limits), {});
    log.ExpectOneFinalAfterCleanUp();
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Entries(parent), std::vector<std::string>{"mm"});
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(log.Last().state, "error");
    EXPECT_EQ(log.Last().error, r.error().message());
    // Neither the target nor a staging directory may remain, although the two small files had
    // already been fetched when the data file failed.
    EXPECT_EQ(Entries(parent), std::vector<std::string>{});
  }
}

TEST(ModelInstallTest, UnknownUnavailableAndUnsafeRows) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  // The first row has a reason for being unavailable and no files; the second has a working URL
  // but a name that leads out of the directory.
  const std::vector<Model> catalog = {
      {.id = "gone", .unavailable_reason = "已下架"},
      {.id = "escape", .files = {{"../escaped", {server.Url("/hub/model_q4.onnx")}, 0}}},
  };
  // `reports` tells whether progress had begun: a failed lookup returns without any report, while
  // the bad file name is found only after the lookup succeeded and is reported.
  struct Case {
    std::string id, want;
    bool reports;
  } const cases[] = {
      {"", "未知多模态模型 \"\"", false},  // the default model is not in this catalogue
      {"EMBEDDINGGEMMA-2", "未知多模态模型 \"EMBEDDINGGEMMA-2\"", false},
      {"gone", "模型 gone 不可用: 已下架", false},
      {"escape", "不安全的模型文件名 \"../escaped\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    int reports = 0;
    auto r = internal::InstallWith(d.Join("mm"), Model{.id = c.id}, [&](const Progress&) { ++reports; },
                                   Options(catalog), {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(reports > 0, c.reports);
  }
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{});
  // The URL of the "escape" row would have been served, so zero requests show that the name is
  // checked before anything is fetched.
  EXPECT_EQ(server.Requests("/hub/model_q4.onnx"), 0);
}

// What the installer made before is replaced: an incomplete earlier copy, a
// copy carrying our marker, and a leftover ".prev" of an interrupted run.
TEST(ModelInstallTest, OurOwnEarlierCopiesAreReplaced) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  // `make` receives the target path, not the parent, so that it can also create the sibling dir +
  // ".prev".
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
  } const cases[] = {
      {"an incomplete copy",
       [](const std::string& dir) {
         // The tokenizer file is missing, so the directory is not valid, but it holds nothing
         // except names from the row, which is enough to count as ours without a marker.
         OldCopy(dir, {"model_q4.onnx", "model_q4.onnx_data"});
       }},
      {"an empty directory", [](const std::string& dir) { OldCopy(dir, {}); }},
      {"a marked copy with more in it",
       [](const std::string& dir) {
         // "cache" is not a name from the row. The marker makes the difference: without it, an
         // unknown entry gets the directory refused, as in the test after this one.
         OldCopy(dir, {std::string(kInstallMarker), "model_q4.onnx"});
         ASSERT_TRUE(MakeDirs(path::Join(dir, "cache")).has_value());
       }},
      {"a leftover .prev",
       [](const std::string& dir) {
         OldCopy(dir, {"model_q4.onnx"});
         OldCopy(dir + ".prev", {std::string(kInstallMarker), "model_q4.onnx_data"});
       }},
      {"only a leftover .prev",
       [](const std::string& dir) { OldCopy(dir + ".prev", {"model_q4.onnx_data"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = d.Join(c.name);
    const std::string dir = path::Join(parent, "mm");
    c.make(dir);
    ProgressLog log(parent, std::string(kStaging));
    auto r = internal::InstallWith(dir, Model{.id = "mm-test"}, log.fn(), Options({TestRow(server)}), {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    log.ExpectOneFinalAfterCleanUp();
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"mm"});  // no .prev survives
    // An old file would read "old model_q4.onnx", so this shows replaced content and not just a
    // present name.
    EXPECT_EQ(*ReadFile(path::Join(dir, "model_q4.onnx")), "graph");
    EXPECT_TRUE(ValidateModel(dir, TestRow(server)).has_value());
  }
}

// The model directory setting may name any folder. One that is not ours is
// refused before anything is downloaded and left byte for byte as it was;
// so is a ".prev" we did not make.
TEST(ModelInstallTest, FoldersThatAreNotOursAreRefusedAndLeftIntact) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  // `refused` selects which of the two paths the error has to name.
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> make;
    std::string refused;  // "dir" or "prev"
  } const cases[] = {
      {"a folder of videos", [](const std::string& dir) { UserFolder(dir); }, "dir"},
      {"model files beside a video",
       [](const std::string& dir) {
         // One unknown file is enough for refusal, even though the other is a genuine model file
         // name and no marker is present.
         OldCopy(dir, {"model_q4.onnx"});
         ASSERT_TRUE(WriteFile(path::Join(dir, "clip.mov"), "v").has_value());
       },
       "dir"},
      {"a folder named like a model file",
       [](const std::string& dir) {
         // A matching name does not suffice: the entry is a directory where the row has a file,
         // and the user's files lie inside it.
         OldCopy(dir, {"model_q4.onnx"});
         UserFolder(path::Join(dir, "tokenizer_config.json"));
       },
       "dir"},
      {"a file", [](const std::string& dir) { ASSERT_TRUE(WriteFile(dir, "a document").has_value()); },
       "dir"},
      {"a link to a folder of videos",
       [](const std::string& dir) {
         // The link's target lies under the same parent, so the fingerprint covers the linked
         // videos too.
         UserFolder(dir + "-videos");
         ASSERT_EQ(::symlink((dir + "-videos").c_str(), dir.c_str()), 0);
       },
       "dir"},
      {"a .prev of the user's", [](const std::string& dir) { UserFolder(dir + ".prev"); }, "prev"},
      {"a .prev of the user's beside our incomplete copy",
       [](const std::string& dir) {
         OldCopy(dir, {"model_q4.onnx"});
         UserFolder(dir + ".prev");
       },
       "prev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = d.Join(c.name);
    // The case "a file" writes straight to `dir` and has no step of its own that creates the
    // parent.
    ASSERT_TRUE(MakeDirs(parent).has_value());
    const std::string dir = path::Join(parent, "mm");
    c.make(dir);
    // Taken after `make` and before the installation, so it describes exactly what the user had.
    const std::string before = TreeFingerprint(parent);
    ProgressLog log(parent, std::string(kStaging));
    auto r = internal::InstallWith(dir, Model{.id = "mm-test"}, log.fn(), Options({TestRow(server)}), {});
    ASSERT_FALSE(r.has_value());
    const std::string named = c.refused == "prev" ? dir + ".prev" : dir;
    // The trailing space keeps the two paths apart: ".../mm " does not occur in ".../mm.prev ", so
    // an error about the backup cannot pass for one about the directory.
    EXPECT_NE(r.error().message().find(named + " "), std::string::npos) << r.error().message();
    EXPECT_TRUE(
        r.error().message().starts_with(c.refused == "prev" ? "多模态模型目录的备份路径" : "多模态模型目录 "))
        << r.error().message();
    // No "downloading" comes first: the refusal precedes all transfers.
    EXPECT_EQ(log.States(), std::vector<std::string>{"error"});
    log.ExpectOneFinalAfterCleanUp();
    EXPECT_EQ(TreeFingerprint(parent), before);
  }
  // The tokenizer file is the first of the row, so zero requests for it over all the cases mean
  // that no download was started.
  EXPECT_EQ(server.Requests("/hub/tokenizer_config.json"), 0);

  // A valid directory with the user's files beside the model is used as it is.
  const std::string shared = d.Join("shared/mm");
  OldCopy(shared, {"tokenizer_config.json", "model_q4.onnx"});
  // The data file gets its full expected size, and with the other two present the directory is
  // valid. Validity is looked at before ownership: with a file missing, the unmarked directory and
  // its "videos" would be refused.
  ASSERT_TRUE(WriteFile(path::Join(shared, "model_q4.onnx_data"), std::string(kDataSize, 'd')).has_value());
  UserFolder(path::Join(shared, "videos"));
  const std::string before = TreeFingerprint(d.Join("shared"));
  ASSERT_TRUE(
      internal::InstallWith(shared, Model{.id = "mm-test"}, {}, Options({TestRow(server)}), {}).has_value());
  EXPECT_EQ(TreeFingerprint(d.Join("shared")), before);
}

// When the new copy cannot be put in place, the old one goes back.
TEST(ModelInstallTest, AFailedPublicationPutsTheOldCopyBack) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  const std::string dir = d.Join("mm");
  OldCopy(dir, {"model_q4.onnx"});
  const std::string before = TreeFingerprint(d.path());
  // Calls the publishing step directly with a staging path that does not exist, so the rename into
  // place is certain to fail.
  auto r = internal::PublishSwap(d.Join("staged-but-gone"), dir, TestRow(server));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "发布多模态模型目录: rename " + d.Join("staged-but-gone") + " " + dir +
                                     ": no such file or directory");
  EXPECT_EQ(TreeFingerprint(d.path()), before);
  // The old copy is back under its own name and no ".prev" stays behind.
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"mm"});
}

TEST(ModelInstallTest, CancellingMidDownloadLeavesTheOldCopy) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [](const std::string& p) {
    Reply r = FileReply(p);
    // The data reply stops after 20 bytes until Release(), which keeps the download open for as
    // long as the test needs.
    return p.ends_with("_data") ? r.HoldAfter(20) : r;
  });
  const std::string dir = d.Join("mm");
  // An incomplete copy, so the installer has to download instead of reporting ready at once.
  OldCopy(dir, {"model_q4.onnx"});
  const std::string before = TreeFingerprint(d.path());
  CancelSource src;
  ProgressLog log(d.path(), std::string(kStaging));
  // The window of 11 to 30 is met by the data file alone: the tokenizer's 100 lies above it and
  // the graph's 5 below it.
  log.on = [&](const Progress& p) {
    // The first piece of the held data file: the count of the graph's 10
    // expected bytes plus at most 20.
    if (p.state == "downloading" && p.downloaded > 10 && p.downloaded <= 30) src.Cancel();
  };
  auto r =
      internal::InstallWith(dir, Model{.id = "mm-test"}, log.fn(), Options({TestRow(server)}), src.context());
  // Comes before the ASSERT, which may leave the test early; the held reply is let go either way.
  server.Release();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(log.Last().state, "cancelled");
  EXPECT_EQ(log.Last().error, "context canceled");
  log.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(TreeFingerprint(d.path()), before);
  // Cancelling is not treated as a failed source, so the mirror is not tried next.
  EXPECT_EQ(server.Requests("/mirror/model_q4.onnx_data"), 0);
}

// Two installations into one directory: both succeed and the last to
// finish wins; nothing is left beside the model.
TEST(ModelInstallConcurrencyTest, TwoInstallsOfOneModel) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), [](const std::string& p) {
    Reply r = FileReply(p);
    return p.ends_with("_data") ? r.HoldAfter(20) : r;
  });
  const std::string dir = d.Join("mm");
  // Counts the installations that have reached the held data file. The server lets go only at two,
  // so both are certain to be downloading at the same time.
  std::atomic<int> arriving{0};
  // "none" stands in for the staging prefix because one installation may finish while the other's
  // staging directory still lies in the same parent.
  ProgressLog log_a(d.path(), "none"), log_b(d.path(), "none");
  auto run = [&](ProgressLog& log, Result<void>& out) {
    // Lets each installation count once, however many reports fall into the window. The callback
    // refers to this local, so it must not be called after `run` returns.
    std::atomic<bool> counted{false};
    log.on = [&](const Progress& p) {
      const bool in_data = p.downloaded > 10 && p.downloaded <= 30;  // held after 20 bytes
      // The exchange comes last, so a report outside the window does not use up the single count.
      if (p.state != "downloading" || !in_data || counted.exchange(true)) return;
      // The atomic increment gives the value 2 to just one thread, so the release happens once.
      if (++arriving == 2) server.Release();
    };
    out = internal::InstallWith(dir, Model{.id = "mm-test"}, log.fn(), Options({TestRow(server)}), {});
  };
  // Starting from an error makes an installation that never stored its result fail the checks
  // below.
  Result<void> a = Fail("not run"), b = Fail("not run");
  {
    // The threads join at the end of this scope, so `a` and `b` are read only after both have been
    // written.
    std::jthread ta([&] { run(log_a, a); });
    std::jthread tb([&] { run(log_b, b); });
  }
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  log_a.ExpectOneFinalAfterCleanUp();
  log_b.ExpectOneFinalAfterCleanUp();
  // Each installation fetches the file for itself; neither picks up the other's download.
  EXPECT_EQ(server.Requests("/hub/model_q4.onnx_data"), 2);
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"mm"});
  EXPECT_TRUE(ValidateModel(dir, TestRow(server)).has_value());
}

// GoogleTest skips names starting with DISABLED_ in normal runs. This body is run by name in a
// child process started by InstallAfterAKilledOne.
TEST(ModelInstallTest, DISABLED_ChildInstall) {
  const Environment env = Environment::Process();
  ProgressFn tell = [](const Progress& p) {
    // A count above 10 means that bytes are arriving, so the parent's kill falls into the
    // download.
    if (p.state == "downloading" && p.downloaded > 10) testsupport::TellParentReady();
  };
  // The server's address through the documented variable.
  (void)internal::InstallWith(
      std::string(env.Get("TEST_DIR")), Model{.id = ""}, tell,
      {.environment = [env] { return env; }, .downloader = &testsupport::LoopbackDownloader()}, {});
}

// A child killed while it downloads the built-in model (from a base given in
// TAVIK_MULTIMODAL_SOURCES) leaves its staging directory; the next
// installation clears it away and succeeds.
TEST(ModelInstallTest, InstallAfterAKilledOne) {
  TempDir d;
  MirrorServer server(testsupport::LoopbackCert(), FileReply);
  const std::string dir = d.Join("mm");
  // The name must stay equal to that of the child test, and the two variables are the only way the
  // child learns its directory and server.
  auto killed = testsupport::RunChildUntilReadyThenKill(
      "ModelInstallTest.DISABLED_ChildInstall",
      {{"TEST_DIR", dir}, {"TAVIK_MULTIMODAL_SOURCES", server.Url("/hub/")}});
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  std::vector<std::string> left = Entries(d.path());
  // One entry, the staging directory: the killed run never got as far as creating "mm".
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(kStaging)) << left[0];

  ProgressLog log(d.path(), std::string(kStaging));
  // This row is a different model from the one the child was installing, so clearing leftovers
  // does not depend on the model id.
  auto r = internal::InstallWith(dir, Model{.id = "mm-test"}, log.fn(), Options({TestRow(server)}), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  log.ExpectOneFinalAfterCleanUp();
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"mm"});
}

TEST(ModelInstallTest, DefaultDirectory) {
  // The base comes from config at run time, so only the part below the data directory is fixed
  // here.
  EXPECT_EQ(DefaultCacheDir(),
            path::Join({config::DefaultDataDir(), "models", "multimodal", "embeddinggemma-2"}));
}

}  // namespace
}  // namespace tavik::multimodal
