/*
 * Checks the tar, gzip and zip writers against other readers: Python's tarfile and zipfile,
 * command-line tools, and the library's own Open. BuildTar and BuildZip turn a fixed sample list
 * into an archive, in memory for tar and through a file descriptor for zip, and a temporary
 * directory holds the files the outside programs read. Expected listings are mostly spelled out by
 * hand, so a change to a sample has to be carried into them. Further tests cover contents of the
 * wrong size and a failing sink.
 */
#include "platform/archive/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/hash.h"
#include "base/strings.h"
#include "platform/archive/archive.h"
#include "platform/process/process.h"
#include "tests/support/programs.h"

namespace tavik::archive {
namespace {

using testing::HasSubstr;
using testing::Not;

// Output of a program that must succeed.
std::string MustRun(const std::string& program, const std::vector<std::string>& args) {
  // A missing program marks the test failed but lets it run on with an empty string, as the fatal
  // ASSERT macros can't be used in a function that returns a value.
  auto path = testsupport::RequireProgram(program);
  EXPECT_TRUE(path) << path.error().message();
  if (!path) return "";
  process::Outcome out = process::Run({.program = *path, .args = args, .output = process::Output::kCombined}, {});
  EXPECT_TRUE(out.ok()) << program << ": " << out.stdout_text;
  return out.stdout_text;
}

// With -c, Python puts the first extra argument in sys.argv[1], which is where the scripts look
// for the archive's path.
std::string Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return MustRun("/usr/bin/python3", all);
}

struct Item {
  std::string name;
  uint32_t mode;
  bool dir;
  std::string body;
};

std::string BuildTar(const std::vector<Item>& items, int64_t mtime) {
  std::string out;
  TarWriter tar(StringSink(out));
  for (const Item& it : items) {
    EXPECT_TRUE(tar.Add({.name = it.name, .mode = it.mode, .size = static_cast<int64_t>(it.body.size()),
                         .dir = it.dir, .mtime = mtime}));
    // A directory is added with size 0 whatever its body, so that body must be empty or this Write
    // is refused.
    EXPECT_TRUE(tar.Write(it.body));
  }
  EXPECT_TRUE(tar.Close());
  return out;
}

// 10 + 60 + 1 + 60 + 4 = 135 bytes, over the 100 that the header's name field holds, so it forces
// a long-name record.
const std::string kLongName = "usr/share/" + std::string(60, 'a') + "/" + std::string(60, 'b') + ".txt";

// Covers directories, contents that need padding (1000 bytes), a file with no contents, and the
// long name with a mode of its own.
std::vector<Item> SampleItems() {
  return {{"usr", 0755, true, ""},
          {"usr/bin", 0755, true, ""},
          {"usr/bin/tool", 0755, false, std::string(1000, 'x')},
          {"usr/empty", 0644, false, ""},
          {kLongName, 0600, false, "long\n"}};
}

TEST(TarWriterTest, PythonReadsUstarEntriesWithoutExtendedHeaders) {
  testsupport::TempDir dir;
  std::string tar = BuildTar(SampleItems(), 1700000000);
  // The samples take 5120 bytes of headers, contents and padding, and the closing zeros 1024 more:
  // 6144, or 12 blocks.
  ASSERT_EQ(tar.size() % 512, 0u);
  // Two zero blocks close it.
  EXPECT_EQ(tar.substr(tar.size() - 1024), std::string(1024, '\0'));
  ASSERT_TRUE(WriteFile(dir.Join("a.tar"), tar));
  std::string got = Python(R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        assert m.pax_headers == {}, m.pax_headers
        data = t.extractfile(m).read() if m.isfile() else b''
        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, repr(m.uname), repr(m.gname), m.mtime, len(data))
)", {dir.Join("a.tar")});
  EXPECT_EQ(got,
            "usr 5 0o755 0 0 '' '' 1700000000 0\n"
            "usr/bin 5 0o755 0 0 '' '' 1700000000 0\n"
            "usr/bin/tool 0 0o755 0 0 '' '' 1700000000 1000\n"
            "usr/empty 0 0o644 0 0 '' '' 1700000000 0\n" +
                kLongName + " 0 0o600 0 0 '' '' 1700000000 5\n");
  // Only the long name has a record of its own; nothing is pax.
  EXPECT_EQ(tar.find("PaxHeader"), std::string::npos);
}

