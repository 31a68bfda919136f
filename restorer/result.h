#pragma once
// Every failure of the restorer is one owned message string. Operations return Result<T>:
// either their value or that message, handed up unchanged until the command line prints it.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace vorlune::restorer {

using Bytes = std::vector<std::uint8_t>;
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
