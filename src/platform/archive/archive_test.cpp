/*
 * Tests the archive readers against files that Python's tarfile, zipfile, gzip and bz2 write into
 * a temporary directory. Most tests run a script, read the archive to its end through ReadAll or
 * ReadMembers, and compare members or the error. Tests that care about single steps call Open and
 * Next themselves. Damaged archives are made by cutting or changing the bytes of good ones.
 */
#include "platform/archive/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include "base/file.h"
#include "base/path.h"
#include "tests/support/programs.h"

namespace tavik::archive {
namespace {

using testsupport::TempDir;

// Runs a Python script in `dir`; the archives of these tests come from
// Python's own tarfile and zipfile.
void RunPython(const std::string& dir, const std::string& script) {
  // The imports are put in front here, so the scripts need none of their own.
  auto ran = testsupport::RunPythonIn(dir, "import os, io, tarfile, zipfile, gzip, bz2\n" + script);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
}

// Python helpers shared by the scripts: add a file or a directory to a tar.
const std::string kTarHelpers = R"(
def addfile(t, name, data, mode=0o644, typ=tarfile.REGTYPE, link=''):
    ti = tarfile.TarInfo(name)
    ti.size = len(data); ti.mode = mode; ti.type = typ; ti.linkname = link
    t.addfile(ti, io.BytesIO(data) if typ == tarfile.REGTYPE else None)
def adddir(t, name):
    ti = tarfile.TarInfo(name); ti.type = tarfile.DIRTYPE; ti.mode = 0o755
    t.addfile(ti)
)";

// A member with its data, copied out so that it can be compared after the reader has moved on.
struct Seen {
  std::string name;
  MemberType type;
  int64_t size;
  uint32_t mode;
  std::string data;
  std::string link;
};

// Reads an archive as a caller should: Next until it is empty, Read until 0, then Finish. The
// first failure from any step, opening included, comes back as the one result, so a test need not
// know which step met it.
Result<std::vector<Seen>> ReadMembers(Result<std::unique_ptr<Reader>> r) {
  if (!r) return Fail(r.error());
  std::vector<Seen> out;
  while (true) {
    auto m = (*r)->Next();
    if (!m) return Fail(m.error());
    if (!*m) break;
    Seen s{(*m)->name, (*m)->type, (*m)->size, (*m)->mode, "", (*m)->link_target};
    // Deliberately tiny, so that data has to be put together from many reads: the 768-byte member
    // below takes at least 110.
    char buf[7];
    while (true) {
      auto n = (*r)->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      s.data.append(buf, *n);
    }
    out.push_back(std::move(s));
  }
  // Needed for the stream limit: bytes after the last member are read and counted only here, which
  // the padded.tar case depends on.
  if (auto done = (*r)->Finish(); !done) return Fail(done.error());
  return out;
}

Result<std::vector<Seen>> ReadAll(const std::string& file, Format f, Limits limits = {},
                                  Context ctx = {}) {
  return ReadMembers(Open(file, f, limits, ctx));
}

// The file's bytes as a stream that hands out at most `piece` bytes a read.
ReadFunc Pieces(const std::string& file, size_t piece) {
  // A file that cannot be read gives an empty stream.
  auto data = std::make_shared<std::string>(ReadFile(file).value_or(""));
  // Held by pointer because the function may be copied; all copies then go on from one position.
  auto pos = std::make_shared<size_t>(0);
  return [=](std::span<char> buf) -> Result<size_t> {
    // With 600 bytes, pieces of 511 and a large buffer this hands out 511, then 89, then 0, which
    // marks the end.
    size_t n = std::min({buf.size(), piece, data->size() - *pos});
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

TEST(ArchiveTest, FormatFromNameByEnding) {
  // Endings match in any case. ".bz2" without ".tar" is no archive, and "tar" lacks the dot.
  struct { std::string_view name; std::optional<Format> want; } cases[] = {
      {"m.tar.bz2", Format::kTarBzip2}, {"M.TBZ2", Format::kTarBzip2}, {"m.tar.gz", Format::kTarGzip},
      {"m.TGZ", Format::kTarGzip},      {"m.tar", Format::kTar},        {"m.Zip", Format::kZip},
      {"m.onnx", std::nullopt},         {"m.bz2", std::nullopt},        {"tar", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFromName(c.name), c.want) << c.name;
}

TEST(ArchiveTest, ReadsTheSameMembersInEveryFormat) {
  TempDir d;
  // In the zip, create_system 3 means Unix, which puts the file mode in the upper 16 bits of
  // external_attr: 0o100755 is a regular file with mode 755, 0o120777 a symbolic link. A zip link
  // keeps its target as its data.
  RunPython(d.path(), kTarHelpers + R"(
for name, mode in [('a.tar', 'w'), ('a.tar.gz', 'w:gz'), ('a.tar.bz2', 'w:bz2')]:
    with tarfile.open(name, mode, format=tarfile.USTAR_FORMAT) as t:
        adddir(t, 'top/')
        addfile(t, 'top/run.sh', b'#!/bin/sh\necho hi\n', 0o755)
        addfile(t, 'top/sub/data.bin', bytes(range(256)) * 3)
        addfile(t, 'top/empty', b'')
        addfile(t, 'top/link', b'', 0o777, tarfile.SYMTYPE, 'run.sh')
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo('top/'), b'')
    i = zipfile.ZipInfo('top/run.sh'); i.create_system = 3; i.external_attr = 0o100755 << 16
    z.writestr(i, b'#!/bin/sh\necho hi\n')
    i = zipfile.ZipInfo('top/sub/data.bin'); i.create_system = 3; i.external_attr = 0o100644 << 16
    z.writestr(i, bytes(range(256)) * 3, zipfile.ZIP_DEFLATED)
    i = zipfile.ZipInfo('top/empty'); i.create_system = 3; i.external_attr = 0o100644 << 16
    z.writestr(i, b'')
    i = zipfile.ZipInfo('top/link'); i.create_system = 3; i.external_attr = 0o120777 << 16
    z.writestr(i, b'run.sh')
)");
  std::string data_bin;
  // All 256 byte values three times, 768 bytes, so a NUL or a byte above 127 that was lost or
  // changed would show.
  for (int k = 0; k < 3; ++k) for (int i = 0; i < 256; ++i) data_bin.push_back(static_cast<char>(i));
  struct { std::string_view file; Format format; } cases[] = {
      {"a.tar", Format::kTar}, {"a.tar.gz", Format::kTarGzip},
      {"a.tar.bz2", Format::kTarBzip2}, {"a.zip", Format::kZip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ReadAll(d / c.file, c.format);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 5u);
    const auto& g = *got;
    EXPECT_EQ(g[0].name, "top/");
    EXPECT_EQ(g[0].type, MemberType::kDirectory);
    EXPECT_EQ(g[1].name, "top/run.sh");
    EXPECT_EQ(g[1].type, MemberType::kFile);
    EXPECT_EQ(g[1].mode, 0755u);
    EXPECT_EQ(g[1].data, "#!/bin/sh\necho hi\n");
    EXPECT_EQ(g[2].name, "top/sub/data.bin");
    EXPECT_EQ(g[2].mode, 0644u);
    EXPECT_EQ(g[2].size, 768);
    EXPECT_EQ(g[2].data, data_bin);
    EXPECT_EQ(g[3].size, 0);
    EXPECT_EQ(g[3].data, "");
    EXPECT_EQ(g[4].type, MemberType::kSymlink);
    // Tar keeps the target in the header and zip in the data; both must arrive in link_target,
    // with no data left to read.
    EXPECT_EQ(g[4].link, "run.sh");
    EXPECT_EQ(g[4].data, "");
  }
}

TEST(ArchiveTest, LongNamesFromPaxAndGnuHeaders) {
  TempDir d;
  // The name has 120 + 1 + 150 + 4 = 275 characters and the link target 130. Neither fits the
  // 100-byte fields of a tar header, so Python writes pax records in one file and GNU long-name
  // records in the other.
  RunPython(d.path(), kTarHelpers + R"(
long = 'd' * 120 + '/' + 'n' * 150 + '.txt'
target = 't' * 130
for name, fmt in [('pax.tar', tarfile.PAX_FORMAT), ('gnu.tar', tarfile.GNU_FORMAT)]:
    with tarfile.open(name, 'w', format=fmt) as t:
        addfile(t, long, b'payload')
        addfile(t, 'l', b'', 0o777, tarfile.SYMTYPE, target)
        addfile(t, 'short', b'x')
)");
  std::string long_name = std::string(120, 'd') + "/" + std::string(150, 'n') + ".txt";
  for (std::string_view file : {"pax.tar", "gnu.tar"}) {
    SCOPED_TRACE(file);
    auto got = ReadAll(d / file, Format::kTar);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].name, long_name);
    EXPECT_EQ((*got)[0].data, "payload");
    EXPECT_EQ((*got)[1].link, std::string(130, 't'));
    EXPECT_EQ((*got)[2].name, "short");  // the long name did not stick
  }
}

TEST(ArchiveTest, PaxGlobalHeaderIsReportedNotApplied) {
  TempDir d;
  // Archive-wide pax_headers make Python write a global header, type 'g', ahead of the first
  // member.
  RunPython(d.path(), kTarHelpers + R"(
with tarfile.open('g.tar', 'w', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'x'}) as t:
    addfile(t, 'a.txt', b'abc')
)");
  auto r = Open(d / "g.tar", Format::kTar, {}, {});
  ASSERT_TRUE(r.has_value());
  auto m = (*r)->Next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->type, MemberType::kOther);
  EXPECT_EQ((*m)->tar_type, 'g');
  // The global header's data was not read, so Next has to skip it to find the real member.
  m = (*r)->Next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->name, "a.txt");
}