TEST(TarWriterTest, GnuTarAndOurReaderAgree) {
  testsupport::TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("a.tar"), BuildTar(SampleItems(), 1700000000)));
  std::string listing = MustRun("tar", {"-tvf", dir.Join("a.tar")});
  EXPECT_THAT(listing, HasSubstr("drwxr-xr-x 0/0               0 2023-11-14 22:13 usr\n"));
  EXPECT_THAT(listing, HasSubstr("-rwxr-xr-x 0/0            1000 2023-11-14 22:13 usr/bin/tool\n"));
  EXPECT_THAT(listing, HasSubstr(kLongName));
  // The long-name record must be absorbed into the entry it precedes and not show up as a member.
  EXPECT_THAT(listing, Not(HasSubstr("@LongLink")));

  auto r = Open(dir.Join("a.tar"), Format::kTar, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  while (true) {
    auto m = (*r)->Next();
    ASSERT_TRUE(m) << m.error().message();
    if (!*m) break;
    names.push_back((*m)->name + (((*m)->type == MemberType::kDirectory) ? "/" : ""));
  }
  EXPECT_THAT(names, testing::ElementsAre("usr/", "usr/bin/", "usr/bin/tool", "usr/empty", kLongName));
}

TEST(TarWriterTest, RefusesContentsThatDoNotMatchTheSize) {
  std::string out;
  TarWriter tar(StringSink(out));
  ASSERT_TRUE(tar.Add({.name = "a", .size = 3}));
  // Four bytes against a size of 3 are refused before any of them reach the sink, and Close then
  // returns the same error.
  EXPECT_FALSE(tar.Write("abcd"));
  // The error sticks.
  EXPECT_FALSE(tar.Close());

  std::string out2;
  TarWriter short_tar(StringSink(out2));
  ASSERT_TRUE(short_tar.Add({.name = "a", .size = 3}));
  ASSERT_TRUE(short_tar.Write("ab"));
  // One byte is still owed (3 - 2 = 1), which FinishEntry finds when Close calls it.
  EXPECT_FALSE(short_tar.Close());
}

