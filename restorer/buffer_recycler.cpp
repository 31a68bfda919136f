/*
 * Keeps large buffers in one process-wide list, guarded by one mutex, so that a later request for
 * the identical byte count reuses a whole buffer. take removes a matching entry, and on a miss it
 * first hands every kept buffer to the heap and then allocates a new one. give_back keeps a buffer
 * only while the total stays within kRecycledBytesMax, and otherwise deletes it. The free
 * functions forward to a single instance.
 */
#include "restorer/buffer_recycler.h"

#include <mutex>
#include <new>
#include <vector>

namespace vorlune::restorer {
namespace {

struct KeptBuffer {
  void* buffer;
  std::size_t bytes;
};

class Recycler {
 public:
  void* take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].bytes != bytes) continue;
        void* buffer = kept_[i].buffer;
        // Moving the last entry into the hole and popping removes it in constant time, since order
        // in kept_ is irrelevant.
        kept_[i] = kept_.back();
        kept_.pop_back();
        kept_bytes_ -= bytes;
        return buffer;
      }
    }
    // Called after the lock is released because release_all locks the same non-recursive mutex;
    // calling it inside would deadlock.
    release_all();
    return ::operator new(bytes);
  }

  void give_back(void* buffer, std::size_t bytes) noexcept {
    {
      std::lock_guard lock(mutex_);
      // Example: with 40 MiB kept, a 16 MiB buffer would make 56 MiB, above 48 MiB, so it is
      // deleted instead.
      if (kept_bytes_ + bytes <= kRecycledBytesMax) {
        try {
          kept_.push_back({buffer, bytes});
          kept_bytes_ += bytes;
          return;
        } catch (const std::bad_alloc&) {
          // no room to note it: the buffer goes back to the heap below
        }
      }
    }
    ::operator delete(buffer);
  }

  void release_all() noexcept {
    std::vector<KeptBuffer> kept;
    {
      std::lock_guard lock(mutex_);
      // Swapping the list out under the lock lets the deletes below run without holding the mutex.
      kept.swap(kept_);
      kept_bytes_ = 0;
    }
    for (const KeptBuffer& entry : kept) ::operator delete(entry.buffer);
  }

  std::size_t kept_bytes() noexcept {
    std::lock_guard lock(mutex_);
    return kept_bytes_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeptBuffer> kept_;
  std::size_t kept_bytes_ = 0;
};

// Never destroyed: buffers may be given back while static objects are torn down.
Recycler& recycler() {
  static Recycler* instance = new Recycler;
  return *instance;
}

}  // namespace

void* take_large_buffer(std::size_t bytes) { return recycler().take(bytes); }
void give_back_large_buffer(void* buffer, std::size_t bytes) noexcept { recycler().give_back(buffer, bytes); }
void release_kept_buffers() noexcept { recycler().release_all(); }
std::size_t kept_buffer_bytes() noexcept { return recycler().kept_bytes(); }

}  // namespace vorlune::restorer
