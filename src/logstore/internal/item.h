// What the hub keeps per entry: shared between the ring, the queue and the
// copies that queries take, so none of them copies the text.
#pragma once

#include <cstdint>

#include "logstore/hub.h"

namespace tavik::logstore {

struct Hub::Item {
  Entry entry;
  int64_t gen = 0;  // the hub's generation when the entry was made
};

}  // namespace tavik::logstore
