#include "platform/archive/extract.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::archive {
namespace {

using testsupport::TempDir;

void MakeArchives(const std::string& dir, const std::string& script) {
  auto ran = testsupport::RunPythonIn(dir, "import io, os, tarfile, zipfile\n" + script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// `members` is a Python list of (name, type, data, link) for one tar.
std::string TarScript(std::string_view file, std::string_view members) {
  return std::string(R"(
with tarfile.open(')") + std::string(file) + R"(', 'w', format=tarfile.GNU_FORMAT) as t:
    for name, typ, data, link in )" + std::string(members) + R"(:
        ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link; ti.mode = 0o644
        if typ == tarfile.DIRTYPE: ti.mode = 0o755
        ti.size = len(data) if typ == tarfile.REGTYPE else 0
        t.addfile(ti, io.BytesIO(data) if typ == tarfile.REGTYPE else None)
)";
}

TEST(ExtractTest, CleanMemberName) {
  struct { std::string_view in, want; } cases[] = {
      {"a", "a"}, {"./a/b", "a/b"}, {"dir/", "dir"}, {"./dir/", "dir"},
      {"", ""}, {".", ""}, {"./", ""}, {"/etc/x", ""}, {"../evil", ""}, {"a/../../x", ""},
      {"a/../b", ""}, {"a//b", ""}, {"..", ""}, {"././a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanMemberName(c.in), c.want) << c.in;
}

TEST(ExtractTest, WritesWantedMembersWithTheirModes) {
  TempDir d;
  MakeArchives(d.path(), R"(
with zipfile.ZipFile('a.zip', 'w') as z:
    i = zipfile.ZipInfo('pkg/bin/tool'); i.create_system = 3; i.external_attr = 0o104755 << 16
    z.writestr(i, b'#!/bin/sh\n')
    i = zipfile.ZipInfo('pkg/README'); i.create_system = 3; i.external_attr = 0o100600 << 16
    z.writestr(i, b'read me')
    z.writestr('pkg/skip/me', b'no')
)");
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  ExtractOptions opt;
  opt.want = [](std::string_view n) { return !n.starts_with("pkg/skip"); };
  auto r = Extract(d / "a.zip", Format::kZip, d / "out", opt, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->files, 2);
  struct stat st;
  ASSERT_EQ(::stat((d / "out/pkg/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
  ASSERT_EQ(::stat((d / "out/pkg/README").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*ReadFile(d / "out/pkg/README"), "read me");
  EXPECT_FALSE(EntryExists(d / "out/pkg/skip"));
}

TEST(ExtractTest, HostileArchivesWriteNothingOutside) {
  struct Case {
    std::string_view name;
    std::string members;
    bool allow_symlinks;
    const Error* want;
  } cases[] = {
      {"absolute name", "[('/tmp/../EVIL', tarfile.REGTYPE, b'x', '')]", false, &ErrUnsafePath},
      {"absolute clean name", "[('/EVIL', tarfile.REGTYPE, b'x', '')]", false, &ErrUnsafePath},
      {"dot dot", "[('../EVIL', tarfile.REGTYPE, b'x', '')]", false, &ErrUnsafePath},
      {"dot dot inside", "[('a/../../EVIL', tarfile.REGTYPE, b'x', '')]", false, &ErrUnsafePath},
      {"symlink not allowed", "[('l', tarfile.SYMTYPE, b'', 'a')]", false, &ErrSpecialMember},
      {"symlink out", "[('l', tarfile.SYMTYPE, b'', '../EVIL')]", true, &ErrUnsafePath},
      {"symlink absolute", "[('l', tarfile.SYMTYPE, b'', '/tmp')]", true, &ErrUnsafePath},
      {"symlink out from below", "[('a/b/l', tarfile.SYMTYPE, b'', '../../../EVIL')]", true, &ErrUnsafePath},
      {"hard link", "[('a', tarfile.REGTYPE, b'x', ''), ('h', tarfile.LNKTYPE, b'', 'a')]", true,
       &ErrSpecialMember},
      {"fifo", "[('p', tarfile.FIFOTYPE, b'', '')]", true, &ErrSpecialMember},
      {"device", "[('c', tarfile.CHRTYPE, b'', '')]", true, &ErrSpecialMember},
      {"contiguous file", "[('c', tarfile.CONTTYPE, b'', '')]", true, &ErrSpecialMember},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    MakeArchives(d.path(), TarScript("h.tar", c.members));
    ASSERT_TRUE(MakeDirs(d / "out/x").has_value());
    ExtractOptions opt;
    opt.allow_symlinks = c.allow_symlinks;
    auto r = Extract(d / "h.tar", Format::kTar, d / "out/x", opt, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
    EXPECT_FALSE(EntryExists(d / "out/EVIL"));
    EXPECT_FALSE(EntryExists(d / "EVIL"));
  }
}

// Symbolic links under `root` (not followed while walking) whose target
// resolves to somewhere outside it.
std::vector<std::string> LinksLeadingOut(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::string real_root = fs::canonical(root).string() + "/";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    fs::path target = fs::canonical(e.path(), ec);
    if (!ec && !(target.string() + "/").starts_with(real_root)) out.push_back(e.path().string());
  }
  return out;
}

// Each link passes a check of its own text, yet followed through the links
// before it the target lies outside.
TEST(ExtractTest, LinksResolvingOutsideAreRefused) {
  TempDir d;
  ASSERT_TRUE(MakeDirs(d / "out/x").has_value());
  ASSERT_TRUE(WriteFile(d / "out/EVIL", "secret").has_value());
  // Enough ".." from the root to reach "/", whatever the temporary directory.
  std::string real_root = std::filesystem::canonical(d / "out/x").string();
  size_t depth = std::count(real_root.begin(), real_root.end(), '/');
  std::string deep, ups;
  for (size_t i = 0; i < depth; ++i) {
    deep += "d/";
    ups += "../";
  }
  struct Case {
    std::string name, members, escaping;  // escaping: a link that would lead out
  } cases[] = {
      {"chain", "[('up', tarfile.SYMTYPE, b'', '.'), ('b', tarfile.SYMTYPE, b'', 'up/..'),"
                " ('a', tarfile.SYMTYPE, b'', 'b/EVIL')]", "a"},
      {"chain written before its links", "[('a', tarfile.SYMTYPE, b'', 'b/EVIL'),"
                " ('up', tarfile.SYMTYPE, b'', '.'), ('b', tarfile.SYMTYPE, b'', 'up/..')]", "a"},
      {"dot dot through a link", "[('sub', tarfile.DIRTYPE, b'', ''), ('sub/l', tarfile.SYMTYPE, b'', '..'),"
                " ('p', tarfile.SYMTYPE, b'', 'sub/l/../EVIL')]", "p"},
      {"to /etc/passwd", "[('" + deep + "u', tarfile.SYMTYPE, b'', '" + ups + "'),"
                " ('passwd', tarfile.SYMTYPE, b'', '" + deep + "u/" + ups + "etc/passwd')]", "passwd"},
      {"absolute target", "[('abs', tarfile.SYMTYPE, b'', '/etc')]", "abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeArchives(d.path(), TarScript("h.tar", c.members));
    std::string root = d / "out/x";
    ASSERT_TRUE(RemoveAll(root).has_value());
    ASSERT_TRUE(MakeDirs(root).has_value());
    ExtractOptions opt;
    opt.allow_symlinks = true;
    auto r = Extract(d / "h.tar", Format::kTar, root, opt, {});
    if (r.has_value()) {
      auto leaked = ReadFile(path::Join(root, c.escaping));
      ADD_FAILURE() << "extracted; " << c.escaping << " reads " << leaked.value_or("(nothing)").substr(0, 40);
      continue;
    }
    EXPECT_TRUE(Is(r.error(), ErrUnsafePath)) << r.error().message();
    EXPECT_EQ(LinksLeadingOut(root), std::vector<std::string>{});
    EXPECT_FALSE(EntryExists(path::Join(root, c.escaping)));
  }
}

TEST(ExtractTest, LinksToNothingOrInALoopAreRefused) {
  struct { std::string_view name, members; } cases[] = {
      {"dangling", "[('l', tarfile.SYMTYPE, b'', 'nothere')]"},
      {"target skipped", "[('l', tarfile.SYMTYPE, b'', 'skip/f'), ('skip/f', tarfile.REGTYPE, b'x', '')]"},
      {"loop", "[('a', tarfile.SYMTYPE, b'', 'b'), ('b', tarfile.SYMTYPE, b'', 'a')]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    MakeArchives(d.path(), TarScript("h.tar", c.members));
    ASSERT_TRUE(MakeDirs(d / "out").has_value());
    ExtractOptions opt;
    opt.allow_symlinks = true;
    opt.want = [](std::string_view n) { return !n.starts_with("skip/"); };
    auto r = Extract(d / "h.tar", Format::kTar, d / "out", opt, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrUnsafePath)) << r.error().message();
    EXPECT_FALSE(EntryExists(d / "out/l"));
    EXPECT_FALSE(EntryExists(d / "out/a"));
  }
}

TEST(ExtractTest, NeverWritesThroughALink) {
  TempDir d;
  // The link points inside, but a later member tries to use it as a directory.
  MakeArchives(d.path(), TarScript("h.tar", R"([('sub', tarfile.DIRTYPE, b'', ''),
      ('d', tarfile.SYMTYPE, b'', 'sub'), ('d/f', tarfile.REGTYPE, b'x', '')])"));
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  ExtractOptions opt;
  opt.allow_symlinks = true;
  auto r = Extract(d / "h.tar", Format::kTar, d / "out", opt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(EntryExists(d / "out/sub/f"));
}

TEST(ExtractTest, InsideLinksAndRootEntriesAreFine) {
  TempDir d;
  // Links may come before what they point at, point at links and at
  // directories, and go up and down again while staying inside.
  MakeArchives(d.path(), TarScript("ok.tar", R"([('early', tarfile.SYMTYPE, b'', 'a/l'),
      ('./', tarfile.DIRTYPE, b'', ''), ('.', tarfile.DIRTYPE, b'', ''),
      ('./a/b.txt', tarfile.REGTYPE, b'hello', ''), ('a/l', tarfile.SYMTYPE, b'', 'b.txt'),
      ('c/up', tarfile.SYMTYPE, b'', '../a/b.txt'), ('dir', tarfile.SYMTYPE, b'', 'c/../a'),
      ('c/self', tarfile.SYMTYPE, b'', '.')])"));
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  ExtractOptions opt;
  opt.allow_symlinks = true;
  auto r = Extract(d / "ok.tar", Format::kTar, d / "out", opt, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*ReadFile(d / "out/c/up"), "hello");
  EXPECT_EQ(*ReadFile(d / "out/early"), "hello");
  EXPECT_EQ(*ReadFile(d / "out/dir/b.txt"), "hello");
  EXPECT_EQ(*ReadFile(d / "out/c/self/up"), "hello");
}

TEST(ExtractTest, DuplicateMemberFails) {
  TempDir d;
  MakeArchives(d.path(), TarScript("dup.tar", R"([('a', tarfile.REGTYPE, b'1', ''), ('a', tarfile.REGTYPE, b'2', '')])"));
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  auto r = Extract(d / "dup.tar", Format::kTar, d / "out", {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExist(r.error())) << r.error().message();
  EXPECT_EQ(*ReadFile(d / "out/a"), "1");
}

TEST(ExtractTest, MemberLimitStopsBeforeWritingTheExtraMember) {
  TempDir d;
  MakeArchives(d.path(), TarScript("many.tar", "[('f%d' % i, tarfile.REGTYPE, b'x', '') for i in range(11)]"));
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  ExtractOptions opt;
  opt.limits.max_members = 10;
  auto r = Extract(d / "many.tar", Format::kTar, d / "out", opt, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTooManyMembers));
  EXPECT_TRUE(EntryExists(d / "out/f9"));
  EXPECT_FALSE(EntryExists(d / "out/f10"));
}

}  // namespace
}  // namespace tavik::archive
