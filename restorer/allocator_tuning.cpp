#include "restorer/allocator_tuning.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vorlune::restorer {

void tune_allocator_for_restore() {
  mallopt(M_ARENA_MAX, 1);              // one allocation per record: no contention to speak of
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // record buffers come from the heap, not fresh mappings
  // Never trim between batches: a batch peaks at its payloads and outputs (24 + 24 MiB) plus the
  // decoders' working memory, and a threshold below that peak hands the heap back to the kernel
  // after every batch only to fault it in again for the next one. Keeping it costs nothing: the
  // heap never holds more than the largest batch needed.
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

namespace {

// Gives the kernel a hint about the whole pages inside [begin, begin + length).
void advise_whole_pages(const void* begin, std::size_t length, int advice) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t end = (start + length) / page * page;
  // Only a hint: should the kernel refuse, the memory simply behaves as it did.
  if (first < end) (void)::madvise(reinterpret_cast<void*>(first), end - first, advice);
}

}  // namespace

void release_pages(const void* begin, std::size_t length) { advise_whole_pages(begin, length, MADV_DONTNEED); }

void prefer_huge_pages(const void* begin, std::size_t length) { advise_whole_pages(begin, length, MADV_HUGEPAGE); }

}  // namespace vorlune::restorer
