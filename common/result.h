#pragma once
// One result type for every program: a value or an error, where `if (result)` means success.
#include <string>
#include <utility>
#include <variant>

namespace vorlune {

// A failed system call: the errno it left and what was being done ("open", "rename", ...).
struct SystemError {
  int code = 0;
  std::string operation;
  bool operator==(const SystemError&) const = default;
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace vorlune

#ifndef VORLUNE_TRY
#define VORLUNE_CONCAT_INNER(a, b) a##b
#define VORLUNE_CONCAT(a, b) VORLUNE_CONCAT_INNER(a, b)
#define VORLUNE_TRY(expr)                                                       \
  do {                                                                          \
    auto&& vorlune_try_result_ = (expr);                                        \
    if (!vorlune_try_result_.ok()) return std::move(vorlune_try_result_).error(); \
  } while (0)
#define VORLUNE_ASSIGN_OR_RETURN(lhs, expr) \
  VORLUNE_ASSIGN_OR_RETURN_IMPL(VORLUNE_CONCAT(vorlune_result_, __LINE__), lhs, expr)
#define VORLUNE_ASSIGN_OR_RETURN_IMPL(result, lhs, expr) \
  auto result = (expr);                                  \
  if (!result.ok()) return std::move(result).error();    \
  lhs = std::move(result).value()
#endif
