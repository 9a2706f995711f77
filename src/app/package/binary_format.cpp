/*
 * Recognises executables by their leading bytes and parses ELF files far enough to tell what they
 * are built for, which libraries they need and which symbols they import. All ELF access goes
 * through FileReader, which checks each range against the file size, and ElfFields, which decodes
 * integers once the class and byte order are known. ReadHeaders comes first on every ELF path;
 * ReadDynamic then follows the program headers as a loader does, while readElfImports follows the
 * section headers to the symbol and version tables. The require functions turn the findings into
 * refusals worded for the user. Offsets and counts taken from a file are checked before use, so a
 * damaged file ends in an error.
 */
#include "app/package/binary_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"

namespace tavik::package {
namespace {

// The caller guarantees four bytes at `at`. Each byte is widened to uint32_t before its shift,
// since shifting a promoted int by 24 could reach the sign bit.
uint32_t Be32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t Le32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool IsMachO(std::string_view b) {
  if (b.size() < 8) return false;
  // Reading the magic in one fixed order covers both byte orders: a little-endian 64-bit file
  // starts cf fa ed fe, which reads as 0xcffaedfe.
  switch (Be32(b, 0)) {
    case 0xfeedface: case 0xfeedfacf: case 0xcefaedfe: case 0xcffaedfe:
      return true;
    case 0xcafebabe: case 0xcafebabf: {
      // A universal binary; a Java class file has the same magic but its
      // version where the architecture count would be.
      const uint32_t archs = Be32(b, 4);
      // A two-architecture binary reads 2 here and passes; a class file with major version 52 and
      // minor version 0 reads 52 and is refused.
      return archs > 0 && archs < 32;
    }
    default:
      return false;
  }
}

bool IsPE(std::string_view b) {
  // The minimum of 0x40 bytes makes the four-byte read at 0x3c valid and keeps b.size() - 4 below
  // from wrapping.
  if (b.size() < 0x40 || !b.starts_with("MZ")) return false;
  const size_t at = Le32(b, 0x3c);
  // The explicit length 4 matters: built from the literal alone, the view would end at the first
  // NUL and compare only "PE".
  return at <= b.size() - 4 && b.substr(at, 4) == std::string_view("PE\0\0", 4);
}

struct SystemName {
  BinaryFormat format;
  std::string_view system, format_name, program;
};
constexpr SystemName kSystems[] = {
    {BinaryFormat::kELF, "Linux", "ELF", "tavik"},
    {BinaryFormat::kMachO, "macOS", "Mach-O", "tavik"},
    {BinaryFormat::kPE, "Windows", "PE", "tavik.exe"},
};

// kOther has no row, so it falls back to the first one; callers pass a format that kSystems lists.
const SystemName& NameOf(BinaryFormat f) {
  for (const SystemName& s : kSystems) {
    if (s.format == f) return s;
  }
  return kSystems[0];
}

// Reads pieces of an open file, or of bytes already read, by offset; every
// read must be whole.
class FileReader {
 public:
  // A failed open is kept as an invalid descriptor and reported by Open(), which takes errno from
  // this call, so call Open() directly after construction.
  explicit FileReader(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  // The bytes are viewed, not copied: they must outlive the reader. The path serves only error
  // messages here.
  FileReader(const std::string& path, std::string_view bytes) : path_(path), bytes_(bytes), in_memory_(true) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Must succeed before At() is used: until then size_ is 0 and any read of one byte or more is
  // refused.
  Result<void> Open() {
    if (in_memory_) {
      size_ = bytes_.size();
      return {};
    }
    struct stat st{};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno("open", path_, errno));
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
  }

  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // `n` bytes at `off`; the piece ends short (and the caller fails) when
  // it would reach past the end of the file.
  Result<std::string> At(uint64_t off, uint64_t n) const {
    // Comparing n with what remains avoids the overflow that off + n could have. With 100 bytes,
    // off 90 and n 20, 20 > 10 and the read fails outright. The check also caps the buffer below
    // at the file's size.
    if (off > size_ || n > size_ - off) return Fail(Errorf("%s: ELF 头指向文件之外", path_));
    if (in_memory_) return std::string(bytes_.substr(off, n));
    std::string out(n, '\0');
    // pread may deliver less than asked or be interrupted, so the loop continues from `got` until
    // the piece is whole.
    for (uint64_t got = 0; got < n;) {
      ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read", path_, errno));
      // End of file inside a range that passed the size check means the file shrank after Open().
      if (r == 0) return Fail(Errorf("%s: ELF 头指向文件之外", path_));
      got += static_cast<uint64_t>(r);
    }
    return out;
  }

