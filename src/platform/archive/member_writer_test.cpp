#include "platform/archive/member_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::archive {
namespace {

using testsupport::TempDir;

// Runs the Python `script` in `dir`, where it writes its archives.
void RunPythonIn(const std::string& dir, const std::string& script) {
  auto ran = testsupport::RunPythonIn(dir, script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// Writes `file` in `dir` with Python's tarfile; `members` is a Python list
// of (name, type, data, link, mode).
void MakeTarWithPython(const std::string& dir, std::string_view file, std::string_view members) {
  RunPythonIn(dir, "import io, tarfile\nwith tarfile.open('" + std::string(file) +
                       "', 'w', format=tarfile.GNU_FORMAT) as t:\n"
                       "    for name, typ, data, link, mode in " + std::string(members) + ":\n"
                       "        ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link; ti.mode = mode\n"
                       "        ti.size = len(data) if typ == tarfile.REGTYPE else 0\n"
                       "        t.addfile(ti, io.BytesIO(data) if typ == tarfile.REGTYPE else None)\n");
}

// Places every member at its stored name (a directory's trailing "/"
// dropped) with its stored bits, so that only the writer's own checks stand
// between an archive and the disk.
MemberRules Verbatim(bool replace = false) {
  MemberRules rules;
  rules.place = [replace](const Member& m) -> Result<std::optional<Placement>> {
    std::string_view name = m.name;
    if (name.ends_with("/")) name.remove_suffix(1);
    return Placement{.name = std::string(name), .mode = m.mode, .replace = replace};
  };
  return rules;
}

// `file` cut to its first `keep` bytes.
void Cut(const std::string& file, int64_t keep) {
  auto whole = ReadFile(file);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_GT(static_cast<int64_t>(whole->size()), keep) << file;
  ASSERT_TRUE(WriteFile(file, whole->substr(0, static_cast<size_t>(keep))).has_value());
}

uint32_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(MemberWriterTest, NothingIsWrittenOutsideTheRoot) {
  enum class Fails { kNot, kWriting, kCheckingLinks };
  const std::string kWholeThenPart =
      "[('whole', tarfile.REGTYPE, b'w', '', 0o644), ('part', tarfile.REGTYPE, b'p' * 5000, '', 0o644)]";
  struct Case {
    std::string_view name;
    std::string members;  // {out} stands for the outside directory
    Fails fails;
    const Error* want;                 // the sentinel, or nullptr
    WriteFailure::Step step = WriteFailure::Step::kDirectory;  // when there is none
    // Links already in the root before the walk, name -> target ({out} as above).
    std::vector<std::pair<std::string, std::string>> planted = {};
    bool replace = false;  // the rule lets files replace what is there
    int64_t keep = 0;      // the archive cut to its first `keep` bytes; 0: whole
  } cases[] = {
      {"dot dot", "[('../EVIL', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting, &ErrUnsafePath},
      {"dot dot inside", "[('a/../../EVIL', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting, &ErrUnsafePath},
      {"dot dot directory", "[('..', tarfile.DIRTYPE, b'', '', 0o755)]", Fails::kWriting, &ErrUnsafePath},
      {"absolute", "[('{out}/EVIL', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting, &ErrUnsafePath},
      {"empty element", "[('a//EVIL', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting, &ErrUnsafePath},
      {"link then a member through it",
       "[('l', tarfile.SYMTYPE, b'', '{out}', 0o777), ('l/EVIL', tarfile.REGTYPE, b'x', '', 0o644)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kDirectory},
      {"link then a directory through it",
       "[('l', tarfile.SYMTYPE, b'', '../out', 0o777), ('l/d', tarfile.DIRTYPE, b'', '', 0o755)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kDirectory},
      {"link then a file onto it",
       "[('l', tarfile.SYMTYPE, b'', '../out/EVIL', 0o777), ('l', tarfile.REGTYPE, b'x', '', 0o644)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kCreate},
      {"link escaping the root", "[('l', tarfile.SYMTYPE, b'', '../out', 0o777)]", Fails::kCheckingLinks,
       &ErrUnsafePath},
      {"absolute link", "[('l', tarfile.SYMTYPE, b'', '{out}', 0o777)]", Fails::kCheckingLinks, &ErrUnsafePath},
      {"chain of links escaping",
       "[('b', tarfile.SYMTYPE, b'', '.', 0o777), ('a', tarfile.SYMTYPE, b'', 'b/..', 0o777)]",
       Fails::kCheckingLinks, &ErrUnsafePath},
      {"link to nothing", "[('l', tarfile.SYMTYPE, b'', 'missing', 0o777)]", Fails::kCheckingLinks,
       &ErrUnsafePath},
      {"hard link", "[('f', tarfile.REGTYPE, b'x', '', 0o644), ('h', tarfile.LNKTYPE, b'', 'f', 0o644)]",
       Fails::kWriting, &ErrSpecialMember},
      {"fifo", "[('p', tarfile.FIFOTYPE, b'', '', 0o644)]", Fails::kWriting, &ErrSpecialMember},
      {"device", "[('c', tarfile.CHRTYPE, b'', '', 0o644)]", Fails::kWriting, &ErrSpecialMember},
      // GNU tar's type '7' is not taken for a regular file.
      {"contiguous file", "[('c', tarfile.CONTTYPE, b'', '', 0o644)]", Fails::kWriting, &ErrSpecialMember},
      {"link escaping from below", "[('a/b/l', tarfile.SYMTYPE, b'', '../../../EVIL', 0o777)]",
       Fails::kCheckingLinks, &ErrUnsafePath},
      {"link inside", "[('d/f', tarfile.REGTYPE, b'x', '', 0o644), ('l', tarfile.SYMTYPE, b'', 'd/f', 0o777)]",
       Fails::kNot, nullptr},
      // What is already in the root is no more trusted than the archive.
      {"member beneath a link already there", "[('l/EVIL', tarfile.REGTYPE, b'x', '', 0o644)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kDirectory, {{"l", "{out}"}}},
      {"directory beneath a link already there", "[('l/d', tarfile.DIRTYPE, b'', '', 0o755)]", Fails::kWriting,
       nullptr, WriteFailure::Step::kDirectory, {{"l", "../out"}}},
      {"directory member onto a link already there", "[('l', tarfile.DIRTYPE, b'', '', 0o755)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kDirectory, {{"l", "{out}"}}},
      {"file replacing a link already there", "[('f', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting,
       nullptr, WriteFailure::Step::kCreate, {{"f", "{out}/EVIL"}}, /*replace=*/true},
      {"file created onto a link already there", "[('f', tarfile.REGTYPE, b'x', '', 0o644)]", Fails::kWriting,
       nullptr, WriteFailure::Step::kCreate, {{"f", "{out}/EVIL"}}},
      {"link made onto a link already there", "[('l', tarfile.SYMTYPE, b'', 'inside', 0o777)]",
       Fails::kWriting, nullptr, WriteFailure::Step::kLink, {{"l", "{out}"}}},
      // GNU headers of short names take one block: "whole" and its data are
      // the first two, "part"'s header the third.
      {"archive cut in a member's data", kWholeThenPart, Fails::kWriting, &ErrUnexpectedEOF,
       WriteFailure::Step::kDirectory, {}, false, 3 * 512 + 1000},
      {"archive cut in a header", kWholeThenPart, Fails::kWriting, &ErrUnexpectedEOF,
       WriteFailure::Step::kDirectory, {}, false, 2 * 512 + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string root = d / "root";
    const std::string out = d / "out";
    ASSERT_TRUE(MakeDirs(root).has_value());
    ASSERT_TRUE(MakeDirs(out).has_value());
    auto with_out = [&out](std::string text) {
      for (size_t at; (at = text.find("{out}")) != std::string::npos;) text.replace(at, 5, out);
      return text;
    };
    MakeTarWithPython(d.path(), "m.tar", with_out(c.members));
    if (c.keep > 0) Cut(d / "m.tar", c.keep);
    for (const auto& [name, target] : c.planted) {
      ASSERT_EQ(::symlink(with_out(target).c_str(), (root + "/" + name).c_str()), 0) << name;
    }
    {
      Destination dest(root);
      auto reader = Open(d / "m.tar", Format::kTar, {}, {});
      ASSERT_TRUE(reader.has_value()) << reader.error().message();
      Result<void> r = WriteMembers(**reader, dest, Verbatim(c.replace));
      if (r && c.fails != Fails::kWriting) r = dest.CheckLinks();
      if (c.fails == Fails::kNot) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*ReadFile(root + "/l"), "x");
      } else {
        ASSERT_FALSE(r.has_value());
        if (c.want != nullptr) {
          EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
        } else {
          const WriteFailure* f = As<WriteFailure>(r.error());
          ASSERT_NE(f, nullptr) << r.error().message();
          EXPECT_EQ(f->step, c.step) << r.error().message();
        }
      }
    }
    EXPECT_TRUE(std::filesystem::is_empty(out));
    EXPECT_FALSE(EntryExists(d / "EVIL"));
    // A file the archive did not hold whole is not left as if it had.
    EXPECT_FALSE(EntryExists(root + "/part"));
    // A link that failed its check, or was never checked, is gone with the
    // Destination; those planted before are left as they were.
    if (c.fails != Fails::kNot) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_symlink()) continue;
        std::string name = e.path().lexically_relative(root).string();
        auto planted = std::ranges::find(c.planted, name, &std::pair<std::string, std::string>::first);
        ASSERT_NE(planted, c.planted.end()) << e.path();
        EXPECT_EQ(std::filesystem::read_symlink(e.path()).string(), with_out(planted->second)) << e.path();
      }
    }
  }
}

TEST(MemberWriterTest, PlacesWithTheRulesModes) {
  mode_t old = ::umask(022);
  TempDir d;
  MakeTarWithPython(d.path(), "m.tar", R"([
      ('top/bin/', tarfile.DIRTYPE, b'', '', 0o700),
      ('top/bin/tool', tarfile.REGTYPE, b'#!/bin/sh\n', '', 0o4755),
      ('top/doc/a/b/README', tarfile.REGTYPE, b'read me', '', 0o640),
      ('top/ignored', tarfile.REGTYPE, b'no', '', 0o644)])");
  MemberRules rules;
  std::vector<std::pair<std::string, int64_t>> written;
  rules.place = [](const Member& m) -> Result<std::optional<Placement>> {
    if (m.name == "top/ignored") return std::nullopt;
    // The caller maps the name (its top dropped) and the bits (no set-id).
    std::string_view name = std::string_view(m.name).substr(4);
    if (name.ends_with("/")) name.remove_suffix(1);
    return Placement{.name = std::string(name), .mode = m.mode & 0777};
  };
  rules.written = [&](const Member&, const Placement& p, int64_t n) -> Result<void> {
    written.emplace_back(p.name, n);
    return {};
  };
  Destination dest(d / "root", /*make_missing=*/true);
  auto reader = Open(d / "m.tar", Format::kTar, {}, {});
  ASSERT_TRUE(reader.has_value());
  auto r = WriteMembers(**reader, dest, rules);
  ::umask(old);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  using Written = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(written, (Written{{"bin", 0}, {"bin/tool", 10}, {"doc/a/b/README", 7}}));
  EXPECT_EQ(ModeOf(d / "root/bin"), 0700u);
  EXPECT_EQ(ModeOf(d / "root/bin/tool"), 0755u);
  EXPECT_EQ(ModeOf(d / "root/doc/a/b/README"), 0640u);
  EXPECT_EQ(ModeOf(d / "root/doc/a"), 0755u);  // made on the way
  EXPECT_EQ(*ReadFile(d / "root/doc/a/b/README"), "read me");
  EXPECT_FALSE(EntryExists(d / "root/ignored"));
}

// A ReadFunc yielding `data` in pieces of at most 3 bytes.
ReadFunc Serve(std::string data) {
  return [data = std::move(data), at = size_t{0}](std::span<char> buf) mutable -> Result<size_t> {
    size_t n = std::min({buf.size(), data.size() - at, size_t{3}});
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    return n;
  };
}

TEST(MemberWriterTest, WriteFileCreatesReplacesAndStopsAtItsLimit) {
  TempDir d;
  Destination dest(d.path());
  auto first = dest.WriteFile({.name = "a/f"}, Serve("0123456789"), 11);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 10);

  // Exclusive unless replacing: the step tells the caller which failed.
  auto again = dest.WriteFile({.name = "a/f"}, Serve("x"), 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error())) << again.error().message();
  const WriteFailure* f = As<WriteFailure>(again.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->step, WriteFailure::Step::kCreate);
  EXPECT_EQ(f->path, d / "a/f");
  EXPECT_EQ(again.error().message(), "open " + d / "a/f" + ": file exists");

  auto replaced = dest.WriteFile({.name = "a/f", .replace = true, .sync = true}, Serve("abcdefgh"), 5);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_EQ(*replaced, 5);  // the limit, not the data, ends the copy
  EXPECT_EQ(*ReadFile(d / "a/f"), "abcde");

  Error boom("boom");
  auto failing = dest.WriteFile({.name = "g"}, [&](std::span<char>) -> Result<size_t> { return Fail(boom); }, 4);
  ASSERT_FALSE(failing.has_value());
  f = As<WriteFailure>(failing.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->step, WriteFailure::Step::kWrite);
  EXPECT_TRUE(f->first.SameAs(boom));
  EXPECT_EQ(failing.error().message(), "boom");
  EXPECT_FALSE(PathExists(d / "g"));  // created, then removed with the failure

  // Remove drops what the caller rejects, and follows no link to do it.
  ASSERT_TRUE(dest.Remove({.name = "a/f"}).has_value());
  EXPECT_FALSE(PathExists(d / "a/f"));
  EXPECT_TRUE(IsNotExist(dest.Remove({.name = "a/f"}).error()));
  ASSERT_TRUE(WriteFile(d / "kept", "k").has_value());
  ASSERT_EQ(::symlink(d.path().c_str(), (d / "l").c_str()), 0);
  EXPECT_FALSE(dest.Remove({.name = "l/kept"}).has_value());
  EXPECT_EQ(ReadFile(d / "kept").value_or(""), "k");

  for (std::string_view bad : {"", ".", "..", "../x", "/x", "a/../x", "a//x", "./x", "x/"}) {
    SCOPED_TRACE(bad);
    auto r = dest.WriteFile({.name = std::string(bad)}, Serve("x"), 2);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrUnsafePath)) << r.error().message();
  }
}

TEST(MemberWriterTest, ReaderFailuresAndCancellationAreTheCallersToWord) {
  TempDir d;
  ASSERT_TRUE(WriteFile(d / "cut.tar", std::string(700, 'x')).has_value());
  Destination dest(d / "root", true);
  auto reader = Open(d / "cut.tar", Format::kTar, {}, {});
  ASSERT_TRUE(reader.has_value());
  MemberRules rules = Verbatim();
  rules.reader_failed = [](Error e) { return Errorf("读取 tar 流: %w", e); };
  auto r = WriteMembers(**reader, dest, rules);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("读取 tar 流: ")) << r.error().message();
  EXPECT_FALSE(EntryExists(d / "root"));  // made only for a member

  MakeTarWithPython(d.path(), "big.tar", "[('f', tarfile.REGTYPE, b'x' * 100000, '', 0o644)]");
  CancelSource stop;
  stop.Cancel();
  auto big = Open(d / "big.tar", Format::kTar, {}, {});
  ASSERT_TRUE(big.has_value());
  rules.ctx = stop.context();
  auto cancelled = WriteMembers(**big, dest, rules);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled)) << cancelled.error().message();
  EXPECT_FALSE(PathExists(d / "root/f"));  // created, nothing copied, removed
}