TEST(ArchiveTest, ConcatenatedCompressedStreamsReadAsOne) {
  TempDir d;
  // Each member takes 512 + 3072 = 3584 bytes, and Python pads the whole tar to 81920. Half of
  // that, 40960, lies 1536 bytes into f11, so the second compressed stream starts in the middle of
  // a member's data. The random contents keep the compressed files large enough to cut.
  RunPython(d.path(), kTarHelpers + R"(
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.USTAR_FORMAT) as t:
    for i in range(20):
        addfile(t, 'f%02d' % i, os.urandom(3000))
raw = buf.getvalue(); half = len(raw) // 2
open('two.tar.gz', 'wb').write(gzip.compress(raw[:half]) + gzip.compress(raw[half:]))
open('two.tar.bz2', 'wb').write(bz2.compress(raw[:half]) + bz2.compress(raw[half:]))
open('cut.tar.bz2', 'wb').write(bz2.compress(raw)[:-40])
open('cut.tar.gz', 'wb').write(gzip.compress(raw)[:len(gzip.compress(raw)) // 2])
open('junk.tar.gz', 'wb').write(gzip.compress(raw) + b'not gzip at all')
)");
  for (auto [file, f] : {std::pair{"two.tar.gz", Format::kTarGzip}, {"two.tar.bz2", Format::kTarBzip2}}) {
    auto got = ReadAll(d / file, f);
    ASSERT_TRUE(got.has_value()) << file << ": " << got.error().message();
    ASSERT_EQ(got->size(), 20u) << file;
    EXPECT_EQ(got->back().name, "f19");
    EXPECT_EQ(got->back().data.size(), 3000u);
  }
  // Compressed data that breaks off must fail and not pass as a shorter archive, and so must bytes
  // after the last gzip member that start no new one.
  for (auto [file, f] : {std::pair{"cut.tar.bz2", Format::kTarBzip2}, {"cut.tar.gz", Format::kTarGzip},
                         {"junk.tar.gz", Format::kTarGzip}}) {
    EXPECT_FALSE(ReadAll(d / file, f).has_value()) << file;
  }
  auto cut = ReadAll(d / "cut.tar.gz", Format::kTarGzip);
  // For the gzip file the kind of error matters too: a cut is reported as truncation.
  EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF)) << cut.error().message();
}

