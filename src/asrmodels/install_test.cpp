/*
 * Exercises installation end to end: Python scripts build archives in a temporary directory, a
 * loopback HTTPS server serves them, and InstallRow installs them through a downloader that
 * accepts the suite's certificate. A Recorder collects the progress reports and can act on one,
 * which lets a test cancel, or change the disk, at a chosen step. Held replies and child processes
 * give the concurrent and killed installations a fixed order. Many tests end by listing the
 * directory, so that a leftover lock file or working directory shows up.
 */
#include "asrmodels/install.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "asrmodels/downloader.h"
#include "asrmodels/https_test_server.h"
#include "asrmodels/validate.h"
#include "base/file.h"
#include "base/format.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "tests/support/programs.h"

namespace tavik::asrmodels {
namespace {

using testing::HttpsTestServer;
using testing::Reply;

using testsupport::TempDir;

// The script runs in `dir`, so it can use bare file names, and a make.py stays there that
// directory listings have to allow for. ASSERT_TRUE leaves only this helper: the caller goes on
// after a failure, with the test marked as failed.
void RunPython(const std::string& dir, const std::string& script) {
  auto ran = testsupport::RunPythonIn(dir, "import io, os, tarfile, zipfile\n" + script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// Python: add(t, name, data) to a tar, zadd(z, name, data) to a zip, and a
// model file big enough to pass validation.
const std::string kPy = R"(
ONNX = bytes(range(256)) * 8
def add(t, name, data=b'', typ=tarfile.REGTYPE, link=''):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link
    ti.mode = 0o755 if typ == tarfile.DIRTYPE else 0o644
    has_data = typ in (tarfile.REGTYPE, tarfile.CONTTYPE)
    ti.size = len(data) if has_data else 0
    t.addfile(ti, io.BytesIO(data) if has_data else None)
def zadd(z, name, data=b'', mode=0o100644):
    i = zipfile.ZipInfo(name); i.create_system = 3; i.external_attr = mode << 16
    z.writestr(i, data, zipfile.ZIP_DEFLATED)
)";

// Makes `name` (a .tar.bz2 unless the name says otherwise) whose members are
// added by `body`, Python statements using `t`.
std::string Archive(const TempDir& d, const std::string& name, const std::string& body,
                    const std::string& mode = "w:bz2", const std::string& format = "GNU_FORMAT") {
  // `format` goes into the script unquoted, so a caller can add further arguments after it, as the
  // pax header case does with pax_headers.
  std::string script = kPy + "with tarfile.open('" + name + "', '" + mode +
                       "', format=tarfile." + format + ") as t:\n";
  // Each line is indented by four spaces to sit inside the with block, so `body` must start its
  // statements at the margin.
  for (const std::string& line : strings::Split(body, "\n")) {
    if (!line.empty()) script += "    " + line + "\n";
  }
  RunPython(d.path(), script);
  return *ReadFile(d / name);
}

// Two members the row requires and two it does not, under one top directory. ONNX is 256 * 8 =
// 2048 bytes, above the 1024-byte minimum for a model file.
const std::string kGood = R"(add(t, 'test-model/', typ=tarfile.DIRTYPE)
add(t, 'test-model/model.int8.onnx', ONNX)
add(t, 'test-model/tokens.txt', b'a 0\nb 1\n')
add(t, 'test-model/README.md', b'not wanted')
add(t, 'test-model/test_wavs/0.wav', b'RIFF'))";

Model TestRowAt(const std::string& url) {
  Model m;
  m.id = "test-model";
  m.url = url;
  m.variant = "int8";
  // The values are the file names the archive must supply. unavailable_reason stays empty,
  // otherwise the installation would be refused at the start.
  m.files = {{"sense-voice-model", "model.int8.onnx"}, {"tokens", "tokens.txt"}};
  return m;
}

Model TestRow(const HttpsTestServer& s, const std::string& path = "/test-model.tar.bz2") {
  return TestRowAt(s.Url(path));
}

// Reports may arrive on another thread, hence the mutex. The function from fn() keeps a pointer to
// the recorder, which must outlive it.
struct Recorder {
  std::mutex mu;
  std::vector<Progress> seen;
  std::function<void(const Progress&)> on;  // called after recording
  ProgressFn fn() {
    return [this](const Progress& p) {
      {
        std::lock_guard lock(mu);
        seen.push_back(p);
      }
      // Called with the mutex released, so the hook may call States or Last.
      if (on) on(p);
    };
  }
  std::vector<std::string> States() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Progress& p : seen) {
      // Runs of one state are folded: downloading, downloading, ready becomes downloading, ready.
      // The number of download reports depends on timing and could not be compared exactly.
      if (out.empty() || out.back() != p.state) out.push_back(p.state);
    }
    return out;
  }
  // Needs at least one report; back() on an empty vector is undefined.
  Progress Last() {
    std::lock_guard lock(mu);
    return seen.back();
  }
};

