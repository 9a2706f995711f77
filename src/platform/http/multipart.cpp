/*
 * Parses a multipart/form-data body while reading it, and sorts its parts into plain values and
 * files. Stream keeps a sliding window over the body, ParseMultipartForm looks for boundaries in
 * it, and PartSink stores each part's bytes. Values and files draw on separate memory budgets that
 * are shared by reference from one part to the next: values over theirs fail the parse, files over
 * theirs go to temporary files. The form owns those files and unlinks them when destroyed, so a
 * parse that fails midway leaves none of those it recorded, and a temp_path is of use only while
 * its form lives.
 */
#include "platform/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file.h"
#include "base/owned_fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "platform/http/url.h"

namespace tavik::http {

namespace {

constexpr size_t kMultipartChunk = 64 * 1024;
constexpr size_t kMaxPartHeader = 16 * 1024;
// Plain values may take this much beyond `max_memory`: with 32 MiB given, they may total 42 MiB.
constexpr int64_t kValueAllowance = 10 << 20;

struct MediaType {
  std::string type;  // lower case
  std::vector<std::pair<std::string, std::string>> params;  // keys lower case

  // Gives "" both for a missing parameter and for an empty one. The view points into `params`, so
  // callers that keep the text copy it.
  std::string_view Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return {};
  }
};

// "form-data; name=\"a\"; filename*=UTF-8''%E2%82%AC" and the like.
MediaType ParseMediaType(std::string_view s) {
  MediaType out;
  size_t semi = s.find(';');
  out.type = strings::AsciiLower(strings::TrimSpace(s.substr(0, semi)));
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (!rest.empty()) {
    rest = strings::TrimSpace(rest);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = strings::AsciiLower(strings::TrimSpace(rest.substr(0, eq)));
    rest = strings::TrimSpace(rest.substr(eq + 1));
    std::string value;
    // The closing quote is searched for before the next ';', so a semicolon inside quotes, as in
    // "a;b.txt", stays in the value.
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
      size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      size_t next = rest.find(';');
      value = std::string(strings::TrimSpace(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!key.empty() && key.back() == '*') {
      // RFC 5987: charset'language'percent-encoded; only UTF-8 is taken.
      key.pop_back();
      // For UTF-8''%E2%82%AC the quotes are at 5 and 6, and the text after the second decodes to
      // the three bytes of the euro sign.
      size_t q1 = value.find('\'');
      size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 == std::string::npos ||
          !strings::EqualFoldAscii(std::string_view(value).substr(0, q1), "utf-8")) {
        // Skips this parameter alone; `rest` has already moved on, and a plain form of the same
        // key stays in force.
        continue;
      }
      Result<std::string> decoded = PathUnescape(std::string_view(value).substr(q2 + 1));
      if (!decoded) continue;
      value = std::move(*decoded);
      // The extended form wins over the plain one.
      std::erase_if(out.params, [&](const auto& p) { return p.first == key; });
    } else if (!out.Param(key).empty()) {
      // The first plain value of a repeated key is kept, and a plain form after an extended one is
      // dropped, so the order of filename and filename* does not matter.
      continue;
    }
    out.params.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The body of a request, read on demand into a window.
class Stream {
 public:
  explicit Stream(Request& r) : r_(r) {}

  // Ensures at least n bytes are buffered; false at the end of the body.
  Result<bool> Fill(size_t n) {
    // One read may bring fewer bytes than asked for, hence the loop. At the end of the body, the
    // bytes still held stay in view.
    while (buf_.size() - pos_ < n) {
      if (eof_) return false;
      // Consumed bytes are dropped only when they make up half the buffer, so an erase never moves
      // more bytes than it frees.
      if (pos_ > 0 && pos_ >= buf_.size() / 2) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + kMultipartChunk);
      Result<size_t> got = r_.ReadBody(std::span<char>(buf_.data() + old, kMultipartChunk));
      if (!got) return Fail(got.error());
      buf_.resize(old + *got);
      if (*got == 0) eof_ = true;
    }
    return true;
  }
  // Valid until the next Fill, which may move or reallocate the buffer; callers take a new view
  // after each one.
  std::string_view view() const { return std::string_view(buf_).substr(pos_); }
  // Does no range check: `n` must not exceed what view() holds.
  void Skip(size_t n) { pos_ += n; }
  bool eof() const { return eof_; }

 private:
  Request& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

Error Malformed(std::string_view what) { return Error("multipart: " + std::string(what)); }

// Where the bytes of one part go: memory, or a temporary file once memory
// would pass its budget.
class PartSink {
 public:
  // Exactly one of `file` and `value` is set. The budget and the directory are held by reference
  // and must outlive the sink.
  PartSink(FormFile* file, std::string* value, int64_t& memory_left, const std::string& temp_dir)
      : file_(file), value_(value), memory_left_(memory_left), temp_dir_(temp_dir) {}

  Result<void> Write(std::string_view data) {
    if (value_ != nullptr) {
      // Charged before the append, so a value that would pass the budget fails without being
      // stored.
      memory_left_ -= static_cast<int64_t>(data.size());
      if (memory_left_ < 0) return Fail(ErrMultipartTooLarge);
      value_->append(data);
      return {};
    }
    file_->size += static_cast<int64_t>(data.size());
    // This file's bytes are not charged until Close, so its whole size so far is compared with the
    // budget. Once the descriptor is open, later data goes straight to disk.
    if (!fd_.valid() && static_cast<int64_t>(file_->data.size() + data.size()) <= memory_left_) {
      file_->data.append(data);
      return {};
    }
    if (!fd_.valid()) {
      if (Result<void> r = Spool(); !r) return r;
    }
    return WriteFd(data);
  }

  Result<void> Close() {
    // Only a file that stayed in memory is charged. With a budget of 100, a 60-byte file leaves
    // 40, a 50-byte one then goes to disk and costs nothing, and a 30-byte one still fits in
    // memory.
    if (file_ != nullptr && !fd_.valid()) memory_left_ -= static_cast<int64_t>(file_->data.size());
    if (fd_.Close() != 0) return Fail(Error::FromErrno("close", file_->temp_path, errno));
    return {};
  }

 private:
  Result<void> Spool() {
    const std::string dir = temp_dir_.empty() ? SystemTempDir() : temp_dir_;
    // mkstemp replaces the X's in place, so it needs a writable string, which afterwards holds the
    // real name.
    std::string tmpl = path::Join(dir, "multipart-XXXXXX");
    fd_.reset(::mkstemp(tmpl.data()));
    if (!fd_.valid()) return Fail(Error::FromErrno("create temporary file", tmpl, errno));
    // Recorded before anything is written, so that the form's destructor removes the file even if
    // a write fails.
    file_->temp_path = tmpl;
    // The bytes gathered so far go to the file first, ahead of the chunk that caused the move to
    // disk.
    std::string held = std::move(file_->data);
    file_->data.clear();
    return WriteFd(held);
  }

  Result<void> WriteFd(std::string_view data) { return WriteAll(fd_.get(), data, file_->temp_path); }

  FormFile* file_;
  std::string* value_;
  int64_t& memory_left_;
  const std::string& temp_dir_;
  OwnedFd fd_;
};

Result<Headers> ReadPartHeaders(Stream& s) {
  Headers h;
  while (true) {
    size_t eol;
    while ((eol = s.view().find("\r\n")) == std::string_view::npos) {
      // Checked only while no line end is in the window, to bound how much is buffered in search
      // of one.
      if (s.view().size() > kMaxPartHeader) return Fail(Malformed("part header too long"));
      // Asking for one byte more than is held forces a read, which may bring up to a whole chunk.
      Result<bool> more = s.Fill(s.view().size() + 1);
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Malformed("unexpected end of body in part header"));
    }
    std::string_view line = s.view().substr(0, eol);
    // The blank line ends the headers; a part without headers begins with it.
    if (line.empty()) {
      s.Skip(2);
      return h;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(Malformed("malformed part header"));
    h.Add(strings::TrimSpace(line.substr(0, colon)), strings::TrimSpace(line.substr(colon + 1)));
    s.Skip(eol + 2);
  }
}

}  // namespace

// Takes any multipart subtype, unlike ParseMultipartForm. The result is "" for another type and
// for a missing boundary alike.
std::string MultipartBoundary(std::string_view content_type) {
  MediaType mt = ParseMediaType(content_type);
  if (mt.type.rfind("multipart/", 0) != 0) return {};
  return std::string(mt.Param("boundary"));
}

Result<std::string> FormFile::ReadAll() const {
  if (in_memory()) return data;
  return ReadFile(temp_path);
}

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : values(std::move(other.values)), files(std::move(other.files)) {
  // The source must keep no file entries, or its destructor would unlink files that now belong to
  // this form.
  other.files.clear();
}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  // On self-assignment RemoveTemps would delete the files the form still names.
  if (this != &other) {
    RemoveTemps();
    values = std::move(other.values);
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

MultipartForm::~MultipartForm() { RemoveTemps(); }

// Leaves the entries in place, so it is called only when the list is about to be replaced or
// destroyed. A failed unlink is ignored.
void MultipartForm::RemoveTemps() {
  for (const FormFile& f : files) {
    if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
  }
}

std::string_view MultipartForm::Value(std::string_view field) const {
  for (const auto& [k, v] : values) {
    if (k == field) return v;
  }
  return {};
}

// Returns the first file of that field. The pointer goes into `files` and holds only while that
// vector is unchanged.
const FormFile* MultipartForm::File(std::string_view field) const {
  for (const FormFile& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipartForm(Request& r, int64_t max_memory,
                                         const std::string& temp_dir) {
  MediaType mt = ParseMediaType(r.Header("Content-Type"));
  if (mt.type != "multipart/form-data") return Fail(ErrNotMultipart);
  const std::string boundary(mt.Param("boundary"));
  if (boundary.empty()) return Fail(Malformed("no boundary in Content-Type"));

  MultipartForm form;
  int64_t file_memory = max_memory;
  int64_t value_memory = max_memory + kValueAllowance;
  Stream s(r);
  const std::string dash = "--" + boundary;
  // The line break before a boundary belongs to the delimiter, not to the part: with boundary X,
  // "abc\r\n--X" yields "abc". Only a boundary at the very start of the body lacks it, hence
  // `dash`.
  const std::string delim = "\r\n" + dash;

  // The first boundary: at the very start, or after a preamble.
  Result<bool> started = s.Fill(dash.size());
  // Only a read error ends the parse here. A body shorter than the boundary falls through to the
  // search below and fails there as having no parts.
  if (!started) return Fail(started.error());
  if (s.view().substr(0, dash.size()) == dash) {
    s.Skip(dash.size());
  } else {
    while (true) {
      std::string_view v = s.view();
      if (size_t at = v.find(delim); at != std::string_view::npos) {
        s.Skip(at + delim.size());
        break;
      }
      // Discards the preamble but keeps a delimiter's length, since the delimiter may be split
      // between two reads.
      if (v.size() > delim.size()) s.Skip(v.size() - delim.size());
      Result<bool> more = s.Fill(s.view().size() + 1);
      if (!more) return Fail(more.error());
      if (!*more) return Fail(Malformed("no parts"));
    }
  }

  while (true) {
    // After a boundary: "--" ends the body, else a line break starts a part.
    Result<bool> more = s.Fill(2);
    if (!more) return Fail(more.error());
    if (!*more) return Fail(Malformed("unexpected end of body"));
    // The closing boundary ends the parse; whatever follows it is not examined.
    if (s.view().substr(0, 2) == "--") return form;
    while (true) {
      Result<bool> line = s.Fill(2);
      if (!line) return Fail(line.error());
      if (!*line) return Fail(Malformed("unexpected end of body"));
      std::string_view v = s.view();
      if (v[0] == ' ' || v[0] == '\t') {
        s.Skip(1);  // transport padding
        continue;
      }
      if (v.substr(0, 2) != "\r\n") return Fail(Malformed("expected a line break after the boundary"));
      s.Skip(2);
      break;
    }

    Result<Headers> headers = ReadPartHeaders(s);
    if (!headers) return Fail(headers.error());
    MediaType disposition = ParseMediaType(headers->Get("Content-Disposition"));
    const std::string name(disposition.Param("name"));
    // A part with an empty filename counts as a plain value.
    const bool is_file = !disposition.Param("filename").empty();

    FormFile* file = nullptr;
    std::string* value = nullptr;
    if (is_file) {
      form.files.push_back(FormFile{});
      // Valid only until the next push_back may move the vector's elements, so it is used within
      // this turn alone.
      file = &form.files.back();
      file->field = name;
      std::string fn = path::Base(disposition.Param("filename"));
      // These two results name no file and are stored as an empty filename.
      file->filename = (fn == "/" || fn == ".") ? std::string() : fn;
      file->headers = std::move(*headers);
    } else {
      form.values.emplace_back(name, std::string());
      value = &form.values.back().second;
    }
    PartSink sink(file, value, is_file ? file_memory : value_memory, temp_dir);

    // The part's bytes run up to the next "\r\n--boundary".
    while (true) {
      std::string_view v = s.view();
      size_t at = v.find(delim);
      if (at != std::string_view::npos) {
        if (Result<void> w = sink.Write(v.substr(0, at)); !w) return Fail(w.error());
        s.Skip(at + delim.size());
        break;
      }
      if (v.size() > delim.size()) {
        // The last bytes may be the start of a delimiter and are held back. With a 5-byte
        // delimiter and 20 bytes in view, 15 are written and 5 wait for the next read.
        size_t safe = v.size() - delim.size();
        if (Result<void> w = sink.Write(v.substr(0, safe)); !w) return Fail(w.error());
        s.Skip(safe);
      }
      Result<bool> grew = s.Fill(s.view().size() + 1);
      if (!grew) return Fail(grew.error());
      // A part must be closed by a boundary, so an upload that was cut off fails instead of
      // yielding a short file.
      if (!*grew) return Fail(Malformed("unexpected end of body in a part"));
    }
    // Must come before the next part's sink is used, as this is where a file in memory is charged
    // to the shared budget.
    if (Result<void> c = sink.Close(); !c) return Fail(c.error());
  }
}

}  // namespace tavik::http