TEST(ArchiveTest, StreamsReadAsTheirFiles) {
  TempDir d;
  // The names have 4 + 120 + 2 = 126 characters, so each file needs a GNU long-name record. The
  // sizes run from 0 to 11000 bytes, covering an empty member and ones of many blocks.
  RunPython(d.path(), kTarHelpers + R"(
buf = io.BytesIO()
with tarfile.open(fileobj=buf, mode='w', format=tarfile.GNU_FORMAT) as t:
    adddir(t, 'top/')
    for i in range(12):
        addfile(t, 'top/' + 'long-name-' * 12 + '%02d' % i, os.urandom(1000 * i))
raw = buf.getvalue(); half = len(raw) // 2
open('a.tar', 'wb').write(raw)
open('a.tar.gz', 'wb').write(gzip.compress(raw[:half]) + gzip.compress(raw[half:]))
open('a.tar.bz2', 'wb').write(bz2.compress(raw))
open('cut.tar.gz', 'wb').write(gzip.compress(raw)[:-100])
with zipfile.ZipFile('a.zip', 'w') as z:
    z.writestr('x', b'x')
)");
  for (auto [file, f] : {std::pair{"a.tar", Format::kTar}, {"a.tar.gz", Format::kTarGzip},
                         {"a.tar.bz2", Format::kTarBzip2}}) {
    SCOPED_TRACE(file);
    // Reading the file directly gives the expected members; the stream must yield the same
    // whatever the size of its pieces.
    auto want = ReadAll(d / file, f);
    ASSERT_TRUE(want.has_value()) << want.error().message();
    ASSERT_EQ(want->size(), 13u);
    // Single bytes, one byte less than a tar block so that headers straddle two reads, and more
    // than the whole file, which leaves the reader's buffer as the only bound.
    for (size_t piece : {size_t{1}, size_t{511}, size_t{1} << 20}) {
      auto got = ReadMembers(OpenStream(Pieces(d / file, piece), f, {}));
      ASSERT_TRUE(got.has_value()) << piece << ": " << got.error().message();
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_EQ((*got)[i].name, (*want)[i].name);
        EXPECT_EQ((*got)[i].data, (*want)[i].data);
      }
    }
  }
  auto cut = ReadMembers(OpenStream(Pieces(d / "cut.tar.gz", 700), Format::kTarGzip, {}));
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF)) << cut.error().message();
  // The limits hold for streams as well: the member of 5000 bytes is just at the limit, and the
  // next one, of 6000, is refused.
  auto limited = ReadMembers(OpenStream(Pieces(d / "a.tar.gz", 700), Format::kTarGzip,
                                        {.max_member_size = 5000}));
  ASSERT_FALSE(limited.has_value());
  EXPECT_TRUE(Is(limited.error(), ErrMemberTooLarge));
  EXPECT_FALSE(OpenStream(Pieces(d / "a.zip", 700), Format::kZip, {}).has_value());

  // Gunzip alone: both members, as one stream, through reads of any size.
  ReadFunc gz = GunzipStream(Pieces(d / "a.tar.gz", 333));
  std::string out;
  char buf[4096];
  while (true) {
    // The length runs from 1 to 4096 with the bytes read so far. The added 1 keeps it from being
    // 0, since an empty read would look like the end of the stream.
    auto n = gz(std::span(buf, 1 + out.size() % sizeof buf));
    ASSERT_TRUE(n.has_value()) << n.error().message();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ(out, *ReadFile(d / "a.tar"));
}

