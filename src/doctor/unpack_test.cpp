/*
 * Runs the doctor's archive extractors and its directory swap against real files in a temporary
 * directory. Most tests build an archive with a short Python script, extract it into a directory
 * of their own, then compare the resulting tree, the logged lines and the exact error text. The
 * tar and zip cases lean on the same name stripping, which is tested alone first, while
 * single-member writing is driven by an in-memory byte source. The last test takes the publishing
 * step through first install, replacement, rollback and name clash, each stage building on the
 * directories the earlier ones left.
 */
#include "doctor/internal/unpack.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "doctor/test_support.h"

namespace tavik::doctor::internal {
namespace {

using testing_support::LogLines;
using testing_support::RunPython;
using testing_support::TempDir;
using testing_support::Tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each name is cut at its first slash after an optional "./" is dropped, and nullopt tells the
// extractors to skip the member. For ".//abs/x" the dropped prefix leaves "/abs/x", which is
// refused as absolute. A trailing slash survives, as in "bin/", because only the check for empty
// elements works on a trimmed copy.
TEST(StripTopDirTest, KeepsOnlyNamesBelowTheTopDirectory) {
  struct Case {
    // A string_view with an explicit length is what lets one case carry a NUL; built from a plain
    // literal, that name would end at "top/a".
    std::string_view name;
    std::optional<std::string> want;
  } cases[] = {
      {"top/bin/x", "bin/x"},
      {"./top/bin/x", "bin/x"},
      {"top/bin/", "bin/"},
      {"top/a.b", "a.b"},
      {"top/", std::nullopt},          // the top directory's own entry
      {"top", std::nullopt},           // a top-level entry
      {"README", std::nullopt},
      {"/abs/x", std::nullopt},
      {".//abs/x", std::nullopt},
      {"top//abs", std::nullopt},      // would join as an absolute path
      {"top//", std::nullopt},
      {"top/bin//x", std::nullopt},
      {"top/./x", std::nullopt},
      {"top/../x", std::nullopt},
      {"../x", std::nullopt},
      {"top/bin/..", std::nullopt},
      {"top/a..b", std::nullopt},      // ".." anywhere is refused
      {std::string_view("top/a\0b", 7), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripTopDir(c.name), c.want) << c.name;
  }
}

// A sherpa-onnx-like release archive: real members, decoys that try to
// leave the directory, and a link out.
const char* kHostileTar = R"(
with tarfile.open('rel.tar.bz2', 'w:bz2', format=tarfile.GNU_FORMAT) as t:
    add(t, 'rel/', typ=tarfile.DIRTYPE)
    add(t, 'rel/bin/', typ=tarfile.DIRTYPE)
    add(t, 'rel/bin/sherpa-onnx', b'#!/bin/sh\n', mode=0o755)
    add(t, 'rel/lib/libsherpa.so', b'ELF')
    add(t, 'rel/README.md', b'readme')
    add(t, '../x', b'escape')
    add(t, '/abs', b'escape')
    add(t, 'rel//abs', b'escape')
    add(t, 'rel/bin/../../x', b'escape')
    add(t, 'toplevel', b'escape')
    add(t, 'rel/bin/out', typ=tarfile.SYMTYPE, link='/etc/passwd')
    add(t, 'rel/bin/up', typ=tarfile.SYMTYPE, link='../../..')
)";

// A name that stripTopDir refuses is passed over, not treated as an error, so the extraction as a
// whole must still succeed. README.md has an acceptable name and is dropped by the filter instead.
TEST(ExtractTarMembersTest, DecoysAreSkippedAndLinksNeverMade) {
  TempDir d;
  RunPython(d.path(), kHostileTar);
  const std::string out = d.Join("out");
  ASSERT_TRUE(MakeDirs(out).has_value());
  LogLines log;
  auto r = ExtractArchiveFile(d.Join("rel.tar.bz2"), out,
                              [](std::string_view rel) { return rel.starts_with("bin/") || rel.starts_with("lib/"); },
                              log.logf());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The archive has no entry for "lib/"; the directory appears as the parent of libsherpa.so,
  // which is why it shows in this tree but not in the log below.
  EXPECT_THAT(Tree(out), ElementsAre("bin/", "bin/sherpa-onnx", "lib/", "lib/libsherpa.so"));
  struct stat st {};
  ASSERT_EQ(::stat(path::Join(out, "bin/sherpa-onnx").c_str(), &st), 0);
  // Tar members keep the permission bits stored in the archive, here the 0755 given to this one
  // entry.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A link the filter accepts is not made, yet reported like any member.
  EXPECT_THAT(log.lines(), ElementsAre("  ✓ bin/", "  ✓ bin/sherpa-onnx", "  ✓ lib/libsherpa.so",
                                       "  ✓ bin/out", "  ✓ bin/up"));
  // Nothing landed beside or above the directory.
  EXPECT_THAT(Tree(d.path()), ElementsAre("make.py", "out/", "out/bin/", "out/bin/sherpa-onnx", "out/lib/",
                                          "out/lib/libsherpa.so", "rel.tar.bz2"));
}

// The name "bin/ffmpeg" passes every check on names, so only the way the destination is opened can
// stop the write from going through the link at "bin". The whole extraction has to fail, and the
// link's target has to stay empty.
TEST(ExtractTarMembersTest, ALinkAlreadyInTheTargetIsNotFollowed) {
  TempDir d;
  RunPython(d.path(), R"(
with tarfile.open('rel.tgz', 'w:gz') as t:
    add(t, 'rel/bin/ffmpeg', b'new')
)");
  const std::string out = d.Join("out"), elsewhere = d.Join("elsewhere");
  ASSERT_TRUE(MakeDirs(out).has_value());
  ASSERT_TRUE(MakeDirs(elsewhere).has_value());
  std::filesystem::create_directory_symlink(elsewhere, path::Join(out, "bin"));
  // A null filter keeps every member that stripTopDir accepts.
  auto r = ExtractArchiveFile(d.Join("rel.tgz"), out, nullptr, Discard());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(Tree(elsewhere), IsEmpty());
}

// The filter runs before the budget, so the 5000-byte member under "skip/" uses up neither an
// entry nor any bytes. The limits are inclusive: three members of 1000 bytes fit a total of 3000,
// but with 2999 the third finds only 999 left and is refused.
TEST(ExtractTarMembersTest, SizeAndCountLimitsCountOnlyMembersWritten) {
  TempDir d;
  RunPython(d.path(), R"(
with tarfile.open('rel.tgz', 'w:gz') as t:
    add(t, 'rel/skip/big', b'x' * 5000)
    add(t, 'rel/a', b'x' * 1000)
    add(t, 'rel/b', b'x' * 1000)
    add(t, 'rel/c', b'x' * 1000)
)");
  auto only_top = [](std::string_view rel) { return !rel.starts_with("skip/"); };
  struct Case {
    const char* name;
    UnpackLimits limits;
    std::string want_error;  // empty: success
  } cases[] = {
      {"at every limit", {.max_entries = 3, .max_member_size = 1000, .max_total_size = 3000}, ""},
      {"one member too many", {.max_entries = 2, .max_member_size = 1000, .max_total_size = 3000},
       "压缩包成员过多"},
      {"one member too large", {.max_entries = 3, .max_member_size = 999, .max_total_size = 3000},
       "压缩包解压后超过大小上限"},
      {"together too large", {.max_entries = 3, .max_member_size = 1000, .max_total_size = 2999},
       "压缩包解压后超过大小上限"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = d.Join(c.name);
    ASSERT_TRUE(MakeDirs(out).has_value());
    // Extraction reads the stream forward as it goes, so every case opens the archive anew.
    // Calling extractTarMembers directly is what allows each case its own limits.
    auto reader = archive::Open(d.Join("rel.tgz"), archive::Format::kTarGzip, {}, {});
    ASSERT_TRUE(reader.has_value());
    auto r = extractTarMembers(**reader, out, only_top, Discard(), c.limits);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_THAT(Tree(out), ElementsAre("a", "b", "c"));
    } else {
      // The tree is not compared here, because a tar is checked member by member while it is
      // written: "a" and "b" may already be on disk when "c" breaks a limit. The zip path differs,
      // as it counts everything first.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST(ExtractTarMembersTest, StreamErrorsAreReadErrors) {
  TempDir d;
  RunPython(d.path(), R"(
raw = io.BytesIO()
with tarfile.open(fileobj=raw, mode='w') as t:
    add(t, 'rel/a', os.urandom(20000))
open('cut.tar.gz', 'wb').write(gzip.compress(raw.getvalue())[:3000])
open('rel.tar.xz', 'wb').write(b'\xfd7zXZ\x00' + os.urandom(100))
)");
  const std::string out = d.Join("out");
  ASSERT_TRUE(MakeDirs(out).has_value());
  // Random bytes hardly compress, so the first 3000 bytes of the gzip stream hold the tar header
  // of "rel/a" but only part of its 20000 bytes. The break is therefore met while copying content
  // and is worded as a write failure of that file, not as a failure to read the tar stream.
  auto cut = ExtractArchiveFile(d.Join("cut.tar.gz"), out, nullptr, Discard());
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().message().starts_with("写入 " + path::Join(out, "a") + ": ")) << cut.error().message();
  // An ending it does not know is read as bzip2.
  auto xz = ExtractArchiveFile(d.Join("rel.tar.xz"), out, nullptr, Discard());
  ASSERT_FALSE(xz.has_value());
  EXPECT_EQ(xz.error().message(), "读取 tar 流: bzip2 data invalid: bad magic value");
  auto missing = ExtractArchiveFile(d.Join("none.tar.bz2"), out, nullptr, Discard());
  // Callers can still tell a missing archive from a damaged one by the kind of error, whatever its
  // wording.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotExist(missing.error()));
}

// The entries are stored with mode 0644, yet the files come out 0755, since zip members are given
// that mode whatever the archive says.
TEST(ExtractZipFileTest, WritesFilteredMembersExecutable) {
  TempDir d;
  RunPython(d.path(), R"(
with zipfile.ZipFile('w.zip', 'w') as z:
    zadd(z, 'ffmpeg-master/', mode=0o040755)
    zadd(z, 'ffmpeg-master/bin/', mode=0o040755)
    zadd(z, 'ffmpeg-master/bin/ffmpeg.exe', b'MZ ffmpeg')
    zadd(z, 'ffmpeg-master/bin/ffprobe.exe', b'MZ ffprobe')
    zadd(z, 'ffmpeg-master/bin/ffplay.exe', b'MZ ffplay')
    zadd(z, 'ffmpeg-master/doc/readme.txt', b'doc')
    zadd(z, '../evil.exe', b'evil')
)");
  const std::string out = d.Join("out");
  ASSERT_TRUE(MakeDirs(out).has_value());
  LogLines log;
  auto keep = [](std::string_view rel) { return rel == "bin/ffmpeg.exe" || rel == "bin/ffprobe.exe"; };
  auto r = extractZipFile(d.Join("w.zip"), out, keep, log.logf());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(Tree(out), ElementsAre("bin/", "bin/ffmpeg.exe", "bin/ffprobe.exe"));
  EXPECT_EQ(*ReadFile(path::Join(out, "bin/ffprobe.exe")), "MZ ffprobe");
  struct stat st {};
  ASSERT_EQ(::stat(path::Join(out, "bin/ffmpeg.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // "bin/" is absent from the log because the filter turned its entry down; the directory exists
  // only as a parent of the two files.
  EXPECT_THAT(log.lines(), ElementsAre("  ✓ bin/ffmpeg.exe", "  ✓ bin/ffprobe.exe"));
}

// Zip entries are counted before the filter or the name check is applied, so "top/" uses one up
// although it is never written. With the default limit 4096 entries pass and 4097 do not, and the
// count comes from a first pass that writes nothing.
TEST(ExtractZipFileTest, EntryCountIsCheckedBeforeAnythingIsWritten) {
  TempDir d;
  RunPython(d.path(), R"(
for n in (4096, 4097):
    with zipfile.ZipFile('%d.zip' % n, 'w') as z:
        zadd(z, 'top/', mode=0o040755)
        for i in range(n - 1):
            z.writestr('top/f%05d' % i, b'')
)");
  const std::string ok = d.Join("ok"), over = d.Join("over");
  ASSERT_TRUE(MakeDirs(ok).has_value());
  ASSERT_TRUE(MakeDirs(over).has_value());
  auto r = extractZipFile(d.Join("4096.zip"), ok, nullptr, Discard());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // One fewer than the entries counted, as the top directory's own entry strips to nothing.
  EXPECT_EQ(Tree(ok).size(), 4095u);
  auto bad = extractZipFile(d.Join("4097.zip"), over, nullptr, Discard());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "压缩包成员过多");
  EXPECT_THAT(Tree(over), IsEmpty());
}

// With G = 2^31, one member of G is exactly at the member limit and four are exactly at the total
// of 2^33. One byte more fails either way: G + 1 as a single member, or a fifth member of size 1
// when nothing of the total is left.
TEST(ExtractZipFileTest, DeclaredSizesAgainstTheTwoAndEightGiBLimits) {
  TempDir d;
  // Stored members whose central directory (and local header) declare a
  // size of the test's choosing; only the declared sizes matter for the
  // limits, which are checked before any member is read.
  RunPython(d.path(), R"(
def fake(name, sizes, skipped=()):
    with zipfile.ZipFile(name, 'w') as z:
        for i, _ in enumerate(sizes):
            z.writestr('top/%s%d' % ('skip/' if i in skipped else '', i), b'12345')
    raw = bytearray(open(name, 'rb').read())
    i, local, central = 0, 0, 0
    while True:
        p = raw.find(b'PK\x03\x04', local)
        if p < 0: break
        struct.pack_into('<I', raw, p + 22, sizes[i]); local = p + 4; i += 1
    i = 0
    while True:
        p = raw.find(b'PK\x01\x02', central)
        if p < 0: break
        struct.pack_into('<I', raw, p + 24, sizes[i]); central = p + 4; i += 1
    open(name, 'wb').write(raw)
G = 2**31
fake('two.zip', [G])
fake('twoplus.zip', [G + 1])
fake('eight.zip', [G, G, G, G])
fake('eightplus.zip', [G, G, G, G, 1])
fake('skipped.zip', [G, G, G, G, G], skipped=(2,))
)");
  // In skipped.zip this drops the third of five members, leaving four times G, which just fits.
  // Without the filter the total would be 10 GiB.
  auto not_skipped = [](std::string_view rel) { return !rel.starts_with("skip/"); };
  struct Case {
    const char* file;
    bool over;
  } cases[] = {{"two.zip", false}, {"twoplus.zip", true}, {"eight.zip", false},
               {"eightplus.zip", true}, {"skipped.zip", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string out = d.Join(std::string(c.file) + ".out");
    ASSERT_TRUE(MakeDirs(out).has_value());
    auto r = extractZipFile(d.Join(c.file), out, not_skipped, Discard());
    // Within the limits the member is read, and its real content is far
    // shorter than declared.
    ASSERT_FALSE(r.has_value());
    if (c.over) {
      EXPECT_EQ(r.error().message(), "压缩包解压后超过大小上限");
      EXPECT_THAT(Tree(out), IsEmpty());
    } else {
      // Failing on the content of the first member, "0", shows that the size check let the archive
      // through.
      EXPECT_TRUE(r.error().message().starts_with("写入 " + path::Join(out, "0") + ": "))
          << r.error().message();
    }
  }
}

// A stream of `n` bytes handed out `piece` at a time.
archive::ReadFunc Bytes(int64_t n, size_t piece = 3) {
  // The count is shared, so copies of the returned function continue one stream instead of each
  // starting again.
  auto left = std::make_shared<int64_t>(n);
  return [left, piece](std::span<char> buf) -> Result<size_t> {
    // Small pieces make the writer loop: 10 bytes arrive as 3, 3, 3 and 1, and the next call
    // returns 0, which marks the end.
    size_t k = static_cast<size_t>(std::min<int64_t>({*left, static_cast<int64_t>(buf.size()),
                                                       static_cast<int64_t>(piece)}));
    std::fill_n(buf.data(), k, 'x');
    *left -= static_cast<int64_t>(k);
    return k;
  };
}

// writeMember asks for at most one byte more than declared, enough to notice a member that is too
// long without reading all of it. That is why a 100-byte source declared as 10 is reported as
// 11/10.
TEST(WriteMemberTest, ContentMustMatchTheDeclaredSize) {
  TempDir d;
  const std::string file = path::Join(d.path(), "bin/tool");
  EXPECT_TRUE(writeMember(Bytes(10), d.path(), "bin/tool", 10).has_value());
  EXPECT_EQ(ReadFile(file)->size(), 10u);

  auto longer = writeMember(Bytes(100), d.path(), "bin/tool", 10);
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "压缩包成员 " + file + " 不完整: 11/10");
  EXPECT_FALSE(std::filesystem::exists(file));  // not left as if it were the member

  auto shorter = writeMember(Bytes(7), d.path(), "bin/tool", 10);
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().message(), "压缩包成员 " + file + " 不完整: 7/10");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A read error returns before writeMember's own removal of a miscounted file, so the check that
  // no file remains covers the destination's handling of a failed write.
  auto failing = writeMember([](std::span<char>) -> Result<size_t> { return Fail("boom"); }, d.path(),
                             "bin/tool", 10);
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "写入 " + file + ": boom");
  EXPECT_FALSE(std::filesystem::exists(file));

  // A directory already stands where the file should go, so creation fails before any content is
  // read, and the message begins with the wording for creating, not for writing.
  ASSERT_TRUE(MakeDirs(d.Join("dir")).has_value());
  auto onto_dir = writeMember(Bytes(1), d.path(), "dir", 1);
  ASSERT_FALSE(onto_dir.has_value());
  EXPECT_TRUE(onto_dir.error().message().starts_with("写出 " + d.Join("dir") + ": ")) << onto_dir.error().message();
}

// Only the base name is used, so the directories in a member's name, ".." included, have no say in
// where it lands. The last entry is a directory whose name ends like the wanted file; it is
// skipped by type before the filter is asked.
TEST(ExtractFlatZipFileTest, KeptBaseNamesLandAtTheTop) {
  TempDir d;
  RunPython(d.path(), R"(
with zipfile.ZipFile('ort.zip', 'w') as z:
    zadd(z, 'onnxruntime-win-x64-1.30.0/', mode=0o040755)
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime.dll', b'MZ dll')
    zadd(z, 'onnxruntime-win-x64-1.30.0/lib/onnxruntime.lib', b'lib')
    zadd(z, 'onnxruntime-win-x64-1.30.0/include/onnxruntime_c_api.h', b'h')
    zadd(z, '../../onnxruntime.dll/', mode=0o040755)
)");
  LogLines log;
  auto r = extractFlatZipFile(d.Join("ort.zip"), d.Join(""), [](std::string_view b) { return b == "onnxruntime.dll"; },
                              log.logf());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*ReadFile(d.Join("onnxruntime.dll")), "MZ dll");
  EXPECT_THAT(Tree(d.path()), ElementsAre("make.py", "onnxruntime.dll", "ort.zip"));
  EXPECT_THAT(log.lines(), ElementsAre("  ✓ onnxruntime.dll"));
}

TEST(PublishDirTest, SwapsInTheNewCopyAndRestoresTheOldOnFailure) {
  TempDir d;
  // A failed ASSERT inside this lambda leaves only the lambda, and the test body carries on.
  auto make = [&](const std::string& dir, const std::string& content) {
    ASSERT_TRUE(MakeDirs(path::Join(dir, "bin")).has_value());
    ASSERT_TRUE(WriteFile(path::Join(dir, "bin/tool"), content).has_value());
  };
  const std::string final_dir = d.Join("tools/ffmpeg");
  // publishDir only renames and creates no parents, so the directory that will hold the final one
  // must exist beforehand.
  ASSERT_TRUE(MakeDirs(d.Join("tools")).has_value());

  // Nothing there yet: one rename.
  make(d.Join("tools/.stage1"), "v1");
  ASSERT_TRUE(publishDir(d.Join("tools/.stage1"), final_dir).has_value());
  EXPECT_THAT(Tree(d.Join("tools")), ElementsAre("ffmpeg/", "ffmpeg/bin/", "ffmpeg/bin/tool"));

  // Over an old copy: the old one is gone, no "previous" anywhere.
  make(d.Join("tools/.stage2"), "v2");
  // The old copy moves to "previous" inside the staged directory, travels with it into place and
  // is deleted there.
  ASSERT_TRUE(publishDir(d.Join("tools/.stage2"), final_dir).has_value());
  EXPECT_THAT(Tree(d.Join("tools")), ElementsAre("ffmpeg/", "ffmpeg/bin/", "ffmpeg/bin/tool"));
  EXPECT_EQ(*ReadFile(path::Join(final_dir, "bin/tool")), "v2");

  // The second rename fails (a directory cannot move inside itself): the
  // old copy is back in place.
  const std::string inner = d.Join("tools/.stage3/sub/ffmpeg");
  make(d.Join("tools/.stage3"), "v3");
  ASSERT_TRUE(MakeDirs(path::Dir(inner)).has_value());
  make(inner, "old");
  // The old copy lies inside the staged directory, so moving it to "previous" works and moving the
  // staged directory onto the old place cannot. The first rename is then undone.
  auto r = publishDir(d.Join("tools/.stage3"), inner);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*ReadFile(path::Join(inner, "bin/tool")), "old");
  EXPECT_FALSE(std::filesystem::exists(d.Join("tools/.stage3/previous")));

  // A staged "previous" of its own would be taken for the old copy.
  make(d.Join("tools/.stage4"), "v4");
  make(d.Join("tools/.stage4/previous"), "archive's");
  // The clash is found before anything is moved, so both the published v2 and the staged directory
  // stay as they were.
  auto clash = publishDir(d.Join("tools/.stage4"), final_dir);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().message(), "发布目录 " + final_dir + ": 暂存目录里已有 previous");
  EXPECT_EQ(*ReadFile(path::Join(final_dir, "bin/tool")), "v2");
  EXPECT_EQ(*ReadFile(d.Join("tools/.stage4/previous/bin/tool")), "archive's");

  // With no old copy there is nothing to collide with: the staged
  // "previous" is published as the rest of the new copy.
  auto fresh = publishDir(d.Join("tools/.stage4"), d.Join("tools/fresh"));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  // The final clean-up runs only if an old copy was moved aside; otherwise it would delete this
  // part of the new one.
  EXPECT_EQ(*ReadFile(d.Join("tools/fresh/previous/bin/tool")), "archive's");
  EXPECT_EQ(*ReadFile(d.Join("tools/fresh/bin/tool")), "v4");
}

}  // namespace
}  // namespace tavik::doctor::internal
