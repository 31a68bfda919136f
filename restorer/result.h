#pragma once
// Every failure of the restorer is one owned message string. Operations return Result<T>:
// either their value or that message, handed up unchanged until the command line prints it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "restorer/buffer_recycler.h"

namespace vorlune::restorer {

// Leaves elements that it constructs without a value uninitialised: record buffers are sized
// and then filled by a decoder or a read, and zeroing megabytes first would only cost time.
// Bytes(n) is therefore not zeroed; write Bytes(n, 0) where zeros are meant. Large buffers are
// kept for reuse by the next batch (buffer_recycler.h).
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kRecycledBufferMin) return std::allocator<T>::allocate(n);
    return static_cast<T*>(take_large_buffer(n * sizeof(T)));
  }
  void deallocate(T* at, std::size_t n) noexcept {
    if (n * sizeof(T) < kRecycledBufferMin) return std::allocator<T>::deallocate(at, n);
    give_back_large_buffer(at, n * sizeof(T));
  }
  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;
using ByteView = std::span<const std::uint8_t>;

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
};

template <typename T>
using Result = vorlune::Result<T, Error>;

// Result of an operation that produces nothing but may fail.
using Status = Result<void>;

}  // namespace vorlune::restorer