// Sorted because readdir gives no order. Names starting with a dot are listed, so a leftover
// ".asr-install-" directory is seen. A path that cannot be opened as a directory gives an empty
// list, the same as an empty directory.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The certificate is made once for the suite, since each one costs a run of the openssl command.
class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cert_dir_ = new TempDir();
    cert_ = new testing::TestCert(testing::MakeTestCert(cert_dir_->path()));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete cert_dir_;
  }
  // The server's certificate is self-signed, so it serves as its own CA here.
  internal::Downloader Client() const { return internal::Downloader({.ca_file = cert_->cert_file}); }

  Result<void> Run(const std::string& dest, const Model& row, Recorder& rec, const Context& ctx = {}) {
    // The recorder's function and the downloader are temporaries; they live until InstallRow
    // returns, which is as long as they are needed.
    return internal::InstallRow(dest, row, rec.fn(), ctx, Client());
  }

  static TempDir* cert_dir_;
  static testing::TestCert* cert_;
};
TempDir* InstallTest::cert_dir_ = nullptr;
testing::TestCert* InstallTest::cert_ = nullptr;

TEST_F(InstallTest, InstallsOnlyRequiredFilesAndPublishesOnce) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  // The handler refers to `archive`, which is declared first and therefore outlives the server's
  // threads.
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  Recorder rec;
  std::string dest = d / "models/asr/test-model";
  auto r = Run(dest, TestRow(server), rec);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(rec.States(), (std::vector<std::string>{"downloading", "extracting", "validating", "ready"}));
  // The last report is "ready", and it still carries the counts of the download.
  EXPECT_EQ(rec.Last().downloaded, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(rec.Last().total, static_cast<int64_t>(archive.size()));
  EXPECT_EQ(Entries(dest), (std::vector<std::string>{"model.int8.onnx", "tokens.txt"}));
  EXPECT_EQ(*ReadFile(path::Join(dest, "tokens.txt")), "a 0\nb 1\n");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // Group and other permissions have to be there whatever umask the test runs under.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Neither the working directory nor the lock file stays behind.
  EXPECT_EQ(Entries(d / "models/asr"), (std::vector<std::string>{"test-model"}));

  // Once there, it is validated and nothing is downloaded again.
  Recorder again;
  ASSERT_TRUE(Run(dest, TestRow(server), again).has_value());
  // No "validating" here: an existing destination is checked without that report, and the count
  // below stays at the one request of the first run.
  EXPECT_EQ(again.States(), (std::vector<std::string>{"ready"}));
  EXPECT_EQ(server.Requests("/test-model.tar.bz2"), 1);
}

TEST_F(InstallTest, IncompleteDestinationIsLeftAlone) {
  TempDir d;
  // The reply does not matter: the count at the end shows that the server was not asked.
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Status(500); });
  std::string dest = d / "m";
  ASSERT_TRUE(MakeDirs(dest).has_value());
  ASSERT_TRUE(WriteFile(path::Join(dest, "tokens.txt"), "ab").has_value());
  Recorder rec;
  auto r = Run(dest, TestRow(server), rec);
  ASSERT_FALSE(r.has_value());
  // The whole message is compared, because it tells the user which directory to delete and which
  // file is missing.
  std::string want = "托管目录已存在但内容不完整：" + dest + "（必需文件 model.int8.onnx: lstat " +
                     path::Join(dest, "model.int8.onnx") +
                     ": no such file or directory）；确认无需保留后删除该目录再重试";
  EXPECT_EQ(r.error().message(), want);
  EXPECT_EQ(rec.Last().state, "error");
  EXPECT_EQ(rec.Last().error, want);
  EXPECT_EQ(Entries(dest), (std::vector<std::string>{"tokens.txt"}));
  EXPECT_EQ(server.Requests("/test-model.tar.bz2"), 0);
}

TEST_F(InstallTest, ServerAndTransportFailures) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  // The handler needs the server's address, which is unknown until the server has been
  // constructed, so it goes through this pointer, set just after.
  HttpsTestServer* self = nullptr;
  HttpsTestServer server(*cert_, [&](const std::string& p) {
    if (p == "/missing.tar.bz2") return Reply().Status(404).Body("nope");
    // Announces the full length but delivers 100 bytes.
    if (p == "/short.tar.bz2") return Reply().Body(archive.substr(0, 100)).Length(archive.size());
    if (p == "/to-http.tar.bz2") {
      return Reply().Status(302).Header("Location", "http://127.0.0.1:1/x.tar.bz2");
    }
    if (p.starts_with("/hop")) {  // /hopN redirects N more times
      // For "/hop8.tar.bz2" stoi reads "8.tar.bz2" and stops at the dot, giving 8.
      int left = std::stoi(p.substr(4));
      std::string next = left == 0 ? "/test-model.tar.bz2" : "/hop" + std::to_string(left - 1) + ".tar.bz2";
      // The last hop sends a relative Location and the earlier ones absolute addresses, so both
      // forms are followed.
      return Reply().Status(301).Header("Location", left == 0 ? next : self->Url(next));
    }
    // One byte over the limit: 8589934592 + 1. No such body exists; the announced length alone
    // must cause the refusal.
    if (p == "/huge.tar.bz2") return Reply().Length((8LL << 30) + 1);
    if (p == "/page.tar.bz2") return Reply().Body("<html>");
    return Reply().Body(archive);
  });
  self = &server;
  struct Case {
    std::string name, path, want;  // want: "" for success, else a part of the message
  } cases[] = {
      {"404", "/missing.tar.bz2", "模型压缩包下载: HTTP 404"},
      {"body cut short", "/short.tar.bz2", "Get \"" + server.Url("/short.tar.bz2") + "\": "},
      {"redirect to http", "/to-http.tar.bz2",
       "Get \"http://127.0.0.1:1/x.tar.bz2\": 下载重定向必须使用 HTTPS"},
      {"nine redirects", "/hop8.tar.bz2", ""},
      {"ten redirects", "/hop9.tar.bz2", "下载重定向次数过多"},
      {"announced too big", "/huge.tar.bz2", "模型压缩包超过 8589934592 字节上限"},
      {"not an archive", "/page.tar.bz2", "bzip2 data invalid"},
  };
  // /hop8 redirects through /hop7 down to /hop0 and on to the archive: nine redirects, ten
  // requests, just within the policy. /hop9 needs an eleventh request and fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dest = d / ("out-" + c.name);
    Model row = TestRow(server, c.path);
    row.url = server.Url(c.path);
    Recorder rec;
    auto r = Run(dest, row, rec);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Compared as a part of the message, since some of the texts stand inside a longer one.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(rec.Last().state, "error");
    EXPECT_EQ(rec.Last().error, r.error().message());
  }
  // Only the successful destination is there; no working directory, no lock.
  EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"a.tar.bz2", "make.py", "out-nine redirects"}));
}