TEST(ArchiveTest, CorruptHeadersAndTruncatedData) {
  TempDir d;
  // Flipping 0x20 turns the name "a.txt" into "A.txt", still a fine name, so only the header
  // checksum can tell. The second file keeps the header and 1000 of the 2000 data bytes; the third
  // ends inside the 512-byte header.
  RunPython(d.path(), kTarHelpers + R"(
with tarfile.open('ok.tar', 'w', format=tarfile.USTAR_FORMAT) as t:
    addfile(t, 'a.txt', b'x' * 2000)
raw = bytearray(open('ok.tar', 'rb').read())
bad = bytearray(raw); bad[0] ^= 0x20
open('badsum.tar', 'wb').write(bad)
open('short.tar', 'wb').write(raw[:512 + 1000])
open('halfheader.tar', 'wb').write(raw[:300])
)");
  auto bad = ReadAll(d / "badsum.tar", Format::kTar);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrBadHeader));
  for (std::string_view f : {"short.tar", "halfheader.tar"}) {
    auto r = ReadAll(d / f, Format::kTar);
    ASSERT_FALSE(r.has_value()) << f;
    EXPECT_TRUE(Is(r.error(), ErrUnexpectedEOF)) << f << ": " << r.error().message();
  }
  auto missing = ReadAll(d / "nope.tar", Format::kTar);
  ASSERT_FALSE(missing.has_value());
  // The error of opening the file has to come through recognisable, not as a damaged archive.
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST(ArchiveTest, LimitsAreEnforced) {
  TempDir d;
  // Each member takes 512 + 1024 = 1536 bytes, and Python pads the tar to 10240. With 100000 zero
  // bytes added, padded.tar has 110240, between the two stream limits tried on it.
  RunPython(d.path(), kTarHelpers + R"(
with tarfile.open('five.tar', 'w', format=tarfile.USTAR_FORMAT) as t:
    for i in range(5):
        addfile(t, 'f%d' % i, b'x' * 1000)
raw = open('five.tar', 'rb').read()
open('padded.tar', 'wb').write(raw + bytes(100000))
with zipfile.ZipFile('five.zip', 'w') as z:
    for i in range(5):
        z.writestr('f%d' % i, b'x' * 1000)
)");
  // Most limits are tried just at and just past the edge. With a total of 4999, four members count
  // 4000 and leave 999, so the fifth, of 1000, is refused. A stream limit of 2000 falls in the
  // second header, which spans bytes 1536 to 2048, and so shows as truncation.
  struct Case {
    std::string_view name;
    std::string_view file;
    Limits limits;
    const Error* want;  // nullptr: succeeds
  } cases[] = {
      {"members at limit", "five.tar", {.max_members = 5}, nullptr},
      {"members over", "five.tar", {.max_members = 4}, &ErrTooManyMembers},
      {"zip members over", "five.zip", {.max_members = 4}, &ErrTooManyMembers},
      {"member size at limit", "five.tar", {.max_member_size = 1000}, nullptr},
      {"member size over", "five.tar", {.max_member_size = 999}, &ErrMemberTooLarge},
      {"zip member size over", "five.zip", {.max_member_size = 999}, &ErrMemberTooLarge},
      {"total at limit", "five.tar", {.max_total_size = 5000}, nullptr},
      {"total over", "five.tar", {.max_total_size = 4999}, &ErrTooLarge},
      {"padding within stream limit", "padded.tar", {.max_stream_bytes = 120000}, nullptr},
      {"padding past stream limit", "padded.tar", {.max_stream_bytes = 50000}, &ErrTooLarge},
      {"stream limit cuts a member", "five.tar", {.max_stream_bytes = 2000}, &ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Format f = c.file.ends_with(".zip") ? Format::kZip : Format::kTar;
    // Where the limit trips differs: member limits fail in Next, padding only in Finish. ReadAll
    // covers both.
    auto got = ReadAll(d / c.file, f, c.limits);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().message();
    }
  }
}

