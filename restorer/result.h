#pragma once
// Every failure of the restorer is one owned message string. Operations return Result<T>:
// either their value or that message, handed up unchanged until the command line prints it.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vorlune::restorer {

// Leaves elements that it constructs without a value uninitialised: record buffers are sized
// and then filled by a decoder or a read, and zeroing megabytes first would only cost time.
// Bytes(n) is therefore not zeroed; write Bytes(n, 0) where zeros are meant.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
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
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// Result of an operation that produces nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vorlune::restorer

#define VORLUNE_CONCAT_INNER(a, b) a##b
#define VORLUNE_CONCAT(a, b) VORLUNE_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define VORLUNE_TRY(expr)                                                       \
  do {                                                                          \
    auto&& vorlune_try_result_ = (expr);                                        \
    if (!vorlune_try_result_.ok()) return std::move(vorlune_try_result_).error(); \
  } while (0)

// `lhs` becomes the value of `expr`, or the error of `expr` is returned. `lhs` may declare:
//   VORLUNE_ASSIGN_OR_RETURN(auto bytes, zstd_decode_exact(payload, size));
#define VORLUNE_ASSIGN_OR_RETURN(lhs, expr) \
  VORLUNE_ASSIGN_OR_RETURN_IMPL(VORLUNE_CONCAT(vorlune_result_, __LINE__), lhs, expr)
#define VORLUNE_ASSIGN_OR_RETURN_IMPL(result, lhs, expr)           \
  auto result = (expr);                                            \
  if (!result.ok()) return std::move(result).error();              \
  lhs = std::move(result).value()
