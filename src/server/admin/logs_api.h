// LogsAPI: the engine log as the panel's log page reads it, GET and DELETE
// /api/logs and GET /api/logs/export.
//
// Borrows the log hub, which the command line owns and keeps alive longer
// than the routes; a null hub (no log store in this run) answers empty
// pages and an empty export. Thread-safe: no state of its own.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace tavik::logstore {
class Hub;
}

namespace tavik::server {

class LogsAPI {
 public:
  explicit LogsAPI(logstore::Hub* hub) : hub_(hub) {}

  // GET /api/logs: one filtered page (level, q, since, limit, offset).
  void List(http::ResponseWriter& w, http::Request& r);
  // DELETE /api/logs: empties the store and answers the first page.
  void Clear(http::ResponseWriter& w, http::Request& r);
  // GET /api/logs/export: the filtered lines as a text attachment, spooled
  // whole before the first byte is sent.
  void Export(http::ResponseWriter& w, http::Request& r);

 private:
  logstore::Hub* const hub_;
};

}  // namespace tavik::server
