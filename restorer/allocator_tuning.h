#pragma once

namespace vorlune::restorer {

// Record buffers (up to 16 MiB) are allocated on worker threads and freed on the main thread,
// batch after batch. Left to its defaults, glibc's allocator returns each one to the system and
// faults it in again - costlier than decoding it - and keeps one arena per thread. One arena
// that keeps its memory holds about one batch's worth, which the batch limits bound.
void tune_allocator_for_restore();

}  // namespace vorlune::restorer