 private:
  const std::string path_;
  const OwnedFd fd_;
  const std::string_view bytes_;
  const bool in_memory_ = false;
  uint64_t size_ = 0;
};

// Integers of the file's own width and byte order.
struct ElfFields {
  // Both flags come from the identification bytes, which are single bytes and so can be read
  // before the byte order is known.
  bool is64, big;
  // Collects bytes from most to least significant. Little-endian 3e 00 with width 2 takes b[at +
  // 1] = 00, then b[at] = 3e, giving 0x3e = 62; big-endian 00 3e gives the same. There is no
  // bounds check, so callers make sure that at + width lies inside b.
  uint64_t Get(std::string_view b, size_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(b[at + (big ? i : width - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  // Addresses, offsets and sizes have the width of the file's class, 8 or 4 bytes; fields of fixed
  // width go through Get.
  uint64_t Word(std::string_view b, size_t at) const { return Get(b, at, is64 ? 8 : 4); }
};

constexpr uint16_t kEtRel = 1, kEtExec = 2, kEtDyn = 3, kEtCore = 4;
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr uint64_t kDtNull = 0, kDtNeeded = 1, kDtStrtab = 5, kDtStrsz = 10, kDtRpath = 15, kDtRunpath = 29,
                   kDtFlags1 = 0x6ffffffb;
constexpr uint64_t kDf1Pie = 0x08000000;
constexpr uint32_t kShtNobits = 8, kShtDynsym = 11, kShtGnuVerdef = 0x6ffffffd, kShtGnuVerneed = 0x6ffffffe,
                   kShtGnuVersym = 0x6fffffff;

struct Segment {
  uint32_t type;
  // filesz, not the size in memory, is kept because only bytes present in the file can be mapped
  // back to an offset.
  uint64_t offset, vaddr, filesz;
};

struct Section {
  // For the sections used here, link is the index of the string table; info is the number of
  // records in a version section.
  uint32_t type, link, info;
  uint64_t offset, size, entsize;
};

// The file header and the program header table.
struct ElfHeaders {
  ElfFields e;
  // Kept raw so that ReadSections can take the section table's fields from it without another
  // read. A 32-bit file may have fewer than 64 bytes here.
  std::string ident;  // the first 64 bytes
  uint16_t type, machine;
  std::vector<Segment> segments;
};

Result<ElfHeaders> ReadHeaders(const FileReader& f) {
  const std::string& path = f.path();
  auto ident = f.At(0, std::min<uint64_t>(f.size(), 64));
  // The size test precedes the indexing. A 32-bit header takes 52 bytes and a 64-bit one 64; byte
  // 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2 big). A
  // failed read gives the same "not ELF" error.
  if (!ident || ident->size() < 52 || !ident->starts_with("\x7f" "ELF") || ((*ident)[4] != 1 && (*ident)[4] != 2) ||
      ((*ident)[5] != 1 && (*ident)[5] != 2) || ((*ident)[4] == 2 && ident->size() < 64)) {
    return Fail(Errorf("%s 不是 ELF 文件", path));
  }
  const std::string& h = *ident;
  ElfHeaders out{.e = {.is64 = h[4] == 2, .big = h[5] == 2}, .ident = h, .type = 0, .machine = 0, .segments = {}};
  const ElfFields& e = out.e;
  out.type = static_cast<uint16_t>(e.Get(h, 16, 2));
  out.machine = static_cast<uint16_t>(e.Get(h, 18, 2));
  const uint64_t phoff = e.Word(h, e.is64 ? 32 : 28);
  const uint64_t phentsize = e.Get(h, e.is64 ? 54 : 42, 2), phnum = e.Get(h, e.is64 ? 56 : 44, 2);
  // An object file has no program headers, and may say their size is 0.
  if (phnum == 0) return out;
  // Entries larger than the standard 56 or 32 bytes are accepted, since the loop steps by
  // phentsize; smaller ones would let field reads run past the table.
  if (phentsize < (e.is64 ? 56u : 32u)) return Fail(Errorf("%s: ELF 程序头大小不对", path));
  // Both factors are 16-bit values, so the product cannot overflow 64 bits.
  auto table = f.At(phoff, phentsize * phnum);
  if (!table) return Fail(table.error());
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t at = i * phentsize;
    const auto type = static_cast<uint32_t>(e.Get(*table, at, 4));
    // The layouts differ in more than width: the 64-bit entry has its flags at offset 4, which
    // moves the file offset to 8, while the 32-bit entry has the file offset at 4.
    if (e.is64) {
      out.segments.push_back({type, e.Word(*table, at + 8), e.Word(*table, at + 16), e.Word(*table, at + 32)});
    } else {
      out.segments.push_back({type, e.Word(*table, at + 4), e.Word(*table, at + 8), e.Word(*table, at + 16)});
    }
  }
  return out;
}

// Needs only the program headers, so it also works on a file whose section table has been
// stripped.
Result<ElfDynamic> ReadDynamic(const FileReader& f) {
  const std::string& path = f.path();
  auto headers = ReadHeaders(f);
  if (!headers) return Fail(headers.error());
  const ElfFields& e = headers->e;
  const std::vector<Segment>& segments = headers->segments;
  ElfDynamic out{.is64 = e.is64, .big_endian = e.big, .type = headers->type, .machine = headers->machine};
  // Points into headers->segments, which stays unchanged for the rest of the function.
  const Segment* dynamic = nullptr;
  for (const Segment& s : segments) {
    if (s.type == kPtDynamic) dynamic = &s;
    if (s.type == kPtInterp) out.interpreter = true;
  }
  // A fully static program or an object file ends here with its header facts filled in and no
  // libraries or search paths.
  if (dynamic == nullptr) return out;

  auto dyn = f.At(dynamic->offset, dynamic->filesz);
  if (!dyn) return Fail(dyn.error());
  // An entry is two words, tag then value: 16 bytes in a 64-bit file, 8 in a 32-bit one.
  const size_t entry = e.is64 ? 16 : 8;
  // Entries are collected before any name is resolved, because the string table's address may come
  // after the entries that refer to it.
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // tag, value
  uint64_t strtab = 0, strsz = 0;
  for (size_t at = 0; at + entry <= dyn->size(); at += entry) {
    const uint64_t tag = e.Word(*dyn, at), val = e.Word(*dyn, at + entry / 2);
    if (tag == kDtNull) break;
    if (tag == kDtStrtab) strtab = val;
    if (tag == kDtStrsz) strsz = val;
    if (tag == kDtFlags1) out.flags_1 = val;
    entries.emplace_back(tag, val);
  }
  // The string table is named by its address once loaded: the file offset
  // is where a loaded segment that holds that address comes from.
  std::optional<uint64_t> strtab_off;
  // With a segment at offset 0x1000, vaddr 0x401000 and filesz 0x500, strtab 0x401200 gives 0x1000
  // + 0x200 = 0x1200. Testing strtab >= s.vaddr first keeps the subtraction from wrapping.
  for (const Segment& s : segments) {
    if (s.type == kPtLoad && strtab >= s.vaddr && strtab - s.vaddr < s.filesz) {
      strtab_off = s.offset + (strtab - s.vaddr);
      break;
    }
  }
  // With no entries there is nothing to look up, so a missing string table is no error.
  if (!strtab_off) {
    if (entries.empty()) return out;
    return Fail(Errorf("%s: ELF 动态字符串表不在任何载入段内", path));
  }
  auto strings = f.At(*strtab_off, strsz);
  if (!strings) return Fail(strings.error());
  auto text = [&](uint64_t off) -> Result<std::string> {
    // Guards the lookup against an offset outside the table; a last string without its NUL runs to
    // the table's end.
    if (off >= strings->size()) return Fail(Errorf("%s: ELF 动态条目指向字符串表之外", path));
    const size_t end = strings->find('\0', off);
    return strings->substr(off, end == std::string::npos ? std::string::npos : end - off);
  };
  std::vector<std::string> rpath;
  for (const auto& [tag, val] : entries) {
    // Of the collected tags, only these three have a value that is used as a string offset.
    if (tag != kDtNeeded && tag != kDtRunpath && tag != kDtRpath) continue;
    auto s = text(val);
    if (!s) return Fail(s.error());
    if (tag == kDtNeeded) {
      out.needed.push_back(std::move(*s));
    } else {
      // RUNPATH, when there is one, makes the loader ignore RPATH.
      for (std::string& d : strings::Split(*s, ":")) {
        // Empty parts of the colon-separated list are dropped: "/a::/b" yields /a and /b. RPATH
        // parts wait in a list of their own, since a RUNPATH entry may still follow.
        if (!d.empty()) (tag == kDtRunpath ? out.runpath : rpath).push_back(std::move(d));
      }
    }
  }
  // RPATH directories count only when no RUNPATH directory was collected.
  if (out.runpath.empty()) out.runpath = std::move(rpath);
  return out;
}

// The section header table; empty when the file has none.
Result<std::vector<Section>> ReadSections(const FileReader& f, const ElfHeaders& h) {
  const ElfFields& e = h.e;
  const uint64_t shoff = e.Word(h.ident, e.is64 ? 40 : 32);
  const uint64_t shentsize = e.Get(h.ident, e.is64 ? 58 : 46, 2);
  uint64_t shnum = e.Get(h.ident, e.is64 ? 60 : 48, 2);
  // Tested before the entry size, because a file without a section table may give that size as 0.
  if (shoff == 0) return std::vector<Section>{};
  if (shentsize < (e.is64 ? 64u : 40u)) return Fail(Errorf("%s: ELF 节头大小不对", f.path()));
  // Returns the fields in Section's member order: type, link, info, offset, size, entsize. The
  // caller guarantees a whole entry at `at`.
  auto parse = [&](std::string_view b, size_t at) -> Section {
    if (e.is64) {
      return {static_cast<uint32_t>(e.Get(b, at + 4, 4)), static_cast<uint32_t>(e.Get(b, at + 40, 4)),
              static_cast<uint32_t>(e.Get(b, at + 44, 4)), e.Word(b, at + 24), e.Word(b, at + 32), e.Word(b, at + 56)};
    }
    return {static_cast<uint32_t>(e.Get(b, at + 4, 4)), static_cast<uint32_t>(e.Get(b, at + 24, 4)),
            static_cast<uint32_t>(e.Get(b, at + 28, 4)), e.Word(b, at + 16), e.Word(b, at + 20), e.Word(b, at + 36)};
  };
  if (shnum == 0) {
    // More sections than the header's field holds: the count is the size
    // field of section 0.
    auto first = f.At(shoff, shentsize);
    if (!first) return Fail(first.error());
    shnum = parse(*first, 0).size;
  }
  // shnum may be a 64-bit value from section 0, so dividing avoids an overflow in the product
  // below and bounds the reserve: a 6400-byte file with 64-byte entries can hold at most 100.
  if (shnum > f.size() / shentsize) return Fail(Errorf("%s: ELF 头指向文件之外", f.path()));
  auto table = f.At(shoff, shentsize * shnum);
  if (!table) return Fail(table.error());
  std::vector<Section> out;
  out.reserve(shnum);
  for (uint64_t i = 0; i < shnum; ++i) out.push_back(parse(*table, i * shentsize));
  return out;
}

// A section's bytes; a section that takes no room in the file has none.
Result<std::string> SectionBytes(const FileReader& f, const Section& s) {
  // Such a section still states a size, the memory it will occupy, so reading that many bytes from
  // the file would be wrong.
  if (s.type == kShtNobits) return std::string();
  return f.At(s.offset, s.size);
}

// The NUL-terminated text at `off` in a string table.
Result<std::string> StringAt(const FileReader& f, std::string_view table, uint64_t off) {
  if (off >= table.size()) return Fail(Errorf("%s: ELF 符号指向字符串表之外", f.path()));
  const size_t end = table.find('\0', off);
  return std::string(table.substr(off, end == std::string_view::npos ? std::string_view::npos : end - off));
}

// The string table section `link` names.
Result<std::string> LinkedStrings(const FileReader& f, const std::vector<Section>& sections, uint32_t link) {
  // Index 0 is the reserved null section, so a link of 0 means that no string table was named.
  if (link == 0 || link >= sections.size()) return Fail(Errorf("%s: ELF 节的链接指向不存在的节", f.path()));
  return SectionBytes(f, sections[link]);
}

// Version index -> name, from the version needs (what the file asks of the
// libraries it links) and the version definitions (its own). The chains
// are walked within their section and at most as far as their counts say,
// so a chain that loops or leaves the section ends in an error.
Result<std::map<uint16_t, std::string>> ReadVersionNames(const FileReader& f, const ElfFields& e,
                                                         const std::vector<Section>& sections) {
  std::map<uint16_t, std::string> names;
  const std::string bad = Sprintf("%s: ELF 版本表的条目指向节之外", f.path());
  for (const Section& s : sections) {
    if (s.type != kShtGnuVerneed && s.type != kShtGnuVerdef) continue;
    auto body = SectionBytes(f, s);
    if (!body) return Fail(body.error());
    auto strtab = LinkedStrings(f, sections, s.link);
    if (!strtab) return Fail(strtab.error());
    const std::string_view b = *body;
    // Written without at + n, so a large offset cannot wrap round and appear to fit.
    auto fits = [&](uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; };
    uint64_t at = 0;
    // info limits the number of records; a next of 0 ends the chain earlier.
    for (uint32_t i = 0; i < s.info; ++i) {
      if (s.type == kShtGnuVerneed) {
        // Elf_Verneed: vn_version, vn_cnt, vn_file, vn_aux, vn_next.
        if (!fits(at, 16)) return Fail(Error(bad));
        const uint64_t cnt = e.Get(b, at + 2, 2), aux = e.Get(b, at + 8, 4), next = e.Get(b, at + 12, 4);
        // Offsets are relative to the record that holds them: aux and next count from `at`, the
        // inner step from `a`.
        uint64_t a = at + aux;
        for (uint64_t k = 0; k < cnt; ++k) {
          // Elf_Vernaux: vna_hash, vna_flags, vna_other, vna_name, vna_next.
          if (!fits(a, 16)) return Fail(Error(bad));
          auto name = StringAt(f, *strtab, e.Get(b, a + 8, 4));
          if (!name) return Fail(name.error());
          // The mask matches the one applied to symbol indices in readElfImports, so both sides
          // use the same key. Assignment replaces an earlier entry, so a need takes precedence
          // over a definition with the same index.
          names[static_cast<uint16_t>(e.Get(b, a + 6, 2) & 0x7fff)] = std::move(*name);
          const uint64_t step = e.Get(b, a + 12, 4);
          if (step == 0) break;
          a += step;
        }
        if (next == 0) break;
        at += next;
      } else {
        // Elf_Verdef: vd_version, vd_flags, vd_ndx, vd_cnt, vd_hash, vd_aux,
        // vd_next; the first Elf_Verdaux (vda_name, vda_next) names it.
        if (!fits(at, 20)) return Fail(Error(bad));
        const uint64_t ndx = e.Get(b, at + 4, 2), cnt = e.Get(b, at + 6, 2), aux = e.Get(b, at + 12, 4),
                       next = e.Get(b, at + 16, 4);
        // Only the first auxiliary record is read; later ones name parent versions.
        if (cnt > 0) {
          if (!fits(at + aux, 8)) return Fail(Error(bad));
          auto name = StringAt(f, *strtab, e.Get(b, at + aux, 4));
          if (!name) return Fail(name.error());
          // emplace leaves an existing name alone, so a definition never displaces a need.
          names.emplace(static_cast<uint16_t>(ndx & 0x7fff), std::move(*name));
        }
        if (next == 0) break;
        at += next;
      }
    }
  }
  return names;
}

// The Debian architectures a package can be built for, with the ELF
// machine, class and byte order of their programs.
struct DebArch {
  // Machine number, class and byte order together identify a build. The key is not unique: armel
  // and armhf share all three values, while amd64 and x32 share machine 62 and differ only in
  // is64.
  std::string_view name;
  uint16_t machine;
  bool is64, big;
};
constexpr DebArch kDebArches[] = {
    {"amd64", 62, true, false},     {"arm64", 183, true, false},  {"armel", 40, false, false},
    {"armhf", 40, false, false},    {"i386", 3, false, false},    {"loong64", 258, true, false},
    {"mips64el", 8, true, false},   {"ppc64el", 21, true, false}, {"riscv64", 243, true, false},
    {"s390x", 22, true, true},      {"x32", 62, false, false},
};

// What an ELF file that is no program is, as a refusal names it.
std::string ElfKind(uint16_t type) {
  // requireElfProgramFor passes kEtDyn here only after finding neither an interpreter nor the PIE
  // flag, which is why that case can be called a shared library.
  switch (type) {
    case kEtRel: return "可重定位目标文件（ELF ET_REL）";
    case kEtDyn: return "共享库（ELF ET_DYN，无程序解释器）";
    case kEtCore: return "核心转储（ELF ET_CORE）";
    default: return Sprintf("ELF 文件（e_type %d）", static_cast<int64_t>(type));
  }
}

}  // namespace

BinaryFormat binaryFormatOf(std::string_view bytes) {
  if (bytes.starts_with("\x7f" "ELF")) return BinaryFormat::kELF;
  if (IsMachO(bytes)) return BinaryFormat::kMachO;
  if (IsPE(bytes)) return BinaryFormat::kPE;
  return BinaryFormat::kOther;
}

// A file that cannot be opened or read also comes back as kOther. Only the first 4096 bytes are
// examined, so a PE signature has to lie within them.
BinaryFormat binaryFormatOfFile(const std::string& path) {
  FileReader f(path);
  if (!f.Open()) return BinaryFormat::kOther;
  auto head = f.At(0, std::min<uint64_t>(f.size(), 4096));
  return head ? binaryFormatOf(*head) : BinaryFormat::kOther;
}

// Judges the bytes alone; the path only names the file in the message. Processor architecture is
// not compared here, which for ELF is the job of requireElfProgramFor.
Result<void> requireBuiltFor(const std::string& path, std::string_view bytes, BinaryFormat want,
                             std::string_view needed_by) {
  if (binaryFormatOf(bytes) == want) return {};
  const SystemName& s = NameOf(want);
  return Fail(Errorf("%s 不是 %s 可执行文件（%s）：%s需要 %s 版构建的 %s，用 --bin 指定", path, s.system,
                     s.format_name, needed_by, s.system, s.program));
}

// Reads the file's head itself, so a missing or unreadable module is refused with the same message
// as one in another format.
Result<void> requireModuleBuiltFor(const std::string& path, BinaryFormat want, std::string_view package) {
  if (binaryFormatOfFile(path) == want) return {};
  const SystemName& s = NameOf(want);
  return Fail(Errorf("%s 不是 %s 版构建的模块（%s），%s不能带它", path, s.system, s.format_name, package));
}

// Checks in order that the architecture is known, that the file is a program, and that it was
// built for that architecture, so the error names the first of these that fails.
Result<void> requireElfProgramFor(const std::string& path, std::string_view bytes, std::string_view arch,
                                  std::string_view needed_by) {
  const DebArch* want = nullptr;
  std::vector<std::string> known;
  // Runs through the whole table even after a match, because the refusal below lists every known
  // name.
  for (const DebArch& a : kDebArches) {
    known.emplace_back(a.name);
    if (a.name == arch) want = &a;
  }
  if (want == nullptr) {
    return Fail(Errorf("--arch %s 不是 %s认识的 Debian 架构（可选 %s）", arch, needed_by,
                       strings::Join(known, "|")));
  }
  FileReader f(path, bytes);
  if (auto r = f.Open(); !r) return Fail(r.error());
  auto dyn = ReadDynamic(f);
  if (!dyn) return Fail(dyn.error());
  // Shared libraries and position-independent programs are both ET_DYN. An interpreter marks a
  // dynamically linked program; the flag also catches a static PIE, which has no interpreter.
  const bool pie = dyn->type == kEtDyn && (dyn->interpreter || (dyn->flags_1 & kDf1Pie) != 0);
  if (dyn->type != kEtExec && !pie) {
    return Fail(Errorf("%s 是%s而不是可执行程序：%s需要 Linux 版构建的 tavik，用 --bin 指定", path,
                       ElfKind(dyn->type), needed_by));
  }
  // All three must agree: an x32 program has amd64's machine number 62 but is 32-bit, so it is
  // refused for amd64.
  if (dyn->machine == want->machine && dyn->is64 == want->is64 && dyn->big_endian == want->big) return {};
  std::vector<std::string> is;
  for (const DebArch& a : kDebArches) {
    // Several names can match: machine 40, 32-bit, little-endian gives "armel/armhf" in the
    // message. With no match the raw machine number and width are shown instead.
    if (a.machine == dyn->machine && a.is64 == dyn->is64 && a.big == dyn->big_endian) is.emplace_back(a.name);
  }
  const std::string built_for = is.empty() ? Sprintf("ELF 机器码 %d（%d 位）", static_cast<int64_t>(dyn->machine),
                                                     static_cast<int64_t>(dyn->is64 ? 64 : 32))
                                           : strings::Join(is, "/") + " 架构";
  return Fail(Errorf("%s 是 %s的程序，与 --arch %s 不符：%s需要 %s 版构建的 tavik，用 --bin 指定或改 --arch", path,
                     built_for, arch, needed_by, arch));
}

Result<ElfDynamic> readElfDynamic(const std::string& path) {
  FileReader f(path);
  if (auto r = f.Open(); !r) return Fail(r.error());
  return ReadDynamic(f);
}

// Lists the undefined global and weak symbols in table order, each with its version name or an
// empty one. It relies on section headers, so a file without them yields an empty list, not an
// error.
Result<std::vector<ElfImport>> readElfImports(const std::string& path) {
  FileReader f(path);
  if (auto r = f.Open(); !r) return Fail(r.error());
  auto headers = ReadHeaders(f);
  if (!headers) return Fail(headers.error());
  const ElfFields& e = headers->e;
  auto sections = ReadSections(f, *headers);
  if (!sections) return Fail(sections.error());
  const Section* dynsym = nullptr;
  const Section* versym = nullptr;
  for (const Section& s : *sections) {
    if (s.type == kShtDynsym && dynsym == nullptr) dynsym = &s;
    if (s.type == kShtGnuVersym && versym == nullptr) versym = &s;
  }
  std::vector<ElfImport> out;
  if (dynsym == nullptr) return out;

  const uint64_t entsize = e.is64 ? 24 : 16;
  // An entry size of 0 is taken as unstated and the standard one is used; any other mismatch is
  // refused, since every field offset below depends on it.
  if (dynsym->entsize != entsize && dynsym->entsize != 0) {
    return Fail(Errorf("%s: ELF 动态符号表的条目大小不对", path));
  }
  auto syms = SectionBytes(f, *dynsym);
  if (!syms) return Fail(syms.error());
  auto strtab = LinkedStrings(f, *sections, dynsym->link);
  if (!strtab) return Fail(strtab.error());
  // A partial entry at the end is not counted: 250 bytes at 24 each give 10 symbols, of which 1 to
  // 9 are visited.
  const uint64_t count = syms->size() / entsize;
  std::string versions;
  std::map<uint16_t, std::string> names;
  if (versym != nullptr) {
    auto v = SectionBytes(f, *versym);
    if (!v) return Fail(v.error());
    // The version table holds one two-byte index per symbol, in the same order. This check keeps
    // the read at i * 2 below within bounds.
    if (v->size() / 2 < count) return Fail(Errorf("%s: ELF 符号版本表比动态符号表短", path));
    versions = std::move(*v);
    auto n = ReadVersionNames(f, e, *sections);
    if (!n) return Fail(n.error());
    names = std::move(*n);
  }
  // Entry 0 is the null symbol.
  for (uint64_t i = 1; i < count; ++i) {
    const size_t at = i * entsize;
    const uint64_t name_off = e.Get(*syms, at, 4);
    // In a 64-bit entry info and section index follow the name, at 4 and 6; in a 32-bit one value
    // and size come first, putting them at 12 and 14.
    const auto info = static_cast<uint8_t>((*syms)[at + (e.is64 ? 4 : 12)]);
    const uint64_t shndx = e.Get(*syms, at + (e.is64 ? 6 : 14), 2);
    // The binding is the upper half of the byte: 0x12 gives 1, a global symbol, and the lower
    // half, its type, is ignored.
    const int bind = info >> 4;  // 1 global, 2 weak; a local undefined symbol binds nothing
    // Section index 0 marks a symbol this file uses but does not define, so anything else is no
    // import.
    if (shndx != 0 || (bind != 1 && bind != 2)) continue;
    auto name = StringAt(f, *strtab, name_off);
    if (!name) return Fail(name.error());
    if (name->empty()) continue;
    ElfImport imp{.name = std::move(*name), .version = ""};
    if (!versions.empty()) {
      // The top bit hides a version from static linking; the loader binds
      // it all the same. Indices 0 and 1 name no version.
      const auto index = static_cast<uint16_t>(e.Get(versions, i * 2, 2) & 0x7fff);
      // An index of 0x8003 has become 3 here and is looked up; 0x8001 has become 1 and leaves the
      // version empty.
      if (index > 1) {
        auto it = names.find(index);
        // An index that neither the needs nor the definitions name is an error, so a damaged
        // version table cannot pass as an unversioned import.
        if (it == names.end()) {
          return Fail(Errorf("%s: ELF 符号 %s 的版本索引 %d 不在版本表中", path, imp.name,
                             static_cast<int64_t>(index)));
        }
        imp.version = it->second;
      }
    }
    out.push_back(std::move(imp));
  }
  return out;
}

}  // namespace tavik::package
