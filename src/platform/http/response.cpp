/*
 * Helpers on top of ResponseWriter: they combine middleware and write complete error and redirect
 * replies. The reply helpers set their headers before WriteHeader and the body last, because
 * header changes have no effect once the headers have gone out.
 */
#include "platform/http/response.h"

#include <vector>

#include "base/path.h"

namespace tavik::http {

Handler Chain(Handler h, std::initializer_list<Middleware> outer) {
  std::vector<Middleware> ms(outer);
  // Wrapping runs from the last element to the first, so the first ends up outermost: {a, b} gives
  // a(b(h)).
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length set earlier for another body wouldn't fit the error text.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", kStatusNotFound); }

namespace {

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int status) {
  std::string target(url);
  const bool has_scheme = target.find("://") != std::string::npos;
  if (!has_scheme && !target.empty() && target[0] != '/') {
    // Relative to the directory of the request's path, keeping a trailing
    // slash the reference asked for.
    std::string base = r.path();
    // "/a/b" becomes "/a/"; without any slash, npos + 1 wraps to 0 and base is empty.
    base = base.substr(0, base.rfind('/') + 1);
    std::string query;
    // The query is set aside so that Clean can't alter dots or slashes in it. From "/a/b",
    // "c/?x=1" becomes "/a/c/?x=1".
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q);
      target.resize(q);
    }
    const bool trailing = !target.empty() && target.back() == '/';
    target = path::Clean(base + target);
    if (trailing && target.back() != '/') target.push_back('/');
    target += query;
  }
  w.header().Set("Location", target);
  const bool get = r.method() == "GET" || r.method() == "HEAD";
  if (get) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same headers as GET but no body.
  if (get && r.method() == "GET") {
    w.Write("<a href=\"" + HtmlEscape(target) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

}  // namespace tavik::http