TEST_F(InstallTest, BadAddressesFailBeforeAnyRequest) {
  TempDir d;
  // In turn: a scheme that is not allowed, an empty host, a user and password in the address, and
  // text that is no address. All four give the same message.
  for (std::string url : {"ftp://h/x.tar.bz2", "https:///x.tar.bz2", "https://u:p@h/x.tar.bz2", "::"}) {
    Model m;
    m.id = "test-model";
    m.url = url;
    m.files = {{"tokens", "tokens.txt"}};
    Recorder rec;
    auto r = Run(d / "m", m, rec);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message(), "下载地址无效") << url;
  }
}

struct ArchiveCase {
  std::string name;
  std::string body;  // Python statements adding members to `t`
  std::string want;  // exact message; "" for success
  std::string format = "GNU_FORMAT";
};

// Accepted layouts put the required files at the top or together under one directory, with or
// without a leading "./". In the last case 2 bytes are already unpacked when a member claims 2**63
// - 1, so adding the two would overflow int64; the size limit has to hold without relying on that
// sum.
TEST_F(InstallTest, ArchiveContents) {
  const ArchiveCase cases[] = {
      {"files at the top", "add(t, 'model.int8.onnx', ONNX)\nadd(t, 'tokens.txt', b'ab')", ""},
      {"root entries", "add(t, '.', typ=tarfile.DIRTYPE)\nadd(t, './x/model.int8.onnx', ONNX)\n"
                       "add(t, './x/tokens.txt', b'ab')",
       ""},
      {"mixed top directories",
       "add(t, 'test-model/model.int8.onnx', ONNX)\nadd(t, 'tokens.txt', b'ab')",
       "压缩包内模型目录结构不一致"},
      {"two top directories", "add(t, 'a/model.int8.onnx', ONNX)\nadd(t, 'b/tokens.txt', b'ab')",
       "压缩包内模型目录结构不一致"},
      {"dot dot", "add(t, '../evil', b'x')", "压缩包内不安全的路径 \"../evil\""},
      {"absolute", "add(t, '/etc/x', b'x')", "压缩包内不安全的路径 \"/etc/x\""},
      {"symlink", "add(t, 'x/tokens.txt', typ=tarfile.SYMTYPE, link='/etc/passwd')",
       "压缩包内不允许链接与特殊成员: x/tokens.txt"},
      {"hard link", "add(t, 'x/tokens.txt', typ=tarfile.LNKTYPE, link='x/a')",
       "压缩包内不允许链接与特殊成员: x/tokens.txt"},
      {"fifo", "add(t, 'p', typ=tarfile.FIFOTYPE)", "压缩包内不允许链接与特殊成员: p"},
      {"root file", "add(t, '.', b'x')", "压缩包根目录不合法"},
      {"duplicate", "add(t, 'x/tokens.txt', b'ab')\nadd(t, 'x/tokens.txt', b'cd')",
       "压缩包内必需文件重复: tokens.txt"},
      {"missing file fails validation", "add(t, 'x/tokens.txt', b'ab')\nadd(t, 'x/other.onnx', ONNX)",
       "必需文件 model.int8.onnx: lstat "},
      {"pax global header", "add(t, 'x/tokens.txt', b'ab')", "压缩包内不允许链接与特殊成员: ",
       "PAX_FORMAT, pax_headers={'comment': 'global'}"},
      {"contiguous file", "add(t, 'x/tokens.txt', b'ab', typ=tarfile.CONTTYPE)",
       "压缩包内不允许链接与特殊成员: x/tokens.txt"},
      // A header only: the size is never backed by data.
      {"size near the top of int64",
       "add(t, 'x/tokens.txt', b'ab')\nhuge = tarfile.TarInfo('x/model.int8.onnx'); huge.size = 2**63 - 1\n"
       "t.fileobj.write(huge.tobuf(tarfile.GNU_FORMAT))",
       "压缩包解压后超过大小上限"},
  };
  TempDir d;
  std::map<std::string, std::string> archives;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Archives are named after the index of their case, so the request path alone picks the reply.
    archives["/" + std::to_string(i) + ".tar.bz2"] =
        Archive(d, std::to_string(i) + ".tar.bz2", cases[i].body, "w:bz2", cases[i].format);
  }
  HttpsTestServer server(*cert_, [&](const std::string& p) { return Reply().Body(archives[p]); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ArchiveCase& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string dest = d / ("out" + std::to_string(i));
    Recorder rec;
    auto r = Run(dest, TestRow(server, "/" + std::to_string(i) + ".tar.bz2"), rec);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Entries(dest), (std::vector<std::string>{"model.int8.onnx", "tokens.txt"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // An absent destination also lists as empty, so this holds whether or not a directory was ever
    // made.
    EXPECT_EQ(Entries(dest), std::vector<std::string>{});
  }
  // With 15 cases that is 15 archives, make.py and the outputs of the two successful cases, 18
  // names. A leftover lock or working directory would raise the count.
  EXPECT_EQ(Entries(path::Dir(d / "x")).size(), std::size(cases) + 3);  // archives, make.py, 2 outputs
  struct stat st;
  // "../evil" would have landed beside the temporary directory if it had been unpacked relative to
  // it.
  EXPECT_NE(::lstat(path::Join(path::Dir(d.path()), "evil").c_str(), &st), 0);
}

struct FormatCase {
  std::string name;
  std::string url_path;  // the row's address path; its ending picks the format
  std::string script;    // Python writing the served file to OUT
  std::string want;      // start of the message; "" for success
  std::map<std::string, std::string> files = {{"sense-voice-model", "model.int8.onnx"},
                                              {"tokens", "tokens.txt"}};
};

// The formats besides tar.bz2, and a download that is the one model file.
TEST_F(InstallTest, ZipGzipAndBareFiles) {
  // A download that is itself the model file is accepted only for a row with one required file
  // whose name the address ends in, query aside; the last cases below vary each condition.
  const std::map<std::string, std::string> kOneFile = {{"sense-voice-model", "model.int8.onnx"}};
  const FormatCase cases[] = {
      {"zip under a top directory", "/test-model.zip", R"(
with zipfile.ZipFile(OUT, 'w') as z:
    zadd(z, 'test-model/', mode=0o40755)
    zadd(z, 'test-model/model.int8.onnx', ONNX)
    zadd(z, 'test-model/tokens.txt', b'ab')
    zadd(z, 'test-model/README.md', b'not wanted'))", ""},
      {"zip at the top, ending in capitals", "/TEST-MODEL.ZIP", R"(
with zipfile.ZipFile(OUT, 'w') as z:
    zadd(z, 'tokens.txt', b'ab')
    zadd(z, 'model.int8.onnx', ONNX))", ""},
      {"zip symbolic link", "/link.zip", R"(
with zipfile.ZipFile(OUT, 'w') as z:
    zadd(z, 'x/model.int8.onnx', ONNX)
    zadd(z, 'x/tokens.txt', b'/etc/passwd', mode=0o120777))", "压缩包内不允许链接与特殊成员: x/tokens.txt"},
      {"zip unsafe path", "/evil.zip", R"(
with zipfile.ZipFile(OUT, 'w') as z:
    zadd(z, '../evil', b'x'))", "压缩包内不安全的路径 \"../evil\""},
      {"zip mixed top directories", "/mixed.zip", R"(
with zipfile.ZipFile(OUT, 'w') as z:
    zadd(z, 'a/model.int8.onnx', ONNX)
    zadd(z, 'tokens.txt', b'ab'))", "压缩包内模型目录结构不一致"},
      {"not a zip", "/page.zip", "open(OUT, 'wb').write(b'<html>not found</html>')", "zip: "},
      {"tar.gz under a top directory", "/test-model.tar.gz", R"(
with tarfile.open(OUT, 'w:gz') as t:
    add(t, 'test-model/model.int8.onnx', ONNX)
    add(t, 'test-model/tokens.txt', b'ab'))", ""},
      {"tgz with a query", "/test-model.tgz?download=1", R"(
with tarfile.open(OUT, 'w:gz') as t:
    add(t, 'model.int8.onnx', ONNX)
    add(t, 'tokens.txt', b'ab'))", ""},
      {"tar.gz link", "/link.tar.gz", R"(
with tarfile.open(OUT, 'w:gz') as t:
    add(t, 'x/tokens.txt', typ=tarfile.SYMTYPE, link='/etc/passwd'))", "压缩包内不允许链接与特殊成员: x/tokens.txt"},
      {"tar.gz that is no gzip", "/bad.tar.gz", "open(OUT, 'wb').write(b'<html>not found</html>')",
       "gzip: incorrect header check"},
      {"tar.gz cut short", "/cut.tar.gz", R"(
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w:gz') as t:
    add(t, 'model.int8.onnx', os.urandom(8192))
open(OUT, 'wb').write(buf.getvalue()[:2000]))", "unexpected EOF"},
      {"bare file", "/dl/model.int8.onnx", "open(OUT, 'wb').write(ONNX)", "", kOneFile},
      {"bare file with a query", "/dl/model.int8.onnx?raw=1", "open(OUT, 'wb').write(ONNX)", "", kOneFile},
      {"bare file too small", "/small/model.int8.onnx", "open(OUT, 'wb').write(b'x' * 100)",
       "必需文件 model.int8.onnx: 文件过小（100 字节，最少 1024）", kOneFile},
      {"bare file of another name", "/dl/other.onnx", "open(OUT, 'wb').write(ONNX)", "不支持的模型压缩包格式",
       kOneFile},
      {"bare file for a model of two files", "/two/model.int8.onnx", "open(OUT, 'wb').write(ONNX)",
       "不支持的模型压缩包格式"},
      {"ending of the query only", "/dl/model?f=x.zip", "open(OUT, 'wb').write(ONNX)", "不支持的模型压缩包格式"},
  };
  TempDir d;
  // A single Python run writes the files of every case: each script finds its own file name in
  // OUT, which is set just before it.
  std::string script = kPy;
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += "OUT = 'served" + std::to_string(i) + "'\n" + cases[i].script + "\n";
  }
  RunPython(d.path(), script);
  std::map<std::string, std::string> served;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Keyed by the path with its query, since that is what the server hands to the handler and
    // counts by.
    served[cases[i].url_path] = *ReadFile(d / ("served" + std::to_string(i)));
  }
  HttpsTestServer server(*cert_, [&](const std::string& p) { return Reply().Body(served.at(p)); });
  for (size_t i = 0; i < std::size(cases); ++i) {
    const FormatCase& c = cases[i];
    SCOPED_TRACE(c.name);
    Model row = TestRow(server, c.url_path);
    row.files = c.files;
    std::string dest = d / ("out" + std::to_string(i));
    Recorder rec;
    auto r = Run(dest, row, rec);
    // Holds for the unsupported formats as well: they are refused only after the file has been
    // fetched.
    EXPECT_EQ(server.Requests(c.url_path), 1);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      std::vector<std::string> want;
      for (const auto& [key, file] : c.files) want.push_back(file);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Entries(dest), want);
      // The first bytes of ONNX. The length is given explicitly because a C string would end at
      // the leading zero byte.
      EXPECT_EQ(ReadFile(path::Join(dest, "model.int8.onnx"))->substr(0, 4), std::string("\0\1\2\3", 4));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_EQ(rec.Last().state, "error");
    // A failed installation must not leave something that would later pass as an installed model.
    EXPECT_FALSE(Validate(dest, row).has_value());
  }
  // Only published destinations are left: no working directory, no lock.
  for (const std::string& e : Entries(d.path())) {
    // A lock here would be named "outN.install-lock" and pass the first test, so this mainly
    // catches the ".asr-install-" directories.
    EXPECT_TRUE(e.starts_with("out") || e.starts_with("served") || e == "make.py") << e;
  }
}

