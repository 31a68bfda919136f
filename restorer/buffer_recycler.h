#pragma once
// Large byte buffers (record payloads' decodes, outputs, residuals) kept for the next batch.
//
// A restore allocates the same buffers batch after batch: a few megabytes per record, freed
// when the batch is written. Handed back to the heap, they are cut up by the small allocations
// made meanwhile, and the next batch's buffers no longer fit in the holes, so the heap grows
// well past one batch. Kept here instead and handed out again to a request of exactly their size,
// they are reused whole. A request that finds no buffer of its size first gives every kept buffer
// back to the heap, so that memory never holds a batch's old buffers beside its new ones.
#include <cstddef>

namespace vorlune::restorer {

// Buffers below this size come from the heap directly.
inline constexpr std::size_t kRecycledBufferMin = std::size_t{1} << 20;
// The most the kept buffers hold together: a batch's payloads and outputs.
inline constexpr std::size_t kRecycledBytesMax = std::size_t{48} << 20;

void* take_large_buffer(std::size_t bytes);
void give_back_large_buffer(void* buffer, std::size_t bytes) noexcept;
// Hands every kept buffer back to the heap (before the whole-file check, which needs none).
void release_kept_buffers() noexcept;
// The bytes kept now (tests).
std::size_t kept_buffer_bytes() noexcept;

}  // namespace vorlune::restorer
