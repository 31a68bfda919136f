#pragma once
// Stand-in until the shared Result lands on main; the keeper code uses only the names below.
#include <string>
#include <utility>
#include <variant>

namespace vorlune {

struct SystemError {
  int code = 0;
  std::string operation;
};

template <typename E>
struct Failure {
  E error;
};

template <typename E>
Failure<std::decay_t<E>> failure(E&& error) {
  return {std::forward<E>(error)};
}

template <typename T, typename E>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Failure<F> f) : state_(std::in_place_index<1>, E(std::move(f.error))) {}
  explicit operator bool() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Failure<F> f) : error_(E(std::move(f.error))), ok_(false) {}
  explicit operator bool() const { return ok_; }
  const E& error() const { return error_; }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace vorlune

#define VORLUNE_CONCAT_INNER(a, b) a##b
#define VORLUNE_CONCAT(a, b) VORLUNE_CONCAT_INNER(a, b)
#define VORLUNE_TRY(expr)                                   \
  do {                                                      \
    auto vorlune_try_ = (expr);                             \
    if (!vorlune_try_) return ::vorlune::failure(vorlune_try_.error()); \
  } while (0)
#define VORLUNE_ASSIGN_OR_RETURN(lhs, expr)                                   \
  auto VORLUNE_CONCAT(vorlune_r_, __LINE__) = (expr);                         \
  if (!VORLUNE_CONCAT(vorlune_r_, __LINE__))                                  \
    return ::vorlune::failure(VORLUNE_CONCAT(vorlune_r_, __LINE__).error());  \
  lhs = std::move(*VORLUNE_CONCAT(vorlune_r_, __LINE__))