// Something appears at the destination while the archive is unpacked and
// validated, put there by another program: it is neither replaced nor
// changed, and nothing of the installation stays behind.
TEST_F(InstallTest, DestinationAppearingDuringInstallIsNotReplaced) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dest)> make;
  } cases[] = {
      {"directory", [](const std::string& dest) {
         ASSERT_TRUE(MakeDirs(dest).has_value());
         ASSERT_TRUE(WriteFile(path::Join(dest, "theirs"), "keep").has_value());
       }},
      {"file", [](const std::string& dest) { ASSERT_TRUE(WriteFile(dest, "keep").has_value()); }},
      {"dangling link", [](const std::string& dest) { ASSERT_EQ(::symlink("nowhere", dest.c_str()), 0); }},
  };
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string parent = d / ("models-" + c.name);
    std::string dest = path::Join(parent, "test-model");
    Recorder rec;
    // The hook runs on the installing thread between unpacking and Publish. The check for an
    // existing destination has already passed by then, so it is the rename that must refuse.
    rec.on = [&](const Progress& p) {
      if (p.state == "validating") c.make(dest);
    };
    auto r = Run(dest, TestRow(server), rec);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "安装期间目标目录已出现，不覆盖");
    EXPECT_EQ(rec.States(), (std::vector<std::string>{"downloading", "extracting", "validating", "error"}));
    EXPECT_EQ(rec.Last().error, "安装期间目标目录已出现，不覆盖");
    // The lock file and the working directory are siblings of the destination, so either would
    // show up here.
    EXPECT_EQ(Entries(parent), std::vector<std::string>{"test-model"});
    struct stat st;
    // lstat looks at the entry itself; stat would follow the dangling link and fail.
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(Entries(dest), std::vector<std::string>{"theirs"});
    } else if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(*ReadFile(dest), "keep");
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
  }
}

