/*
 * Accumulates the request's bytes over partial reads and judges them: add copies at most the
 * missing bytes, and check_request compares the full eight with kRequest.
 */
#include "keeper/request_frame.h"

#include <algorithm>

namespace vorlune::keeper {

std::size_t RequestFrame::add(std::span<const std::uint8_t> read) {
  // Extra bytes are dropped: a 10-byte read into an empty frame takes 8.
  const std::size_t taken = std::min(read.size(), missing());
  std::copy_n(read.begin(), taken, bytes.begin() + static_cast<std::ptrdiff_t>(received));
  received += taken;
  return taken;
}

Result<RequestState, Validation> check_request(const RequestFrame& frame) {
  if (frame.received < frame.bytes.size()) return RequestState::partial;
  if (frame.bytes == kRequest) return RequestState::complete;
  return code(InfrastructureScopeError::Changed);
}

}  // namespace vorlune::keeper
