/*
 * Turns the page-producing functions into HTTP handlers and registers the profiling ones on a
 * router. Each handler builds a complete Page first and then sends it through WritePage, so a
 * failure inside a page can still choose its own status.
 */
#include "obs/http_handlers.h"

#include <string>

#include "obs/pages.h"

namespace tavik::obs {

namespace {

// A POST body to the symbol page lists addresses; no client needs more.
constexpr size_t kMaxSymbolBody = 1 << 20;

void WritePage(http::ResponseWriter& w, const Page& page) {
  // Headers go in before WriteHeader, which sends them off with the status.
  w.header().Set("Content-Type", page.content_type);
  for (const auto& [name, value] : page.headers) w.header().Set(name, value);
  w.WriteHeader(page.status);
  (void)w.Write(page.body);  // a client that left has nothing to learn
}

http::Handler PageHandler(Page (*make)(http::Request&)) {
  return [make](http::ResponseWriter& w, http::Request& r) { WritePage(w, make(r)); };
}

Page SymbolPage(http::Request& r) {
  if (r.method() != "POST") return pprof::Symbol(r.raw_query());
  // A body that is too long or cannot be read is answered with 400 and is not looked up in part.
  Result<std::string> body = r.ReadAll(kMaxSymbolBody);
  if (!body) return Page{400, "text/plain; charset=utf-8", {}, "Could not read the request body: " + body.error().message() + "\n"};
  return pprof::Symbol(*body);
}

}  // namespace

http::Handler MetricsHandler(const Registry& registry) {
  return [&registry](http::ResponseWriter& w, http::Request&) { WritePage(w, MetricsPage(registry)); };
}

void MountPprof(http::Router& router, std::string_view prefix, const http::Middleware& wrapper) {
  const std::string base = pprof::Base(prefix);
  // An empty wrapper is allowed and leaves the handler as it is.
  auto mount = [&](const std::string& pattern, http::Handler h) { router.Handle(pattern, wrapper ? wrapper(std::move(h)) : std::move(h)); };
  mount(base, [base](http::ResponseWriter& w, http::Request& r) {
    const std::string_view path = r.path();
    // With base "/debug/pprof/", the path "/debug/pprof/deeper/path" gives the name "deeper/path";
    // the base itself gives an empty name and thus the index.
    const std::string_view name = path.size() > base.size() ? path.substr(base.size()) : std::string_view();
    WritePage(w, name.empty() ? pprof::Index() : pprof::Named(name));
  });
  mount(base + "cmdline", PageHandler([](http::Request&) { return pprof::Cmdline(); }));
  mount(base + "profile", PageHandler([](http::Request& r) {
          return pprof::Profile(r.Query("seconds"), r.context().token());
        }));
  mount(base + "symbol", PageHandler(SymbolPage));
  mount(base + "trace", PageHandler([](http::Request& r) {
          return pprof::Trace(r.Query("seconds"), r.context().token());
        }));
  for (std::string_view name : pprof::kNamedProfiles) {
    // The handler keeps only a view, so the names in kNamedProfiles must outlive the router.
    mount(base + std::string(name), [name](http::ResponseWriter& w, http::Request&) { WritePage(w, pprof::Named(name)); });
  }
}

}  // namespace tavik::obs
