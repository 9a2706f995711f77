// The unit of work that helpers of the catalogue run inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/sqlite/connection.h"

namespace tavik::db::internal {

// One open write transaction on a catalogue's writer connection. Helpers
// that check and then write (is the path linked, how many paths remain) take
// a Tx rather than a connection, so their reads go through the transaction
// that holds the write lock and see its own uncommitted rows.
//
// Borrowed: the connection and the clock outlive it. One thread only.
class Tx {
 public:
  Tx(sqlite::Connection& conn, const Clock& clock) : conn_(conn), clock_(clock) {}
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  sqlite::Connection& conn() const { return conn_; }
  std::chrono::system_clock::time_point Now() const { return clock_.Now(); }

  // Whether something the video listing shows changed in this unit; the
  // listing's counter is raised once for all of them (flushListChange).
  bool list_changed = false;
  // The content rows this unit replaced, by table and video, and whether
  // it removed videos (their rows go by cascade): the handle keeps its
  // tally of rows per video current from them once the unit commits.
  struct Replaced {
    bool shots = false;
    std::string video_id;
    int64_t rows = 0;
  };
  std::vector<Replaced> replaced;
  bool videos_removed = false;

 private:
  sqlite::Connection& conn_;
  const Clock& clock_;
};

}  // namespace tavik::db::internal
