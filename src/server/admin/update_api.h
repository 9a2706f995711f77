// UpdateAPI: the self-update routes, thin faces of the updater
// (GET /api/update/status, POST /api/update/check, apply, restart).
//
// Borrows the updater, which the command line owns and keeps alive longer
// than the routes; null when this run has none. `version` is the running
// program's, read at each status without an updater. Request bodies are not
// read. Thread-safe: no state of its own.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tavik::update {
class Manager;
}

namespace tavik::server {

class UpdateAPI {
 public:
  UpdateAPI(update::Manager* manager, const std::string& version) : update_(manager), version_(version) {}

  void Status(http::ResponseWriter& w, http::Request& r);
  void Check(http::ResponseWriter& w, http::Request& r);
  void Apply(http::ResponseWriter& w, http::Request& r);
  void Restart(http::ResponseWriter& w, http::Request& r);

 private:
  update::Manager* const update_;
  const std::string& version_;
};

}  // namespace tavik::server