TEST_F(InstallTest, TooManyMembers) {
  TempDir d;
  // 100001 directories carry no data and are not wanted by the row, so the installation fails on
  // the number of members alone.
  RunPython(d.path(), kPy + R"(
with tarfile.open('many.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    for i in range(100001):
        add(t, 'd%d' % i, typ=tarfile.DIRTYPE)
)");
  std::string archive = *ReadFile(d / "many.tar");
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  Recorder rec;
  auto r = Run(d / "m", TestRow(server, "/many.tar"), rec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "压缩包成员过多");
}

TEST_F(InstallTest, ConcurrentInstallsShareOneDownload) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  // The reply stops after 10 bytes until Release, which keeps the first installation running while
  // the others arrive.
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive).HoldAfter(10); });
  std::string dest = d / "m";
  Recorder first, second, other, quitter;
  // Set on the second thread and read on this one.
  std::atomic<bool> waiting{false};
  second.on = [&](const Progress& p) {
    if (p.state == "waiting") waiting = true;
  };
  CancelSource quit;
  // Cancels from within the "waiting" report, before the wait itself begins, so the wait must also
  // notice a token that has already fired.
  quitter.on = [&](const Progress& p) {
    if (p.state == "waiting") quit.Cancel();
  };

  // Both start as failures, so a thread that never stored its result cannot pass as a success.
  Result<void> r1 = Fail("not run"), r2 = Fail("not run");
  std::jthread t1([&] { r1 = Run(dest, TestRow(server), first); });
  // Once the body is held, the first installation is certain to be registered as running, so the
  // later calls join it rather than become the owner.
  server.WaitHeld();
  std::jthread t2([&] { r2 = Run(dest, TestRow(server), second); });

  // Same destination and address but another id, so it has to be refused rather than share the
  // outcome.
  Model another = TestRow(server);
  another.id = "another-model";
  auto r3 = Run(dest, another, other);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(r3.error().message(), "destination is being installed for another model");

  // A waiter that gives up leaves the installation running.
  auto r4 = Run(dest, TestRow(server), quitter, quit.context());
  ASSERT_FALSE(r4.has_value());
  EXPECT_TRUE(Is(r4.error(), ErrCanceled));
  EXPECT_EQ(quitter.States(), (std::vector<std::string>{"waiting", "cancelled"}));

  while (!waiting) std::this_thread::yield();
  // Released only after the second caller has reported "waiting". Any earlier, it might find the
  // model already installed and report just "ready".
  server.Release();
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.has_value()) << r1.error().message();
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ(second.States(), (std::vector<std::string>{"waiting", "ready"}));
  // One request for all four calls.
  EXPECT_EQ(server.Requests("/test-model.tar.bz2"), 1);
}