TEST(GzipWriterTest, EmptyHeaderAndRoundTrip) {
  testsupport::TempDir dir;
  std::string data;
  // Steps through every residue modulo 1000 in scrambled order, as 7919 and 1000 share no factor:
  // 0, 919, 838 and so on, 389000 bytes in all.
  for (int i = 0; i < 100000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  auto gz = GzipBytes(data);
  ASSERT_TRUE(gz);
  ASSERT_GE(gz->size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ((*gz)[2], 8);                    // Deflate
  EXPECT_EQ((*gz)[3], 0);                    // no name, comment or extra field
  EXPECT_EQ(gz->substr(4, 4), std::string(4, '\0'));  // time 0
  ASSERT_TRUE(WriteFile(dir.Join("d.gz"), *gz));
  EXPECT_EQ(MustRun("gzip", {"-dc", dir.Join("d.gz")}), data);
}

struct ZipItem {
  std::string name;
  uint32_t mode;
  std::string body;
};

Result<void> BuildZip(const std::string& path, const std::vector<ZipItem>& items) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  ZipWriter zip(FdSink(fd, path));
  Result<void> r;
  for (const ZipItem& it : items) {
    r = zip.Create(it.name, it.mode);
    // Contents in small pieces, as a streamed copy hands them over.
    for (size_t i = 0; r && i < it.body.size(); i += 4096) r = zip.Write(std::string_view(it.body).substr(i, 4096));
    if (!r) break;
  }
  // Close runs only if the steps before it succeeded. The descriptor is closed either way, since
  // the sink leaves that to its caller.
  if (r) r = zip.Close();
  ::close(fd);
  return r;
}

// The first item is larger than the writer's 64 KiB buffer and arrives in many pieces; the last
// has a non-ASCII name, which sets the UTF-8 flag, and no contents.
const std::vector<ZipItem>& SampleZip() {
  static const std::vector<ZipItem> items = {
      {"tavik.exe", 0755, std::string(200000, 'M') + "end"},
      {"resources/bundled/bundle.json", 0644, "{}\n"},
      {"resources/bundled/空.txt", 0600, ""},
  };
  return items;
}

TEST(ZipWriterTest, UnixModesAndZeroDatesInListings) {
  testsupport::TempDir dir;
  ASSERT_TRUE(BuildZip(dir.Join("a.zip"), SampleZip()));
  std::string listing = MustRun("zipinfo", {"-l", dir.Join("a.zip")});
  // "l": sizes in a data descriptor after the contents.
  EXPECT_THAT(listing, HasSubstr("-rwxr-xr-x  2.0 unx   200003 bl"));
  EXPECT_THAT(listing, HasSubstr("-rw-r--r--  2.0 unx        3 bl"));
  EXPECT_THAT(listing, HasSubstr("-rw-------  2.0 unx        0 bl"));
  // A DOS date of zero decodes to year 1980, month 0 and day 0, hence the odd 80-000-00.
  EXPECT_THAT(listing, HasSubstr("defN 80-000-00 00:00 tavik.exe"));
  EXPECT_THAT(listing, HasSubstr("3 files"));
  EXPECT_THAT(MustRun("unzip", {"-t", dir.Join("a.zip")}), HasSubstr("No errors detected"));
}

TEST(ZipWriterTest, ReadersGiveBackNamesModesAndBytes) {
  testsupport::TempDir dir;
  ASSERT_TRUE(BuildZip(dir.Join("a.zip"), SampleZip()));
  std::string got = Python(R"(
import sys, zipfile, hashlib
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, oct(i.external_attr >> 16), i.create_system, i.date_time, hashlib.md5(z.read(i)).hexdigest())
)", {dir.Join("a.zip")});
  std::string want;
  for (const ZipItem& it : SampleZip()) {
    // Knows just the sample modes: anything other than 0755 and 0644 is expected to read back as
    // 0600.
    want += it.name + " " + (it.mode == 0755 ? "0o100755" : it.mode == 0644 ? "0o100644" : "0o100600") +
            " 3 (1980, 0, 0, 0, 0, 0) " + Md5Hex(it.body) + "\n";
  }
  EXPECT_EQ(got, want);

  auto r = Open(dir.Join("a.zip"), Format::kZip, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  for (const ZipItem& it : SampleZip()) {
    auto m = (*r)->Next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->name, it.name);
    EXPECT_EQ((*m)->mode, it.mode);
    EXPECT_EQ((*m)->type, MemberType::kFile);
    std::string body;
    char buf[8192];
    while (true) {
      auto n = (*r)->Read(buf);
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      body.append(buf, *n);
    }
    EXPECT_EQ(body, it.body);
  }
  auto end = (*r)->Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST(ZipWriterTest, SinkFailureIsReturnedAndSticks) {
  int calls = 0;
  ZipWriter zip([&](std::string_view) -> Result<void> {
    // The first call takes the local header from Create; every later one fails.
    if (++calls > 1) return Fail("disk full");
    return {};
  });
  ASSERT_TRUE(zip.Create("a", 0644));
  // A run of one letter compresses so well that zlib may hold all its output back until Close. The
  // failure can therefore first appear in either call, and just the result of Close is asserted.
  auto w = zip.Write(std::string(1 << 20, 'z') + std::to_string(calls));
  auto c = zip.Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "disk full");
  (void)w;
}

}  // namespace
}  // namespace tavik::archive
