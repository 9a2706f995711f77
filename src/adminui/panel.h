// The configuration panel's files, built into the executable, served
// under /ui/. Page addresses (no "." anywhere) that name nothing in the
// tree get the index page so the panel's own router can show them; hashed
// assets are cached for an hour, the index page never.
//
//   auto panel = adminui::Handler();
//   if (!panel) return panel.error();     // only a broken build
//   router.Handle("/ui/", *panel);
#pragma once

#include <span>
#include <string_view>

#include "base/embedded.h"
#include "base/error.h"
#include "platform/http/response.h"

namespace tavik::adminui {

// The handler over the embedded tree "ui".
[[nodiscard]] Result<http::Handler> Handler();

// The handler over the files of `files` whose names begin with `root` and
// "/"; fails when there are none. The files must outlive the handler.
[[nodiscard]] Result<http::Handler> HandlerFor(std::span<const embedded::File> files, std::string_view root);

}  // namespace tavik::adminui
