#include "app/package/binary_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/owned_fd.h"
#include "base/strings.h"

namespace tavik::package {
namespace {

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
  switch (Be32(b, 0)) {
    case 0xfeedface: case 0xfeedfacf: case 0xcefaedfe: case 0xcffaedfe:
      return true;
    case 0xcafebabe: case 0xcafebabf: {
      // A universal binary; a Java class file has the same magic but its
      // version where the architecture count would be.
      const uint32_t archs = Be32(b, 4);
      return archs > 0 && archs < 32;
    }
    default:
      return false;
  }
}

bool IsPE(std::string_view b) {
  if (b.size() < 0x40 || !b.starts_with("MZ")) return false;
  const size_t at = Le32(b, 0x3c);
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

const SystemName& NameOf(BinaryFormat f) {
  for (const SystemName& s : kSystems) {
    if (s.format == f) return s;
  }
  return kSystems[0];
}

// Reads pieces of an open file by offset; every read must be whole.
class FileReader {
 public:
  explicit FileReader(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<void> Open() {
    struct stat st{};
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return Fail(Error::FromErrno("open", path_, errno));
    size_ = static_cast<uint64_t>(st.st_size);
    return {};
  }

  uint64_t size() const { return size_; }

  // `n` bytes at `off`; the piece ends short (and the caller fails) when
  // it would reach past the end of the file.
  Result<std::string> At(uint64_t off, uint64_t n) const {
    if (off > size_ || n > size_ - off) return Fail(Errorf("%s: ELF 头指向文件之外", path_));
    std::string out(n, '\0');
    for (uint64_t got = 0; got < n;) {
      ssize_t r = ::pread(fd_.get(), out.data() + got, n - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(Error::FromErrno("read", path_, errno));
      if (r == 0) return Fail(Errorf("%s: ELF 头指向文件之外", path_));
      got += static_cast<uint64_t>(r);
    }
    return out;
  }

 private:
  const std::string path_;
  const OwnedFd fd_;
  uint64_t size_ = 0;
};

// Integers of the file's own width and byte order.
struct ElfFields {
  bool is64, big;
  uint64_t Get(std::string_view b, size_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(b[at + (big ? i : width - 1 - i)]);
      v = (v << 8) | byte;
    }
    return v;
  }
  uint64_t Word(std::string_view b, size_t at) const { return Get(b, at, is64 ? 8 : 4); }
};

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2;
constexpr uint64_t kDtNull = 0, kDtNeeded = 1, kDtStrtab = 5, kDtStrsz = 10, kDtRpath = 15, kDtRunpath = 29;

struct Segment {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};

}  // namespace

BinaryFormat binaryFormatOf(std::string_view bytes) {
  if (bytes.starts_with("\x7f" "ELF")) return BinaryFormat::kELF;
  if (IsMachO(bytes)) return BinaryFormat::kMachO;
  if (IsPE(bytes)) return BinaryFormat::kPE;
  return BinaryFormat::kOther;
}

BinaryFormat binaryFormatOfFile(const std::string& path) {
  FileReader f(path);
  if (!f.Open()) return BinaryFormat::kOther;
  auto head = f.At(0, std::min<uint64_t>(f.size(), 4096));
  return head ? binaryFormatOf(*head) : BinaryFormat::kOther;
}

Result<void> requireBuiltFor(const std::string& path, std::string_view bytes, BinaryFormat want,
                             std::string_view needed_by) {
  if (binaryFormatOf(bytes) == want) return {};
  const SystemName& s = NameOf(want);
  return Fail(Errorf("%s 不是 %s 可执行文件（%s）：%s需要 %s 版构建的 %s，用 --bin 指定", path, s.system,
                     s.format_name, needed_by, s.system, s.program));
}

Result<void> requireModuleBuiltFor(const std::string& path, BinaryFormat want, std::string_view package) {
  if (binaryFormatOfFile(path) == want) return {};
  const SystemName& s = NameOf(want);
  return Fail(Errorf("%s 不是 %s 版构建的模块（%s），%s不能带它", path, s.system, s.format_name, package));
}

Result<ElfDynamic> readElfDynamic(const std::string& path) {
  FileReader f(path);
  if (auto r = f.Open(); !r) return Fail(r.error());
  auto ident = f.At(0, 64);
  if (!ident || !ident->starts_with("\x7f" "ELF") || ((*ident)[4] != 1 && (*ident)[4] != 2) ||
      ((*ident)[5] != 1 && (*ident)[5] != 2)) {
    return Fail(Errorf("%s 不是 ELF 文件", path));
  }
  const std::string& h = *ident;
  const ElfFields e{.is64 = h[4] == 2, .big = h[5] == 2};
  ElfDynamic out{.is64 = e.is64, .big_endian = e.big, .machine = static_cast<uint16_t>(e.Get(h, 18, 2))};
  const uint64_t phoff = e.Word(h, e.is64 ? 32 : 28);
  const uint64_t phentsize = e.Get(h, e.is64 ? 54 : 42, 2), phnum = e.Get(h, e.is64 ? 56 : 44, 2);
  if (phentsize < (e.is64 ? 56u : 32u)) return Fail(Errorf("%s: ELF 程序头大小不对", path));
  auto table = f.At(phoff, phentsize * phnum);
  if (!table) return Fail(table.error());

  std::vector<Segment> segments;
  for (uint64_t i = 0; i < phnum; ++i) {
    const size_t at = i * phentsize;
    const auto type = static_cast<uint32_t>(e.Get(*table, at, 4));
    if (e.is64) {
      segments.push_back({type, e.Word(*table, at + 8), e.Word(*table, at + 16), e.Word(*table, at + 32)});
    } else {
      segments.push_back({type, e.Word(*table, at + 4), e.Word(*table, at + 8), e.Word(*table, at + 16)});
    }
  }
  const Segment* dynamic = nullptr;
  for (const Segment& s : segments) {
    if (s.type == kPtDynamic) dynamic = &s;
  }
  if (dynamic == nullptr) return out;

  auto dyn = f.At(dynamic->offset, dynamic->filesz);
  if (!dyn) return Fail(dyn.error());
  const size_t entry = e.is64 ? 16 : 8;
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // tag, value
  uint64_t strtab = 0, strsz = 0;
  for (size_t at = 0; at + entry <= dyn->size(); at += entry) {
    const uint64_t tag = e.Word(*dyn, at), val = e.Word(*dyn, at + entry / 2);
    if (tag == kDtNull) break;
    if (tag == kDtStrtab) strtab = val;
    if (tag == kDtStrsz) strsz = val;
    entries.emplace_back(tag, val);
  }
  // The string table is named by its address once loaded: the file offset
  // is where a loaded segment that holds that address comes from.
  std::optional<uint64_t> strtab_off;
  for (const Segment& s : segments) {
    if (s.type == kPtLoad && strtab >= s.vaddr && strtab - s.vaddr < s.filesz) {
      strtab_off = s.offset + (strtab - s.vaddr);
      break;
    }
  }
  if (!strtab_off) {
    if (entries.empty()) return out;
    return Fail(Errorf("%s: ELF 动态字符串表不在任何载入段内", path));
  }
  auto strings = f.At(*strtab_off, strsz);
  if (!strings) return Fail(strings.error());
  auto text = [&](uint64_t off) -> Result<std::string> {
    if (off >= strings->size()) return Fail(Errorf("%s: ELF 动态条目指向字符串表之外", path));
    const size_t end = strings->find('\0', off);
    return strings->substr(off, end == std::string::npos ? std::string::npos : end - off);
  };
  std::vector<std::string> rpath;
  for (const auto& [tag, val] : entries) {
    if (tag != kDtNeeded && tag != kDtRunpath && tag != kDtRpath) continue;
    auto s = text(val);
    if (!s) return Fail(s.error());
    if (tag == kDtNeeded) {
      out.needed.push_back(std::move(*s));
    } else {
      // RUNPATH, when there is one, makes the loader ignore RPATH.
      for (std::string& d : strings::Split(*s, ":")) {
        if (!d.empty()) (tag == kDtRunpath ? out.runpath : rpath).push_back(std::move(d));
      }
    }
  }
  if (out.runpath.empty()) out.runpath = std::move(rpath);
  return out;
}

}  // namespace tavik::package
