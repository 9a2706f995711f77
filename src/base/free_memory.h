// Handing the memory the process has freed back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavik {

// glibc keeps memory freed into a thread's arena resident until told
// otherwise; a service at rest after a large piece of work calls this.
inline void ReturnFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tavik
