/*
 * Answers HTTP requests with the bytes of a file or string, whole or in part. A request under a
 * FileServer prefix has its path checked and resolved, then goes to ServeFile, which opens the
 * file and hands it to ServeContent. There the conditions are tested first, then the content type
 * is settled, then the Range header picks a whole, single-range or multipart reply, and Copy
 * streams the bytes. The response's header map is shared state: an ETag or Content-Type must be in
 * it before ServeContent runs, and all headers must be final before WriteHeader.
 */
#include "platform/http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/http/mime.h"

namespace tavik::http {

namespace {

// Caps the buffer of one Copy call; a shorter range gets a buffer of just its own length.
constexpr size_t kCopyChunk = 64 * 1024;

// ParseRanges stores only ranges clipped to the content, so start lies inside it and length is at
// least 1. The end in ContentRange is inclusive: start 23 and length 3 of 26 bytes give "bytes
// 23-25/26".
struct ByteRange {
  int64_t start;
  int64_t length;
  std::string ContentRange(int64_t size) const {
    return Sprintf("bytes %d-%d/%d", start, start + length - 1, size);
  }
};

// kInvalid means malformed syntax, kNoOverlap a well-formed header that selects no byte. Both end
// as 416, but only kNoOverlap reports the content's size.
enum class RangeError { kNone, kInvalid, kNoOverlap };

// Takes digits only, without sign or spaces. At most 18 digits are accepted, and the largest such
// number fits in int64_t, so the loop needs no overflow check. `out` is left alone on failure.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The ranges of a Range header that overlap the content, in request order.
RangeError ParseRanges(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeError::kInvalid;
  bool overlap = false;
  for (const std::string& part : strings::Split(header.substr(kPrefix.size()), ",")) {
    std::string_view spec = strings::TrimSpace(part);
    // Empty list elements are skipped, so "bytes=0-1,,3-4" holds two ranges.
    if (spec.empty()) continue;
    // Splitting at the first dash leaves any further dash in `last`, where ParseInt refuses it:
    // "1-2-3" gives "1" and "2-3".
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view first = strings::TrimSpace(spec.substr(0, dash));
    std::string_view last = strings::TrimSpace(spec.substr(dash + 1));
    ByteRange r{};
    if (first.empty()) {
      // "-n": the last n bytes.
      int64_t n = 0;
      if (!ParseInt(last, n)) return RangeError::kInvalid;
      if (n == 0) continue;  // a suffix of nothing overlaps nothing
      // A suffix longer than the content means all of it: n = 100 with size 26 gives start 0,
      // length 26. For empty content n becomes 0 and the range is dropped below.
      n = std::min(n, size);
      if (n == 0) continue;
      r = {size - n, n};
    } else {
      int64_t start = 0;
      if (!ParseInt(first, start)) return RangeError::kInvalid;
      // An open range keeps this default: "20-" with size 26 ends at 25 and becomes start 20,
      // length 6.
      int64_t end = size - 1;
      if (!last.empty()) {
        // The order is checked against the end as sent, before clipping. One bad range such as
        // "5-2" refuses the whole header, even if earlier ranges were already stored in `out`.
        if (!ParseInt(last, end) || end < start) return RangeError::kInvalid;
      }
      // Drops only this range; others in the list may still overlap. It must come before the
      // clipping, since start 30 with size 26 would otherwise give length 25 - 30 + 1 = -4.
      if (start >= size) continue;
      end = std::min(end, size - 1);
      r = {start, end - start + 1};
    }
    overlap = true;
    out.push_back(r);
  }
  if (!overlap) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// An entity tag at the start of `s` ("\"x\"" or W/"x"); nothing if malformed.
std::optional<std::string_view> ScanETag(std::string_view s, std::string_view& rest) {
  // The tag returned and `rest` are views into the caller's text, which must outlive them. `rest`
  // is set only on success.
  s = strings::TrimSpace(s);
  size_t start = 0;
  if (s.substr(0, 2) == "W/") start = 2;
  // Both quotes must fit after the optional W/, so an empty tag "" is well formed. The size test
  // also guards the access to s[start].
  if (s.size() < start + 2 || s[start] != '"') return std::nullopt;
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Spaces, control characters and 0x7F make the tag malformed, while bytes from 0x80 up are
    // allowed. The cast to unsigned char above keeps those bytes from comparing as negative where
    // char is signed.
    if (c != 0x21 && !(c >= 0x23 && c <= 0x7E) && c < 0x80) return std::nullopt;
  }
  return std::nullopt;
}

// Drops the weakness mark but keeps the quotes: W/"v1" becomes "v1".
std::string_view Opaque(std::string_view tag) { return tag.substr(0, 2) == "W/" ? tag.substr(2) : tag; }

// The leading quote rules out weak tags, so even two identical W/"v1" do not match. The emptiness
// test protects a[0].
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a[0] == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

// Whether a list header (If-Match, If-None-Match) names `etag`.
bool ListMatches(std::string_view list, std::string_view etag, bool strong) {
  // Each round strips spaces, one comma or one tag from the front. A malformed tag ends the scan
  // as no match, but tags before it have already had their chance.
  std::string_view rest = list;
  while (true) {
    rest = strings::TrimSpace(rest);
    if (rest.empty()) return false;
    if (rest[0] == ',') {
      rest.remove_prefix(1);
      continue;
    }
    if (rest[0] == '*') return !etag.empty() || !strong;
    std::string_view after;
    std::optional<std::string_view> tag = ScanETag(rest, after);
    if (!tag) return false;
    if (strong ? StrongMatch(*tag, etag) : WeakMatch(*tag, etag)) return true;
    rest = after;
  }
}

enum class Precondition { kProceed, kNotModified, kFailed };

// `modified` is nullptr when the content has no modification time.
Precondition CheckPreconditions(ResponseWriter& w, Request& r, const SysSeconds* modified) {
  // The tag comes from the response, not the request, so it exists only if the handler set it
  // beforehand.
  const std::string etag(w.header().Get("ETag"));
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  // A tag header silences its date counterpart: If-Unmodified-Since is read only without If-Match,
  // and If-Modified-Since only without If-None-Match. A date that does not parse is ignored.
  if (r.headers().Has("If-Match")) {
    if (!ListMatches(r.Header("If-Match"), etag, true)) return Precondition::kFailed;
  } else if (std::string_view ius = r.Header("If-Unmodified-Since"); !ius.empty() && modified) {
    if (auto t = ParseHTTPDate(ius); t && *modified > *t) return Precondition::kFailed;
  }
  if (r.headers().Has("If-None-Match")) {
    std::string_view inm = r.Header("If-None-Match");
    // "*" matches even when the response has no ETag.
    bool any = strings::TrimSpace(inm) == "*";
    if (any || ListMatches(inm, etag, false)) {
      return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
    }
  } else if (std::string_view ims = r.Header("If-Modified-Since");
             get_or_head && !ims.empty() && modified) {
    // Equal times count as not modified, so a client that sends back the Last-Modified it was
    // given gets 304.
    if (auto t = ParseHTTPDate(ims); t && *modified <= *t) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// Whether a Range request may be honoured given its If-Range.
bool IfRangeAllows(ResponseWriter& w, Request& r, const SysSeconds* modified) {
  std::string_view ir = r.Header("If-Range");
  if (ir.empty()) return true;
  std::string_view rest;
  // A weak tag never qualifies here, since joining parts needs identical bytes. Once the value
  // parses as a tag, it is not tried as a date.
  if (auto tag = ScanETag(ir, rest)) return StrongMatch(*tag, w.header().Get("ETag"));
  if (modified == nullptr) return false;
  std::optional<SysSeconds> t = ParseHTTPDate(ir);
  // Unlike the other date conditions this wants equality: a later date than the file's refuses the
  // range just as an earlier one does.
  return t.has_value() && *t == *modified;
}

// A 304 has no body, so the headers describing one are removed before WriteHeader. Last-Modified
// stays only when there is no ETag to validate with.
void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(kStatusNotModified);
}

// Copies [start, start+length) of the content; false once writing fails.
bool Copy(ResponseWriter& w, Content& c, int64_t start, int64_t length) {
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(length, kCopyChunk)));
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buf.size())));
    Result<size_t> n = c.ReadAt(start, std::span<char>(buf.data(), want));
    // Zero bytes before `length` runs out means the content ended early, for example a file cut
    // short after its size was taken. The status has been written by then, so the callers can only
    // stop, not switch to an error reply.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    start += static_cast<int64_t>(*n);
    length -= static_cast<int64_t>(*n);
  }
  return true;
}

}  // namespace

