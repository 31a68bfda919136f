#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace vorlune::verifier {

// Why a run failed. None of these leaves the program: every kind ends in exit status 3.
enum class ConsumeError : std::uint8_t {
  malformed_request = 0,
  invalid_profile = 1,
  invalid_object_list = 2,  // also: bytes after the last object
  mismatch = 3,
  stopped = 4,
  io_failure = 5,
};

// Nothing, or the first failure.
using Status = std::optional<ConsumeError>;
inline constexpr Status kOk = std::nullopt;

// A value or the failure that prevented it.
template <typename T>
class Checked {
 public:
  Checked(T value) : state_(std::move(value)) {}  // NOLINT: implicit by design, like std::expected
  Checked(ConsumeError error) : state_(error) {}   // NOLINT

  bool ok() const { return std::holds_alternative<T>(state_); }
  ConsumeError error() const { return std::get<ConsumeError>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& value() { return std::get<T>(state_); }

 private:
  std::variant<T, ConsumeError> state_;
};

}  // namespace vorlune::verifier