TEST_F(InstallTest, CancellingDuringDownloadCleansUp) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive).HoldAfter(10); });
  CancelSource src;
  Recorder rec;
  rec.on = [&](const Progress& p) {
    // "downloading" is first reported with a count of zero, before the request; waiting for a
    // positive count puts the cancellation in the middle of the body.
    if (p.state == "downloading" && p.downloaded > 0) src.Cancel();
  };
  // Made beforehand so that the listing at the end reads a real directory and not an absent one.
  ASSERT_TRUE(MakeDirs(d / "models").has_value());
  auto r = Run(d / "models/m", TestRow(server), rec, src.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled)) << r.error().message();
  EXPECT_EQ(rec.Last().state, "cancelled");
  EXPECT_EQ(rec.Last().error, "context canceled");
  // Neither the lock file nor the working directory with its partial download may remain.
  EXPECT_EQ(Entries(d / "models"), std::vector<std::string>{});
  server.Release();
}

TEST_F(InstallTest, AlreadyCancelledOrPastDeadlineReportsCancelled) {
  TempDir d;
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply(); });
  CancelSource src;
  src.Cancel();
  Recorder rec;
  auto r = Run(d / "m", TestRow(server), rec, src.context());
  ASSERT_FALSE(r.has_value());
  // The context is checked before anything else, so no "downloading" comes first.
  EXPECT_EQ(rec.States(), std::vector<std::string>{"cancelled"});

  Recorder late;
  // A negative timeout gives a deadline that is already past. InstallRow adds its own 45 minutes
  // on top, and the earlier deadline must still win.
  r = Run(d / "m", TestRow(server), late, Context().WithTimeout(std::chrono::seconds(-1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(late.States(), std::vector<std::string>{"cancelled"});
  EXPECT_EQ(late.Last().error, "context deadline exceeded");
  EXPECT_EQ(server.Requests("/test-model.tar.bz2"), 0);
}

TEST_F(InstallTest, DownloadProgressIsThrottled) {
  TempDir d;
  // 4 MiB of random bytes in an uncompressed tar, so the transfer arrives in many pieces.
  std::string archive = Archive(d, "big.tar", R"(add(t, 'model.int8.onnx', os.urandom(4 << 20))
add(t, 'tokens.txt', b'ab'))", "w");
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  Recorder rec;
  auto start = std::chrono::steady_clock::now();
  auto r = Run(d / "m", TestRow(server, "/big.tar"), rec);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << r.error().message();
  int downloading = 0;
  // Adds 1 for each matching report. The positive count leaves out the "downloading" report made
  // before the transfer starts.
  for (const Progress& p : rec.seen) downloading += p.state == "downloading" && p.downloaded > 0;
  // The first piece, one per 200 ms after it, and the final count.
  EXPECT_LE(downloading, 2 + elapsed / std::chrono::milliseconds(200));
  // For the upper bound above, an installation of 450 ms allows 2 + 2 = 4 reports. elapsed covers
  // the unpacking too, so the bound is on the generous side.
  EXPECT_GE(downloading, 2);
}

// A child process that holds the destination's lock until killed.
pid_t HoldLock(const std::string& lock_file) {
  // The child writes one byte once it has the lock; the read at the end waits for it, so the lock
  // is already held when the caller gets the pid.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  OwnedFd from_child(ready[0]), to_parent(ready[1]);
  pid_t pid = ::fork();
  // The child goes straight to system calls and never returns: it is forked from a process that
  // may have other threads running.
  if (pid == 0) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    ::flock(fd, LOCK_EX);
    (void)!::write(to_parent.get(), "x", 1);
    while (true) ::pause();
  }
  char c;
  (void)!::read(from_child.get(), &c, 1);
  return pid;
}

TEST_F(InstallTest, LockHeldByAnotherProcessFailsAtOnce) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  HttpsTestServer server(*cert_, [&](const std::string&) { return Reply().Body(archive); });
  std::string dest = d / "m";
  // Takes the same file name that the installation derives from its destination.
  pid_t holder = HoldLock(dest + ".install-lock");
  ASSERT_GT(holder, 0);
  Recorder rec;
  auto r = Run(dest, TestRow(server), rec);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared; the file name and the system's error text follow it.
  EXPECT_TRUE(r.error().message().starts_with(
      "创建安装锁失败（可能有其他进程在安装，或残留了锁文件）: flock "))
      << r.error().message();
  EXPECT_EQ(server.Requests("/test-model.tar.bz2"), 0);

  // The holder is gone and its lock with it; the file it left does not block.
  Recorder again;
  // The leftover file is simply opened and locked again; it is still the file at the path, so
  // Acquire accepts it.
  auto r2 = Run(dest, TestRow(server), again);
  EXPECT_TRUE(r2.has_value()) << r2.error().message();
}

