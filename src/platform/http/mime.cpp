/*
 * Finds a content type in two independent ways: by an extension's entry in a fixed table, or by
 * comparing a body's first bytes with known signatures. The two can name one format differently,
 * as audio/wav and audio/wave do. Both return views of string literals, which stay valid after the
 * arguments are gone. Sniffing goes in order, with markup first and the text-or-binary decision
 * last, reached only when no signature matched.
 */
#include "platform/http/mime.h"

#include <algorithm>

#include "base/strings.h"

namespace tavik::http {

namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Entries need the leading dot and lower case, since only the argument is lowered before the
// comparison.
constexpr ExtType kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/x-m4v"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mkv", "video/x-matroska"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".toml", "application/toml"},
    {".ts", "video/mp2t"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// substr clamps to the length, so an `s` shorter than the prefix is simply unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool IsWhite(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// "<!DOCTYPE HTML", "<HTML" ... followed by a space or ">", case ignored.
bool HtmlTag(std::string_view s, std::string_view tag) {
  // Demands one byte beyond the tag, which is why "<B" does not match "<BODY>" and a tag at the
  // very end of the data does not count.
  if (s.size() < tag.size() + 1) return false;
  if (!strings::EqualFoldAscii(s.substr(0, tag.size()), tag)) return false;
  char next = s[tag.size()];
  return next == ' ' || next == '>';
}

}  // namespace

std::string_view ContentTypeByExtension(std::string_view ext) {
  std::string lower = strings::AsciiLower(ext);
  for (const ExtType& t : kTypes) {
    if (t.ext == lower) return t.type;
  }
  return {};
}

std::string_view DetectContentType(std::string_view data) {
  // The cut comes before white space is skipped, so leading blanks use up part of the 512 bytes.
  data = data.substr(0, 512);
  // Markup may follow white space and is matched on `text`; the other signatures must stand at the
  // very start and are matched on `data`.
  std::string_view text = data;
  while (!text.empty() && IsWhite(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                               "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B",
                               "<BODY", "<BR", "<P", "<!--"}) {
    if (HtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
  if (HasPrefix(data, "%PDF-")) return "application/pdf";
  if (HasPrefix(data, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (HasPrefix(data, "\xff\xd8\xff")) return "image/jpeg";
  if (HasPrefix(data, "GIF87a") || HasPrefix(data, "GIF89a")) return "image/gif";
  if (HasPrefix(data, "BM")) return "image/bmp";
  // The length is tested first because substr throws when its start lies past the end. Bytes 4 to
  // 7 hold the RIFF size and are not compared.
  if (data.size() >= 12 && HasPrefix(data, "RIFF") && data.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (data.size() >= 12 && HasPrefix(data, "RIFF") && data.substr(8, 4) == "WAVE") {
    return "audio/wave";
  }
  // The brand after "ftyp" is not looked at, so each file of this family is reported as MP4.
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";
  if (HasPrefix(data, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (HasPrefix(data, "ID3")) return "audio/mpeg";
  if (HasPrefix(data, "OggS")) return "application/ogg";
  if (HasPrefix(data, "\x1f\x8b\x08")) return "application/x-gzip";
  if (HasPrefix(data, "PK\x03\x04")) return "application/zip";
  if (HasPrefix(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  const bool binary = std::any_of(data.begin(), data.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Tab, line feed, form feed, carriage return and escape (0x1B) fall outside these ranges and
    // count as text, as do bytes from 0x80 up. Empty data has no such byte and is text.
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace tavik::http
