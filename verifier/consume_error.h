#pragma once
#include <cstdint>

#include "common/result.h"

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

// Success, or the first failure.
using Status = Result<void, ConsumeError>;

// A value or the failure that prevented it.
template <typename T>
using Checked = Result<T, ConsumeError>;

}  // namespace vorlune::verifier