// The child of InstallKilledMidwayDoesNotBlockTheNext, started as a process
// of its own (a fork of a process with threads may inherit a held allocator
// lock and hang): installs as the environment says and writes one byte to
// the inherited descriptor once the body is arriving.
TEST_F(InstallTest, DISABLED_ChildInstall) {
  const char* dest = std::getenv("ASRMODELS_CHILD_DEST");
  const char* url = std::getenv("ASRMODELS_CHILD_URL");
  const char* fd = std::getenv("ASRMODELS_CHILD_FD");
  const char* ca = std::getenv("ASRMODELS_CHILD_CA");
  // Run by hand without these variables, the test stops here.
  ASSERT_TRUE(dest && url && fd && ca);
  Model row = TestRowAt(url);
  const int ready = std::atoi(fd);
  // The byte goes out with each report that has data. The parent waits for the first and then
  // kills this process, so the installation is not expected to finish.
  ProgressFn tell = [&](const Progress& p) {
    if (p.state == "downloading" && p.downloaded > 0) (void)!::write(ready, "x", 1);
  };
  (void)internal::InstallRow(dest, row, tell, {}, internal::Downloader({.ca_file = ca}));
}

TEST_F(InstallTest, InstallKilledMidwayDoesNotBlockTheNext) {
  TempDir d;
  std::string archive = Archive(d, "a.tar.bz2", kGood);
  // Atomic because the handler is called from the server's threads.
  std::atomic<int> served{0};
  HttpsTestServer server(*cert_, [&](const std::string&) {
    // The first request, the child's, is held after 10 bytes, so the child is still in
    // mid-download when it is killed. Later requests get the whole body.
    return ++served == 1 ? Reply().Body(archive).HoldAfter(10) : Reply().Body(archive);
  });
  std::string dest = d / "m";
  Model row = TestRow(server);
  int ready[2];
  // Made without close-on-exec, so the descriptor keeps its number in the child, which learns it
  // from ASRMODELS_CHILD_FD.
  ASSERT_EQ(::pipe(ready), 0);  // inherited by the child
  OwnedFd from_child(ready[0]), to_parent(ready[1]);
  std::vector<std::string> env_text = {"ASRMODELS_CHILD_DEST=" + dest, "ASRMODELS_CHILD_URL=" + row.url,
                                       "ASRMODELS_CHILD_FD=" + std::to_string(to_parent.get()),
                                       "ASRMODELS_CHILD_CA=" + cert_->cert_file};
  // The child gets only the environment built here, so what its tools and sanitizers may need is
  // copied over by name.
  for (const char* keep : {"PATH", "TMPDIR", "HOME", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_text.push_back(std::string(keep) + "=" + v);
  }
  std::vector<char*> env;
  // These pointers lead into env_text, which must not change from here until the child has been
  // spawned.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // The child is this same test binary, told by the filter to run the one disabled test.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=InstallTest.DISABLED_ChildInstall";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // Discards the child's standard output, so its test report does not mix with this one.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = ::posix_spawn(&child, exe.c_str(), &quiet, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  to_parent.reset();  // a child that dies early then ends the read below
  char c;
  // A result of 1 means that the child has received part of the body; a child that died early
  // gives 0.
  ASSERT_EQ(::read(from_child.get(), &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  from_child.reset();

  Recorder rec;
  // Killed outright, the child ran no destructors, so its lock file and working directory are
  // still on disk. The kernel dropped its flock, which is enough for this run to go ahead.
  auto r = Run(dest, row, rec);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(Validate(dest, row).has_value());
  server.Release();
}

TEST_F(InstallTest, PublicEntryPointsCheckTheCatalogue) {
  TempDir d;
  Recorder rec;
  Model unknown;
  unknown.id = "no-such-model";
  auto r = Install(d / "m", unknown, rec.fn(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "未知的语音转写模型 \"no-such-model\"");

  // A real catalogue entry with another address: a known id must not be a way to install from
  // elsewhere.
  Model moved = *Lookup("sherpa-onnx-whisper-tiny.en");
  moved.url = "https://example.invalid/x.tar.bz2";
  r = Install(d / "m", moved, rec.fn(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "模型下载地址与内置目录不一致");
  // Catalogue checks fail before any report is made.
  EXPECT_TRUE(rec.seen.empty());

  // No a.tar.bz2 exists here; the messages below show that the arguments are checked before the
  // archive is opened.
  r = InstallFromArchive(d / "a.tar.bz2", d / "m", unknown, {});
  EXPECT_EQ(r.error().message(), "未知的语音转写模型 \"no-such-model\"");
  r = InstallFromArchive(d / "a.tar.bz2", d / "m", moved, {});
  EXPECT_EQ(r.error().message(), "模型与内置目录不一致");
  r = InstallFromArchive(d / "a.tar.bz2", "", *Lookup("sherpa-onnx-whisper-tiny.en"), {});
  EXPECT_EQ(r.error().message(), "模型目录为空");
}

TEST_F(InstallTest, InstallFromArchiveOnDisk) {
  TempDir d;
  const Model row = *Lookup("sherpa-onnx-whisper-tiny.en");
  // The row asks for the first three files. The fourth, an encoder without "int8" in its name,
  // must be left out. The returned contents are ignored, since the file on disk is what gets
  // installed.
  Archive(d, "tiny.tar.bz2", R"(add(t, 'sherpa-onnx-whisper-tiny.en/tiny.en-encoder.int8.onnx', ONNX)
add(t, 'sherpa-onnx-whisper-tiny.en/tiny.en-decoder.int8.onnx', ONNX)
add(t, 'sherpa-onnx-whisper-tiny.en/tiny.en-tokens.txt', b'tokens')
add(t, 'sherpa-onnx-whisper-tiny.en/tiny.en-encoder.onnx', ONNX))");
  // Neither "bundle" nor the directories below it exist yet; the installation creates them.
  std::string dest = d / ("bundle/models/asr/" + row.id);
  auto r = InstallFromArchive(d / "tiny.tar.bz2", dest, row, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Entries(dest), (std::vector<std::string>{"tiny.en-decoder.int8.onnx",
                                                     "tiny.en-encoder.int8.onnx", "tiny.en-tokens.txt"}));
  EXPECT_EQ(Entries(d / "bundle/models/asr"), std::vector<std::string>{row.id});

  // Marks the installed copy, so that a second installation overwriting it would be noticed.
  ASSERT_TRUE(WriteFile(path::Join(dest, "tiny.en-tokens.txt"), "changed").has_value());
  r = InstallFromArchive(d / "tiny.tar.bz2", dest, row, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "目标目录已存在: " + dest);
  EXPECT_EQ(*ReadFile(path::Join(dest, "tiny.en-tokens.txt")), "changed");
  EXPECT_EQ(Entries(d / "bundle/models/asr"), std::vector<std::string>{row.id});
}

TEST(ProgressTest, JsonFormLeavesOutAnEmptyErrorAndNote) {
  Progress downloading;
  downloading.state = "downloading";
  downloading.downloaded = 1 << 20;
  // Larger than 32 bits can hold, as a model archive's length may be.
  downloading.total = 5'000'000'000;
  Result<std::string> plain = json::Marshal(downloading);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, R"({"state":"downloading","downloaded":1048576,"total":5000000000})");
  Progress failed;
  failed.state = "error";
  failed.error = "校验失败";
  failed.note = "重试";
  Result<std::string> full = json::Marshal(failed);
  ASSERT_TRUE(full) << full.error().message();
  // Zero counts are written out; only "error" and "note" disappear when empty.
  EXPECT_EQ(*full, R"({"state":"error","downloaded":0,"total":0,"error":"校验失败","note":"重试"})");
  // Reading the text back must give an equal record, so the names and types of the fields agree in
  // both directions.
  Result<Progress> back = json::Unmarshal<Progress>(*full);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, failed);
}

}  // namespace
}  // namespace tavik::asrmodels
