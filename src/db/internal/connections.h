// How many readers a catalogue handle keeps.
#pragma once

namespace tavik::db::internal {

// The processors this process may run on (its affinity mask).
int availableProcessors();
// `processors` raised to 4 and lowered to 16: enough readers that searches
// of one folder do not queue, without one connection per core on big hosts.
int readPoolSize(int processors);

}  // namespace tavik::db::internal
