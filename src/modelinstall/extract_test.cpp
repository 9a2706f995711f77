/*
 * Runs ExtractTarGz on real archives that Python's tarfile and gzip modules write into a temporary
 * directory, and SafeRelative on a table of names. The kPy helpers are put in front of the
 * scripts; the C++ side then unpacks the results and compares the error, or the files found on
 * disk. In the tables an empty expected text stands for success. Count and size limits are tried
 * at the exact value and one step beyond it, so a limit that is off by one shows.
 */
#include "modelinstall/extract.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "tests/support/programs.h"

namespace tavik::modelinstall {
namespace {

using testsupport::TempDir;

// Every file below `dir`, relative, sorted.
std::vector<std::string> Files(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  DIR* d = ::opendir(path::Join(dir, rel).c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    ::lstat(path::Join(dir, r).c_str(), &st);
    // A directory adds only what lies below it, so an empty one leaves no trace in the list. lstat
    // does not follow links, so a link is listed by its own name.
    if (S_ISDIR(st.st_mode)) {
      auto sub = Files(dir, r);
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      out.push_back(r);
    }
  }
  ::closedir(d);
  // readdir promises no order and the result is compared as a list, so Case::files has to be in
  // sorted order too.
  std::sort(out.begin(), out.end());
  return out;
}

// ASSERT_TRUE needs a void function and returns from this one only: after a failed script the test
// counts as failed, but its body goes on.
void RunPython(const std::string& dir, const std::string& script) {
  auto ran = testsupport::RunPythonIn(dir, script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// Python helpers: add(t, name, data, typ, link) adds one member to `t`.
const std::string kPy = R"(import gzip, io, os, tarfile
def add(t, name, data=b'', typ=tarfile.REGTYPE, link=''):
    ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link
    ti.mode = 0o755 if typ == tarfile.DIRTYPE else 0o644
    has_data = typ == tarfile.REGTYPE
    ti.size = len(data) if has_data else 0
    t.addfile(ti, io.BytesIO(data) if has_data else None)
def tgz(name, body, fmt=tarfile.GNU_FORMAT, trailing=b'', **kw):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt, **kw) as t:
        body(t)
    raw = buf.getvalue() + trailing
    open(name, 'wb').write(gzip.compress(raw))
    return len(raw)
)";

// One archive to build and what unpacking it must give; its index in the table numbers both the
// archive and the output directory.
struct Case {
  std::string name;
  std::string body;  // Python statements adding members to `t`
  std::string want;  // "" for success, else the exact message
  std::vector<std::string> files = {};  // written on success
  // Pasted in as the last arguments of the tgz call, so it may carry keyword arguments too, as the
  // global pax header case does.
  std::string format = "tarfile.GNU_FORMAT";
};

TEST(ExtractTest, MembersAreCheckedAsTheyCome) {
  // Backslashes pass through two languages: four in a body are two in the Python source and one in
  // the member's name. An expected message shows two, because %q escapes the name. The global pax
  // header reaches the checks as a member called "././@PaxHeader"; one "./" is dropped, and the
  // "." part still in front makes the name unsafe.
  const Case cases[] = {
      {"model under its directory",
       "add(t, 'm/', typ=tarfile.DIRTYPE)\nadd(t, 'm/model.onnx', b'onnx')\nadd(t, 'm/sub/vocab.txt', b'v')",
       "", {"m/model.onnx", "m/sub/vocab.txt"}},
      {"root entries are skipped", "add(t, '.', typ=tarfile.DIRTYPE)\nadd(t, './', typ=tarfile.DIRTYPE)\n"
                                   "add(t, './m/a', b'a')",
       "", {"m/a"}},
      {"a root entry of any type is skipped", "add(t, '.', b'x')\nadd(t, 'a', b'a')", "", {"a"}},
      {"only directories", "add(t, 'd/', typ=tarfile.DIRTYPE)\nadd(t, 'd/e', typ=tarfile.DIRTYPE)", "", {}},
      {"backslash inside a name", "add(t, 'm/a\\\\b', b'x')", "", {"m/a\\b"}},
      {"inner dot after the leading one", "add(t, './a/./b', b'x')", "压缩包内不安全的路径 \"./a/./b\""},
      {"absolute", "add(t, '/etc/x', b'x')", "压缩包内不安全的路径 \"/etc/x\""},
      {"leading backslash", "add(t, '\\\\x', b'x')", "压缩包内不安全的路径 \"\\\\x\""},
      {"dot dot", "add(t, '../x', b'x')", "压缩包内不安全的路径 \"../x\""},
      {"dot dot inside", "add(t, 'a/../x', b'x')", "压缩包内不安全的路径 \"a/../x\""},
      {"empty part", "add(t, 'a//b', b'x')", "压缩包内不安全的路径 \"a//b\""},
      {"harmless symbolic link", "add(t, 'm/a', b'a')\nadd(t, 'm/l', typ=tarfile.SYMTYPE, link='a')",
       "压缩包内不允许链接与特殊成员: m/l"},
      {"link out", "add(t, 'm/l', typ=tarfile.SYMTYPE, link='/etc/passwd')",
       "压缩包内不允许链接与特殊成员: m/l"},
      {"hard link", "add(t, 'm/h', typ=tarfile.LNKTYPE, link='m/a')", "压缩包内不允许链接与特殊成员: m/h"},
      {"fifo", "add(t, 'p', typ=tarfile.FIFOTYPE)", "压缩包内不允许链接与特殊成员: p"},
      {"character device", "add(t, 'c', typ=tarfile.CHRTYPE)", "压缩包内不允许链接与特殊成员: c"},
      {"contiguous file", "add(t, 'k', typ=tarfile.CONTTYPE)", "压缩包内不允许链接与特殊成员: k"},
      {"pax global header", "add(t, 'm/a', b'a')", "压缩包内不安全的路径 \"././@PaxHeader\"", {},
       "tarfile.PAX_FORMAT, pax_headers={'comment': 'global'}"},
      {"long names through pax", "add(t, 'm/' + 'n' * 150, b'x')", "", {"m/" + std::string(150, 'n')},
       "tarfile.PAX_FORMAT"},
      {"long names through GNU records", "add(t, 'm/' + 'g' * 150, b'x')", "", {"m/" + std::string(150, 'g')}},
  };
  TempDir d;
  std::string script = kPy;
  // One script builds the whole table, so Python starts once: case 0 becomes a function body0(t)
  // holding its lines indented by four spaces, then a tgz call that writes 0.tar.gz.
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += "def body" + std::to_string(i) + "(t):\n";
    for (const std::string& line : strings::Split(cases[i].body, "\n")) script += "    " + line + "\n";
    script += "tgz('" + std::to_string(i) + ".tar.gz', body" + std::to_string(i) + ", " + cases[i].format +
              ")\n";
  }
  RunPython(d.path(), script);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string out = d / ("out" + std::to_string(i));
    ASSERT_TRUE(MakeDirs(out).has_value());
    auto r = ExtractTarGz(d / (std::to_string(i) + ".tar.gz"), out, {}, {});
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(Files(out), c.files);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  struct stat st {};
  // "../x" from an out<N> directory would land here, beside them.
  EXPECT_NE(::lstat((d / "x").c_str(), &st), 0);
  // Reads the output of case 0 by number, so that table entry must stay first.
  EXPECT_EQ(*ReadFile(d / "out0/m/sub/vocab.txt"), "v");
}

TEST(ExtractTest, ExistingNamesFailAsExisting) {
  TempDir d;
  RunPython(d.path(), kPy + R"(
tgz('twice.tar.gz', lambda t: (add(t, 'm/a', b'1'), add(t, 'm/a', b'2')))
tgz('download.tar.gz', lambda t: add(t, 'download.tar.gz', b'x'))
)");
  // Both members pass the checks; the second fails when its file is created, and the "1" written
  // by the first must still be there.
  auto r = ExtractTarGz(d / "twice.tar.gz", d.path(), {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + d / "m/a" + ": file exists");
  EXPECT_EQ(*ReadFile(d / "m/a"), "1");
  // The archive sits in the directory it is unpacked into.
  r = ExtractTarGz(d / "download.tar.gz", d.path(), {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExist(r.error())) << r.error().message();
}

// Every header counts: directories and skipped members too; the records
// that only describe the next member (pax, GNU long names) do not.
TEST(ExtractTest, MemberCount) {
  TempDir d;
  // Names of 122 characters do not fit tar's 100-byte name field, so each long-named file gets a
  // describing record in front. Four such files pass a limit of 4 only if those records go
  // uncounted. The skipped archive holds two root entries and two files, so at a limit of 3 it
  // fails on "b".
  RunPython(d.path(), kPy + R"(
tgz('at-limit.tar.gz', lambda t: [add(t, 'd%d' % i, typ=tarfile.DIRTYPE) for i in range(10000)])
tgz('over-limit.tar.gz', lambda t: [add(t, 'd%d' % i, typ=tarfile.DIRTYPE) for i in range(10001)])
tgz('skipped.tar.gz', lambda t: [add(t, '.', typ=tarfile.DIRTYPE), add(t, './', typ=tarfile.DIRTYPE),
                                 add(t, 'a', b'a'), add(t, 'b', b'b')])
tgz('pax.tar.gz', lambda t: [add(t, 'm/' + str(i) * 120, b'x') for i in range(4)], tarfile.PAX_FORMAT)
tgz('gnu.tar.gz', lambda t: [add(t, 'm/' + str(i) * 120, b'x') for i in range(4)], tarfile.GNU_FORMAT)
)");
  struct {
    std::string file;
    int64_t max_members;
    std::string want;
  } cases[] = {
      {"at-limit.tar.gz", 10000, ""},
      {"over-limit.tar.gz", 10000, "压缩包成员过多"},
      {"skipped.tar.gz", 4, ""},
      {"skipped.tar.gz", 3, "压缩包成员过多"},
      {"pax.tar.gz", 4, ""},
      {"gnu.tar.gz", 4, ""},
      {"gnu.tar.gz", 3, "压缩包成员过多"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.max_members));
    // Some archives serve two cases, and a file left by the first would make the second fail as
    // existing.
    TempDir out;
    Limits limits;
    limits.max_members = c.max_members;
    auto r = ExtractTarGz(d / c.file, out.path(), limits, {});
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ExtractTest, SizeLimitsCountDeclaredSizesAndTheWholeStream) {
  TempDir d;
  // Python prints the decompressed length of the stream with trailing data.
  RunPython(d.path(), kPy + R"(
tgz('sizes.tar.gz', lambda t: (add(t, 'a', b'x' * 100), add(t, 'b', b'y' * 60)))
n = tgz('trailing.tar.gz', lambda t: add(t, 'a', b'x' * 10), trailing=b'\0' * 5000)
open('trailing.len', 'w').write(str(n))
huge = tarfile.TarInfo('big'); huge.size = 2**40
open('huge.tar.gz', 'wb').write(gzip.compress(huge.tobuf(tarfile.GNU_FORMAT)))
)");
  // Measured rather than written down, because tarfile pads its output; the exact length lets one
  // case end on the last byte and the next one byte short of it.
  const int64_t stream = std::stoll(*ReadFile(d / "trailing.len"));
  // The members hold 100 and 60 bytes: with max_unpacked 159, 59 are left after the first and the
  // second is refused. A max_stream of 1000 ends inside the first member's two 512-byte blocks, so
  // the reader fails before Finish and its own error comes back. The terabyte member has no data
  // behind its header; the size text shows that it is refused on the declared size alone.
  struct {
    std::string name, file;
    Limits limits;
    std::string want;
  } cases[] = {
      {"member at its limit", "sizes.tar.gz", {.max_member_size = 100}, ""},
      {"member over its limit", "sizes.tar.gz", {.max_member_size = 99}, "压缩包解压后超过大小上限"},
      {"sum at the limit", "sizes.tar.gz", {.max_unpacked = 160}, ""},
      {"sum over the limit", "sizes.tar.gz", {.max_unpacked = 159}, "压缩包解压后超过大小上限"},
      {"stream cut by its limit", "sizes.tar.gz", {.max_stream = 1000}, "unexpected EOF"},
      {"a header-only member of a terabyte", "huge.tar.gz", {}, "压缩包解压后超过大小上限"},
      {"stream with trailing data at the limit", "trailing.tar.gz", {.max_stream = stream}, ""},
      {"trailing data over the limit", "trailing.tar.gz", {.max_stream = stream - 1},
       "压缩包解压后超过大小上限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    auto r = ExtractTarGz(d / c.file, out.path(), c.limits, {});
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(ExtractTest, BrokenStreams) {
  TempDir d;
  // The first three fail in CheckGzipHeader: no bytes, three of ten, and a wrong first byte. The
  // other two have a good header and fail in the reader, so their errors carry no prefix.
  // cut-member is whole gzip around a tar that stops at 4096 bytes while its member declares 8192.
  // cut-gzip stops in the compressed data; random bytes hardly shrink, so 3000 bytes cannot hold
  // the member.
  RunPython(d.path(), kPy + R"(
open('empty.tar.gz', 'wb').write(b'')
open('short.tar.gz', 'wb').write(b'\x1f\x8b\x08')
open('page.tar.gz', 'wb').write(b'<html>not found</html>')
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w') as t:
    add(t, 'a', os.urandom(8192))
open('cut-member.tar.gz', 'wb').write(gzip.compress(buf.getvalue()[:4096]))
open('cut-gzip.tar.gz', 'wb').write(gzip.compress(buf.getvalue())[:3000])
)");
  struct {
    std::string file, want;
  } cases[] = {
      {"empty.tar.gz", "打开 gzip: EOF"},
      {"short.tar.gz", "打开 gzip: unexpected EOF"},
      {"page.tar.gz", "打开 gzip: gzip: invalid header"},
      {"cut-member.tar.gz", "unexpected EOF"},
      {"cut-gzip.tar.gz", "unexpected EOF"},
      {"missing.tar.gz", "open " + d / "missing.tar.gz" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir out;
    auto r = ExtractTarGz(d / c.file, out.path(), {}, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ExtractTest, CancelledContextStopsAtTheNextMember) {
  TempDir d;
  RunPython(d.path(), kPy + "tgz('a.tar.gz', lambda t: add(t, 'a', b'x'))\n");
  CancelSource src;
  // Cancelled before the call, so no member is written. The kind of the error has to survive,
  // because Install looks for it to report "cancelled" instead of "error".
  src.Cancel();
  auto r = ExtractTarGz(d / "a.tar.gz", d.path(), {}, src.context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

// Stricter than unpacking: "./a" and "a/" fail here, while ExtractTarGz trims both to "a" before
// it asks. Dots are refused only as a whole part, so "..a" and "a.." are ordinary names.
TEST(SafeRelativeTest, Names) {
  struct {
    std::string_view name;
    bool ok;
  } cases[] = {
      {"a", true},        {"a/b", true},   {"a\\b", true},  {"..a", true},  {"a..", true},
      {"", false},        {"/a", false},   {"\\a", false},  {"a/", false},  {"a//b", false},
      {"./a", false},     {"a/./b", false}, {"..", false},  {"a/..", false}, {"a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeRelative(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tavik::modelinstall
