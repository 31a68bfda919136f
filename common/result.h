#pragma once
// One way for every program to hand a failure up: Result<T, E> holds either the value or the
// program's own error, and `if (result)` always means success. Each program keeps its own closed
// error set E; the platform layer reports SystemError and the program maps it onto its set.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorlune {

// An operating-system call that failed: its errno and what was being done ("rename of X").
struct SystemError {
  int code = 0;
  std::string operation;

  bool operator==(const SystemError&) const = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, std::decay_t<E>>, "the value and the error need different types");

 public:
  using value_type = T;
  using error_type = E;

  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  // True when the result failed with exactly this error.
  friend bool operator==(const Result& result, const E& error) { return !result.ok() && result.error() == error; }

 private:
  std::variant<T, E> state_;
};

// An operation that produces nothing but may fail.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return *std::move(error_); }

  // True when the result failed with exactly this error.
  friend bool operator==(const Result& result, const E& error) { return !result.ok() && result.error() == error; }

 private:
  std::optional<E> error_;
};

}  // namespace vorlune

#define VORLUNE_CONCAT_INNER(a, b) a##b
#define VORLUNE_CONCAT(a, b) VORLUNE_CONCAT_INNER(a, b)

// Returns the error of `expr` (any Result) from the enclosing function.
#define VORLUNE_TRY(expr)                                                         \
  do {                                                                            \
    auto&& vorlune_try_result_ = (expr);                                          \
    if (!vorlune_try_result_.ok()) return std::move(vorlune_try_result_).error(); \
  } while (0)

// `lhs` becomes the value of `expr`, or the error of `expr` is returned. `lhs` may declare:
//   VORLUNE_ASSIGN_OR_RETURN(auto bytes, read_whole(path));
#define VORLUNE_ASSIGN_OR_RETURN(lhs, expr) \
  VORLUNE_ASSIGN_OR_RETURN_IMPL(VORLUNE_CONCAT(vorlune_result_, __LINE__), lhs, expr)
#define VORLUNE_ASSIGN_OR_RETURN_IMPL(result, lhs, expr) \
  auto result = (expr);                                  \
  if (!result.ok()) return std::move(result).error();    \
  lhs = std::move(result).value()
