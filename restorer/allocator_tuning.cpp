#include "restorer/allocator_tuning.h"

#include <malloc.h>

namespace vorlune::restorer {

void tune_allocator_for_restore() {
  mallopt(M_ARENA_MAX, 1);                  // one allocation per record: no contention to speak of
  mallopt(M_MMAP_THRESHOLD, 32 << 20);      // record buffers come from the heap, not fresh mappings
  mallopt(M_TRIM_THRESHOLD, 64 << 20);      // above one batch (24 + 24 MiB and the hash buffer)
}

}  // namespace vorlune::restorer
