// FoldersAPI: the folder list with each catalogue's statistics and active
// tasks, folder addition and removal (/api/folders: GET, POST, DELETE), and
// rescans of one folder or of all (/api/rescan).
//
// Borrows the Server, whose folder registration, per-folder options,
// resolution and task submissions it drives; the Server must outlive the
// routes. `on_attached` tells the command line of a folder added here.
// Thread-safe: no state of its own.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/server.h"

namespace tavik::server {

class FoldersAPI {
 public:
  FoldersAPI(Server& server, FolderAttachedFunc on_attached)
      : srv_(server), on_attached_(std::move(on_attached)) {}

  void Folders(http::ResponseWriter& w, http::Request& r);
  void Rescan(http::ResponseWriter& w, http::Request& r);

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Add(http::ResponseWriter& w, http::Request& r);
  void Remove(http::ResponseWriter& w, http::Request& r);

  Server& srv_;
  const FolderAttachedFunc on_attached_;
};

}  // namespace tavik::server