// An offset outside the data, even a negative one, reads as the end rather than as an error. That
// test also keeps the subtraction below from wrapping: 26 bytes at offset 20 leave 6.
Result<size_t> StringContent::ReadAt(int64_t offset, std::span<char> out) {
  if (offset < 0 || offset >= size()) return size_t{0};
  size_t n = std::min(out.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

Result<std::unique_ptr<FileContent>> FileContent::Open(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a
  // named pipe, which would hold the handler and its connection for good;
  // it is cleared again once the file is known to be regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A socket cannot be opened at all: it is no file to serve either.
    if (errno == ENXIO) return Fail(Errorf("open %s: %w", path, ErrNotRegularFile));
    return Fail(Error::FromErrno("open", path, errno));
  }
  // The open descriptor is examined, not the path, so the file checked is the one later read even
  // if the name is replaced meanwhile. Until the FileContent is built nothing owns fd, hence the
  // close on each failure path.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("stat", path, e));
  }
  // Opening a directory read-only succeeds, so the EISDIR error has to be made here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(Error::FromErrno("open", path, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open %s: %w", path, ErrNotRegularFile));
  }
  // F_SETFL replaces the status flags as a set, so the current ones are read and only O_NONBLOCK
  // is taken out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno("fcntl", path, e));
  }
  // The constructor is private, which rules out make_unique. Dropping the fraction of the
  // modification time matches the whole seconds of HTTP dates; otherwise the equality in
  // IfRangeAllows could fail for an unchanged file.
  return std::unique_ptr<FileContent>(new FileContent(
      fd, static_cast<int64_t>(st.st_size), SysSeconds(std::chrono::seconds(st.st_mtim.tv_sec)),
      path));
}

