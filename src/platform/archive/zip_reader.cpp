#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include "base/format.h"
#include "platform/archive/internal/readers.h"

namespace tavik::archive::internal {
namespace {

// libarchive converts member names to the character set of the calling
// thread's locale, so under the C locale a UTF-8 name fails to convert and
// comes back empty. A UTF-8 character type for this thread while libarchive
// runs keeps names as stored; the process locale is left alone.
class Utf8Scope {
 public:
  Utf8Scope() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 != static_cast<locale_t>(0)) old_ = uselocale(utf8);
  }
  ~Utf8Scope() {
    if (old_ != static_cast<locale_t>(0)) uselocale(old_);
  }
  Utf8Scope(const Utf8Scope&) = delete;
  Utf8Scope& operator=(const Utf8Scope&) = delete;

 private:
  locale_t old_ = static_cast<locale_t>(0);
};

// libarchive's seekable zip reader: members in the order of the central
// directory, Unix modes (and so links) from the external attributes.
class ZipReader : public Reader {
 public:
  ZipReader(struct archive* a, std::string file, Context ctx)
      : a_(a), file_(std::move(file)), ctx_(std::move(ctx)) {}
  ~ZipReader() override { archive_read_free(a_); }

  Result<std::optional<Member>> Next() override {
    Utf8Scope utf8;
    if (failed_) return Fail(*failed_);
    if (auto err = ctx_.Err()) return Failed(*err);
    struct archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return std::nullopt;
    if (rc < ARCHIVE_WARN) return Failed(LibError());
    Member m;
    const char* name = archive_entry_pathname_utf8(e);
    if (name == nullptr) name = archive_entry_pathname(e);
    m.name = name ? name : "";
    m.size = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    m.mode = archive_entry_perm(e) & 07777;
    switch (archive_entry_filetype(e)) {
      case AE_IFREG: m.type = MemberType::kFile; m.tar_type = '0'; break;
      case AE_IFDIR: m.type = MemberType::kDirectory; m.tar_type = '5'; break;
      case AE_IFLNK: m.type = MemberType::kSymlink; m.tar_type = '2'; break;
      default: m.type = MemberType::kOther; m.tar_type = '?'; break;
    }
    if (const char* t = archive_entry_symlink(e)) m.link_target = t;
    if (m.type != MemberType::kFile) m.size = 0;
    remaining_ = m.size;
    return m;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (failed_) return Fail(*failed_);
    if (buf.empty()) return 0;
    if (auto err = ctx_.Err()) return Failed(*err);
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return Failed(LibError());
    remaining_ -= n;
    // The directory's size is what limits were checked against; data beyond
    // it is corruption, not something to write.
    if (remaining_ < 0) return Failed(Errorf("zip: %s: member data longer than its size", file_));
    return static_cast<size_t>(n);
  }

  Result<void> Finish() override {
    if (failed_) return Fail(*failed_);
    return {};
  }

 private:
  Error LibError() const {
    const char* msg = archive_error_string(a_);
    return Errorf("zip: %s: %s", file_, msg ? msg : "invalid archive");
  }
  std::unexpected<Error> Failed(Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }

  struct archive* a_;
  std::string file_;
  Context ctx_;
  int64_t remaining_ = 0;
  std::optional<Error> failed_;
};

}  // namespace

Result<std::unique_ptr<Reader>> OpenZip(const std::string& file, Context ctx) {
  Utf8Scope utf8;
  struct archive* a = archive_read_new();
  if (a == nullptr) return Fail("zip: out of memory");
  archive_read_support_format_zip_seekable(a);
  if (archive_read_open_filename(a, file.c_str(), 64 * 1024) != ARCHIVE_OK) {
    const char* msg = archive_error_string(a);
    Error err = Errorf("zip: %s: %s", file, msg ? msg : "cannot open");
    archive_read_free(a);
    return Fail(err);
  }
  return std::unique_ptr<Reader>(new ZipReader(a, file, std::move(ctx)));
}

}  // namespace tavik::archive::internal