// Members are skipped, never read: skipping is where a size near the top
// of int64 used to overflow.
TEST(ArchiveTest, SizesThatCannotBeSkippedAreRefused) {
  TempDir d;
  // Each huge member is only a header followed by the end blocks, with no data. Data is padded to
  // whole blocks of 512, and the largest multiple of 512 within int64 is MAX - 511. A size of MAX
  // - 510 therefore rounds up to 2**63, which no longer fits, while MAX - 511 needs no padding.
  RunPython(d.path(), kTarHelpers + R"(
MAX = 2**63 - 1
def huge(size, fmt):
    ti = tarfile.TarInfo('huge'); ti.size = size
    return ti.tobuf(fmt)
small = io.BytesIO()
with tarfile.open(fileobj=small, mode='w', format=tarfile.USTAR_FORMAT) as t:
    addfile(t, 'small', b'x' * 1000)
small = small.getvalue()[:1536]  # header and two data blocks
end = bytes(1024)
open('pax-max.tar', 'wb').write(huge(MAX, tarfile.PAX_FORMAT) + end)
open('pax-near.tar', 'wb').write(huge(MAX - 510, tarfile.PAX_FORMAT) + end)
open('gnu-near.tar', 'wb').write(huge(MAX - 5, tarfile.GNU_FORMAT) + end)
open('after-small.tar', 'wb').write(small + huge(MAX - 100, tarfile.PAX_FORMAT) + end)
open('whole-blocks.tar', 'wb').write(huge(MAX - 511, tarfile.GNU_FORMAT) + end)
)");
  struct Case {
    std::string_view file;
    Limits limits;
    int64_t last_size;  // size of the last member reported before the failure
    const Error* want;
  } cases[] = {
      {"pax-max.tar", {}, INT64_MAX, &ErrBadHeader},
      {"pax-near.tar", {}, INT64_MAX - 510, &ErrBadHeader},
      {"gnu-near.tar", {}, INT64_MAX - 5, &ErrBadHeader},
      // The running total of member sizes must not overflow either.
      {"after-small.tar", {}, INT64_MAX - 100, &ErrBadHeader},
      {"after-small.tar", {.max_total_size = int64_t{1} << 40}, 1000, &ErrTooLarge},
      // Padding to a whole block still fits: the data is simply not there.
      {"whole-blocks.tar", {}, INT64_MAX - 511, &ErrUnexpectedEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = Open(d / c.file, Format::kTar, c.limits, {});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // -1 is no member's size, so a failure before the first member would show.
    int64_t last_size = -1;
    std::optional<Error> err;
    // Three calls are the most needed: the small member, the huge one, and the failure on skipping
    // it. The bound keeps a reader that never fails from looping for ever.
    for (int i = 0; i < 4 && !err; ++i) {
      auto m = (*r)->Next();
      if (!m) {
        err = m.error();
      } else {
        // An archive that simply ends here would mean that the impossible skip went unnoticed.
        ASSERT_TRUE(m->has_value()) << "ended without a failure";
        last_size = (*m)->size;
      }
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Is(*err, *c.want)) << err->message();
    EXPECT_EQ(last_size, c.last_size);
  }
}

// Only '0' and NUL are regular files; a contiguous file ('7') is reported as
// the other type it is, its data still skipped correctly.
TEST(ArchiveTest, ContiguousFileIsNotARegularFile) {
  TempDir d;
  // The 700 bytes are padded to 1024. A reader that took an unknown type to have no data would
  // look for the next header among the "c" bytes.
  RunPython(d.path(), kTarHelpers + R"(
with tarfile.open('c.tar', 'w', format=tarfile.GNU_FORMAT) as t:
    ti = tarfile.TarInfo('cont'); ti.type = tarfile.CONTTYPE; ti.size = 700
    t.addfile(ti, io.BytesIO(b'c' * 700))
    addfile(t, 'after', b'next')
)");
  auto r = Open(d / "c.tar", Format::kTar, {}, {});
  ASSERT_TRUE(r.has_value());
  auto m = (*r)->Next();
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->type, MemberType::kOther);
  EXPECT_EQ((*m)->tar_type, '7');
  EXPECT_EQ((*m)->size, 700);
  // The data is left unread on purpose, so this call has to skip it.
  m = (*r)->Next();
  // The message tells an early end of the archive from an error.
  ASSERT_TRUE(m.has_value() && m->has_value()) << (m ? "end" : m.error().message());
  EXPECT_EQ((*m)->name, "after");
  char buf[16];
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n.has_value());
  // The data must be that of the second member, with nothing left over from the one skipped.
  EXPECT_EQ(std::string_view(buf, *n), "next");
}

TEST(ArchiveTest, CancelledContextStopsReading) {
  TempDir d;
  RunPython(d.path(), kTarHelpers + R"(
with tarfile.open('a.tar.bz2', 'w:bz2') as t:
    addfile(t, 'a', b'x' * 100000)
with zipfile.ZipFile('a.zip', 'w') as z:
    z.writestr('a', b'x')
)");
  for (auto [file, f] : {std::pair{"a.tar.bz2", Format::kTarBzip2}, {"a.zip", Format::kZip}}) {
    CancelSource src;
    // Cancelled before the archive is opened. Open or a later call may be the one to fail, and
    // ReadAll returns either.
    src.Cancel();
    auto got = ReadAll(d / file, f, {}, src.context());
    ASSERT_FALSE(got.has_value()) << file;
    // The error must be the cancellation itself, so a caller can tell it from a corrupt archive.
    EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
  }
}

}  // namespace
}  // namespace tavik::archive