FileContent::~FileContent() = default;

Result<size_t> FileContent::ReadAt(int64_t offset, std::span<char> out) {
  while (true) {
    // pread leaves the file position alone, so ranges can be read in any order. A call interrupted
    // by a signal is repeated.
    ssize_t n = ::pread(fd_.get(), out.data(), out.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Error::FromErrno("read", path_, errno));
  }
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name,
                  std::optional<SysSeconds> modified, Content& content) {
  Headers& h = w.header();
  // The zero time means unknown, as a file system's epoch would.
  const SysSeconds mtime = modified.value_or(SysSeconds{});
  // Null switches off Last-Modified and every date condition. The pointer refers to the local
  // mtime, so it is valid only within this call.
  const SysSeconds* known = mtime.time_since_epoch().count() > 0 ? &mtime : nullptr;
  if (known) h.Set("Last-Modified", FormatHTTPDate(mtime));
  switch (CheckPreconditions(w, r, known)) {
    case Precondition::kNotModified:
      WriteNotModified(w);
      return;
    case Precondition::kFailed:
      WriteError(w, "412 Precondition Failed", kStatusPreconditionFailed);
      return;
    case Precondition::kProceed:
      break;
  }

  const int64_t size = content.size();
  if (!h.Has("Content-Type")) {
    std::string_view type = ContentTypeByExtension(path::Ext(name));
    if (type.empty()) {
      // Sniffing looks at no more than the first 512 bytes. Nothing has been sent yet, so a read
      // failure here can still become a 500.
      char head[512];
      Result<size_t> n = content.ReadAt(0, head);
      if (!n) {
        WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
        return;
      }
      type = DetectContentType(std::string_view(head, *n));
    }
    h.Set("Content-Type", type);
  }

  std::vector<ByteRange> ranges;
  std::string_view range_header = r.Header("Range");
  const bool get_or_head = r.method() == "GET" || r.method() == "HEAD";
  // If any test fails, `ranges` stays empty and the request is answered as if it had no Range
  // header.
  if (!range_header.empty() && get_or_head && IfRangeAllows(w, r, known)) {
    RangeError err = ParseRanges(range_header, size, ranges);
    if (err != RangeError::kNone) {
      if (err == RangeError::kNoOverlap) h.Set("Content-Range", Sprintf("bytes */%d", size));
      WriteError(w, err == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range",
                 kStatusRangeNotSatisfiable);
      return;
    }
    // With 26 bytes, "0-25,0-25" adds up to 52 and falls back to a plain 200. This also bounds the
    // content sent for a long list of overlapping ranges.
    int64_t total = 0;
    for (const ByteRange& br : ranges) total += br.length;
    // More bytes asked for than there are: the whole content is cheaper.
    if (total > size) ranges.clear();
  }
  if (!h.Has("Content-Encoding")) h.Set("Accept-Ranges", "bytes");
  // HEAD takes the same path as GET, with equal status and headers, and skips only the writing of
  // the body.
  const bool send_body = r.method() != "HEAD";

  if (ranges.empty()) {
    if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(size));
    w.WriteHeader(kStatusOK);
    if (send_body) Copy(w, content, 0, size);
    return;
  }
  if (ranges.size() == 1) {
    const ByteRange& br = ranges[0];
    h.Set("Content-Range", br.ContentRange(size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(kStatusPartialContent);
    if (send_body) Copy(w, content, br.start, br.length);
    return;
  }
  // The boundary is not checked against the content; it relies on being random.
  const std::string boundary = RandomHex(15);
  const std::string type(h.Get("Content-Type"));
  std::vector<std::string> part_heads;
  // All part heads are built before anything is written so that Content-Length can be exact:
  // heads, range bytes and tail. From the second part on, a head starts with the line break that
  // ends the previous part's bytes.
  int64_t length = 0;
  for (const ByteRange& br : ranges) {
    std::string head = (part_heads.empty() ? "--" : "\r\n--") + boundary + "\r\n";
    head += "Content-Range: " + br.ContentRange(size) + "\r\n";
    head += "Content-Type: " + type + "\r\n\r\n";
    length += static_cast<int64_t>(head.size()) + br.length;
    part_heads.push_back(std::move(head));
  }
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  // Replaced only after the heads are built, as they quote the content's own type.
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(kStatusPartialContent);
  if (!send_body) return;
  // Must write just what was counted above, in the same order.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(part_heads[i])) return;
    if (!Copy(w, content, ranges[i].start, ranges[i].length)) return;
  }
  w.Write(tail);
}

