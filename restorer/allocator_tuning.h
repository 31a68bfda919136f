#pragma once
#include <cstddef>

namespace vorlune::restorer {

// Record buffers (up to 16 MiB) are allocated on worker threads and freed on the main thread,
// batch after batch. Left to its defaults, glibc's allocator returns each one to the system and
// faults it in again - costlier than decoding it - and keeps one arena per thread. One arena
// that keeps its memory holds about one batch's worth, which the batch limits bound.
void tune_allocator_for_restore();

// Hands the whole pages inside [begin, begin + length) back to the system; the memory stays ours
// and reads as zeros if touched again. For a large buffer whose front has been read for good.
void release_pages(const void* begin, std::size_t length);

// Asks for the whole pages inside [begin, begin + length) to be backed by huge pages where the
// system allows it. A large buffer that is filled once, front to back, then takes one page fault
// per 2 MiB instead of one per 4 KiB page, and fresh pages are costly to fault in.
void prefer_huge_pages(const void* begin, std::size_t length);

}  // namespace vorlune::restorer