// Every archive holds "whole" (written in full first) and then "part",
// which fails on its way to the disk; "part" must not be left behind
// whatever the format and whatever stops its copy.
TEST(MemberWriterTest, APartWrittenFileIsRemoved) {
  enum class Then { kNothing, kRejectPart, kCancelAtPart };
  struct Case {
    std::string_view name;
    std::string_view file;
    Format format;
    Then then;
    const Error* want;  // the sentinel, or nullptr for any failure to copy
  } cases[] = {
      {"tar.gz cut in the part's data", "cut.tar.gz", Format::kTarGzip, Then::kNothing, &ErrUnexpectedEOF},
      {"tar.bz2 cut in the part's data", "cut.tar.bz2", Format::kTarBzip2, Then::kNothing, &ErrUnexpectedEOF},
      {"zip whose part is shorter than its directory says", "short.zip", Format::kZip, Then::kNothing, nullptr},
      {"a rule rejecting the part's count", "whole.tar", Format::kTar, Then::kRejectPart, nullptr},
      {"cancelled as the part comes", "whole.tar", Format::kTar, Then::kCancelAtPart, &ErrCanceled},
  };
  TempDir d;
  // The part is random, so that compression keeps it large and a cut
  // compressed stream ends inside it.
  RunPythonIn(d.path(), R"(import io, os, struct, tarfile, zipfile
part = os.urandom(300000)
def tar(name, mode, **kw):
    with tarfile.open(name, mode, format=tarfile.GNU_FORMAT, **kw) as t:
        for n, data in (('whole', b'w' * 10), ('part', part)):
            ti = tarfile.TarInfo(n); ti.size = len(data); t.addfile(ti, io.BytesIO(data))
tar('whole.tar', 'w')
# bzip2 yields nothing of a block it has not read whole: small blocks, so
# that the first (with "whole" in it) is complete before the cut.
for name, mode in (('cut.tar.gz', 'w:gz'), ('cut.tar.bz2', 'w:bz2')):
    tar(name, mode, compresslevel=1)
    raw = open(name, 'rb').read()
    open(name, 'wb').write(raw[:len(raw) // 2])
with zipfile.ZipFile('short.zip', 'w') as z:
    z.writestr('whole', b'w' * 10)
    z.writestr('part', part)
raw = bytearray(open('short.zip', 'rb').read())
for sig, at in ((b'PK', 22), (b'PK', 24)):
    p = raw.find(sig, raw.find(sig) + 4)
    struct.pack_into('<I', raw, p + at, len(part) * 4)
open('short.zip', 'wb').write(raw)
)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = d / ("root-" + std::string(c.name));
    Destination dest(root, /*make_missing=*/true);
    CancelSource stop;
    MemberRules rules = Verbatim();
    rules.ctx = stop.context();
    auto place = rules.place;
    rules.place = [&](const Member& m) {
      if (c.then == Then::kCancelAtPart && m.name == "part") stop.Cancel();
      return place(m);
    };
    rules.written = [&](const Member& m, const Placement&, int64_t written) -> Result<void> {
      if (c.then == Then::kRejectPart && m.name == "part") return Fail("part rejected");
      if (written != m.size) return Fail(Errorf("%s: %d of %d bytes", m.name, written, m.size));
      return {};
    };
    auto reader = Open(d / c.file, c.format, {}, {});
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    auto r = WriteMembers(**reader, dest, rules);
    ASSERT_FALSE(r.has_value());
    if (c.want != nullptr) {
      EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().message();
    }
    EXPECT_EQ(*ReadFile(root + "/whole"), std::string(10, 'w'));
    EXPECT_FALSE(PathExists(root + "/part")) << r.error().message();
  }
}

TEST(MemberWriterTest, CleanMemberName) {
  struct { std::string_view in, want; } cases[] = {
      {"a", "a"}, {"./a/b", "a/b"}, {"dir/", "dir"}, {"./dir/", "dir"},
      {"", ""}, {".", ""}, {"./", ""}, {"/etc/x", ""}, {"../evil", ""}, {"a/../../x", ""},
      {"a/../b", ""}, {"a//b", ""}, {"..", ""}, {"././a", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanMemberName(c.in), c.want) << c.in;
}

// The rules of an extractor of release archives: names in CleanMemberName's
// form (else ErrUnsafePath), root entries and names under `skipped` left
// out, the stored bits kept.
MemberRules Cleaned(std::string skipped) {
  MemberRules rules;
  rules.place = [skipped = std::move(skipped)](const Member& m) -> Result<std::optional<Placement>> {
    if ((m.name == "." || m.name == "./") && m.type == MemberType::kDirectory) return std::nullopt;
    std::string name = CleanMemberName(m.name);
    if (name.empty()) return Fail(Errorf("%w: %q", ErrUnsafePath, m.name));
    if (!skipped.empty() && name.starts_with(skipped)) return std::nullopt;
    return Placement{.name = std::move(name), .mode = m.mode};
  };
  return rules;
}

// Symbolic links under `root` (not followed while walking) whose target
// resolves to somewhere outside it.
std::vector<std::string> LinksLeadingOut(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  const std::string real_root = fs::canonical(root).string() + "/";
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    fs::path target = fs::canonical(e.path(), ec);
    if (!ec && !(target.string() + "/").starts_with(real_root)) out.push_back(e.path().string());
  }
  return out;
}

bool Unsafe(const Error& e) { return Is(e, ErrUnsafePath); }
bool Existing(const Error& e) { return IsExist(e); }
bool TooMany(const Error& e) { return Is(e, ErrTooManyMembers); }
bool ThroughALink(const Error& e) {
  const WriteFailure* f = As<WriteFailure>(e);
  return f != nullptr && f->step == WriteFailure::Step::kDirectory;
}

// Each link is judged by where it leads once everything is written, through
// whatever links it passes, so one that passes a check of its own text may
// still lead out; a failed walk leaves no link behind.
TEST(MemberWriterTest, LinksAreJudgedWhereTheyLeadOnceAllIsWritten) {
  TempDir d;
  // The roots are out/x<N>; what leads out finds this secret beside them.
  ASSERT_TRUE(MakeDirs(d / "out").has_value());
  ASSERT_TRUE(WriteFile(d / "out/EVIL", "secret").has_value());
  // Enough ".." from a root to reach "/", whatever the temporary directory.
  const std::string real_out = std::filesystem::canonical(d / "out").string() + "/x0";
  const size_t depth = std::count(real_out.begin(), real_out.end(), '/');
  std::string deep, ups;
  for (size_t i = 0; i < depth; ++i) {
    deep += "d/";
    ups += "../";
  }
  struct Case {
    std::string name;
    std::string members;  // (name, type, data, link, mode)
    bool (*fails)(const Error&);  // nullptr: the walk and the link check succeed
    std::vector<std::string> absent = {};
    std::vector<std::pair<std::string, std::string>> reads = {};  // name, content after
    std::string skipped = "";
    int64_t max_members = 0;  // 0: the reader's default
  } cases[] = {
      {"chain", "[('up', tarfile.SYMTYPE, b'', '.', 0o777), ('b', tarfile.SYMTYPE, b'', 'up/..', 0o777),"
                " ('a', tarfile.SYMTYPE, b'', 'b/EVIL', 0o777)]", Unsafe, {"a"}},
      {"chain written before its links", "[('a', tarfile.SYMTYPE, b'', 'b/EVIL', 0o777),"
                " ('up', tarfile.SYMTYPE, b'', '.', 0o777), ('b', tarfile.SYMTYPE, b'', 'up/..', 0o777)]",
       Unsafe, {"a"}},
      {"dot dot through a link", "[('sub', tarfile.DIRTYPE, b'', '', 0o755),"
                " ('sub/l', tarfile.SYMTYPE, b'', '..', 0o777), ('p', tarfile.SYMTYPE, b'', 'sub/l/../EVIL', 0o777)]",
       Unsafe, {"p"}},
      {"to /etc/passwd", "[('" + deep + "u', tarfile.SYMTYPE, b'', '" + ups + "', 0o777),"
                " ('passwd', tarfile.SYMTYPE, b'', '" + deep + "u/" + ups + "etc/passwd', 0o777)]",
       Unsafe, {"passwd"}},
      {"absolute target", "[('abs', tarfile.SYMTYPE, b'', '/etc', 0o777)]", Unsafe, {"abs"}},
      {"dangling", "[('l', tarfile.SYMTYPE, b'', 'nothere', 0o777)]", Unsafe, {"l"}},
      {"target skipped", "[('l', tarfile.SYMTYPE, b'', 'skip/f', 0o777), ('skip/f', tarfile.REGTYPE, b'x', '', 0o644)]",
       Unsafe, {"l", "skip"}, {}, "skip/"},
      {"loop", "[('a', tarfile.SYMTYPE, b'', 'b', 0o777), ('b', tarfile.SYMTYPE, b'', 'a', 0o777)]", Unsafe,
       {"a", "b"}},
      // The link leads inside, but a later member uses it as a directory.
      {"written through a link inside", "[('sub', tarfile.DIRTYPE, b'', '', 0o755),"
                " ('d', tarfile.SYMTYPE, b'', 'sub', 0o777), ('d/f', tarfile.REGTYPE, b'x', '', 0o644)]",
       ThroughALink, {"sub/f"}},
      // Links may come before what they lead to, lead to links and to
      // directories, and go up and down again while staying inside.
      {"inside links and root entries", "[('early', tarfile.SYMTYPE, b'', 'a/l', 0o777),"
                " ('./', tarfile.DIRTYPE, b'', '', 0o755), ('.', tarfile.DIRTYPE, b'', '', 0o755),"
                " ('./a/b.txt', tarfile.REGTYPE, b'hello', '', 0o644), ('a/l', tarfile.SYMTYPE, b'', 'b.txt', 0o777),"
                " ('c/up', tarfile.SYMTYPE, b'', '../a/b.txt', 0o777), ('dir', tarfile.SYMTYPE, b'', 'c/../a', 0o777),"
                " ('c/self', tarfile.SYMTYPE, b'', '.', 0o777)]",
       nullptr, {}, {{"c/up", "hello"}, {"early", "hello"}, {"dir/b.txt", "hello"}, {"c/self/up", "hello"}}},
      {"duplicate member", "[('a', tarfile.REGTYPE, b'1', '', 0o644), ('a', tarfile.REGTYPE, b'2', '', 0o644)]",
       Existing, {}, {{"a", "1"}}},
      {"member count stops before the extra member",
       "[('f%d' % i, tarfile.REGTYPE, b'x', '', 0o644) for i in range(11)]", TooMany, {"f10"}, {{"f9", "x"}}, "",
       10},
  };
  // One Python run writes every case's archive.
  std::string script = "import io, tarfile\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    script += "with tarfile.open('" + std::to_string(i) + ".tar', 'w', format=tarfile.GNU_FORMAT) as t:\n"
              "    for name, typ, data, link, mode in " + cases[i].members + ":\n"
              "        ti = tarfile.TarInfo(name); ti.type = typ; ti.linkname = link; ti.mode = mode\n"
              "        ti.size = len(data) if typ == tarfile.REGTYPE else 0\n"
              "        t.addfile(ti, io.BytesIO(data) if typ == tarfile.REGTYPE else None)\n";
  }
  RunPythonIn(d.path(), script);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string root = d / ("out/x" + std::to_string(i));
    ASSERT_TRUE(MakeDirs(root).has_value());
    {
      Destination dest(root);
      Limits limits;
      if (c.max_members > 0) limits.max_members = c.max_members;
      auto reader = Open(d / (std::to_string(i) + ".tar"), Format::kTar, limits, {});
      ASSERT_TRUE(reader.has_value()) << reader.error().message();
      Result<void> r = WriteMembers(**reader, dest, Cleaned(c.skipped));
      if (r) r = dest.CheckLinks();
      if (c.fails == nullptr) {
        EXPECT_TRUE(r.has_value()) << r.error().message();
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(c.fails(r.error())) << r.error().message();
      }
    }
    EXPECT_EQ(LinksLeadingOut(root), std::vector<std::string>{});
    for (const std::string& name : c.absent) EXPECT_FALSE(EntryExists(path::Join(root, name))) << name;
    for (const auto& [name, content] : c.reads) {
      EXPECT_EQ(ReadFile(path::Join(root, name)).value_or("?"), content) << name;
    }
  }
  EXPECT_EQ(*ReadFile(d / "out/EVIL"), "secret");
}

}  // namespace
}  // namespace tavik::archive