namespace {

// A directory, pipe or device gets the same 404 as a missing file, so the reply does not tell them
// apart.
void ServeOpenError(ResponseWriter& w, const Error& e) {
  if (IsNotExist(e) || Is(e, ErrNotRegularFile) || HasCode(e, std::errc::is_a_directory) ||
      HasCode(e, std::errc::not_a_directory)) {
    WriteError(w, "404 page not found", kStatusNotFound);
  } else if (IsPermission(e)) {
    WriteError(w, "403 Forbidden", kStatusForbidden);
  } else {
    WriteError(w, "500 Internal Server Error", kStatusInternalServerError);
  }
}

// Compares whole path elements: "a/../b" is caught, "a..b" is not.
bool HasDotDot(std::string_view p) {
  for (const std::string& part : strings::Split(p, "/")) {
    if (part == "..") return true;
  }
  return false;
}

// Resolves links and dots, and gives nothing if the path does not exist. With a null buffer
// realpath allocates the result, which must go back through free.
std::optional<std::string> RealPath(const std::string& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// The path doubles as the name that decides the content type. `c` owns the open file until
// ServeContent returns.
void ServeFile(ResponseWriter& w, Request& r, const std::string& file) {
  Result<std::unique_ptr<FileContent>> c = FileContent::Open(file);
  if (!c) {
    ServeOpenError(w, c.error());
    return;
  }
  ServeContent(w, r, file, (*c)->modified(), **c);
}

Handler FileServer(std::string root, std::string prefix) {
  // The handler keeps its own copies of both strings. The root is resolved anew for each request
  // below.
  return [root = std::move(root), prefix = std::move(prefix)](ResponseWriter& w, Request& r) {
    std::string_view raw = r.raw_path();
    std::string lowered = strings::AsciiLower(raw);
    const std::string& decoded = r.path();
    // A path shorter than the prefix compares unequal, so the substr below stays in range.
    if (decoded.compare(0, prefix.size(), prefix) != 0) {
      NotFound(w, r);
      return;
    }
    std::string rel = decoded.substr(prefix.size());
    // An encoded slash looks like a real one after decoding, so it is sought in the raw path,
    // lowercased to cover %2F and %2f. The decoded path is used for "..", which also catches
    // "%2e%2e", and for NUL, which would cut the C string given to realpath.
    if (lowered.find("%2f") != std::string::npos || lowered.find("%5c") != std::string::npos ||
        rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos ||
        HasDotDot(rel)) {
      WriteError(w, "invalid URL path", kStatusBadRequest);
      return;
    }
    const std::string full = path::Join(root, rel);
    std::optional<std::string> real_root = RealPath(root);
    std::optional<std::string> real = RealPath(full);
    // Both sides are resolved before comparing, so a link is judged by where it leads.
    if (!real_root || !real || !path::IsWithin(*real_root, *real)) {
      NotFound(w, r);
      return;
    }
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) {
      NotFound(w, r);
      return;
    }
    std::string target = *real;
    if (S_ISDIR(st.st_mode)) {
      // Without the trailing slash, relative links in the index page would resolve against the
      // parent directory. The target is relative too: "/static/sub" redirects to "sub/", with the
      // query kept.
      if (decoded.empty() || decoded.back() != '/') {
        std::string to = path::Base(decoded) + "/";
        if (!r.raw_query().empty()) to += "?" + r.raw_query();
        Redirect(w, r, to, kStatusMovedPermanently);
        return;
      }
      // Checked again because index.html may itself be a link out of the root.
      target = path::Join(target, "index.html");
      std::optional<std::string> index = RealPath(target);
      if (!index || !path::IsWithin(*real_root, *index)) {
        NotFound(w, r);
        return;
      }
      target = *index;
    } else if (decoded.size() >= 11 && decoded.substr(decoded.size() - 11) == "/index.html") {
      // "./" turns "/static/sub/index.html" into "/static/sub/", where the directory branch serves
      // the index without another redirect.
      Redirect(w, r, "./", kStatusMovedPermanently);
      return;
    }
    // `target` is the resolved path, so a link's content type follows the file it points to, not
    // the name requested.
    ServeFile(w, r, target);
  };
}

}  // namespace tavik::http
