#pragma once
// The member's request frame as it arrives, in as many reads as the member cares to split it
// into: the bytes received so far and what they amount to. Knows no socket, so that the judgement
// of what the member sent can be driven with any bytes.
#include <array>
#include <cstdint>
#include <span>

#include "common/result.h"
#include "keeper/keeper_error.h"

namespace vorlune::keeper {

inline constexpr std::array<std::uint8_t, 8> kRequest = {'V', 'L', 'M', 'P', '0', '1', 'R', 0};

enum class RequestState { partial, complete };

struct RequestFrame {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t received = 0;  // 0 to 8

  // How many bytes the next read may take: only those still missing, so that nothing past the
  // request is taken from the connection.
  std::size_t missing() const { return bytes.size() - received; }
  // Appends what a read gave, at most `missing()` bytes; returns how many were taken.
  std::size_t add(std::span<const std::uint8_t> read);
};

// Partial while fewer than eight bytes are in; complete when they are the request; any other eight
// bytes are a protocol failure (Changed).
Result<RequestState, Validation> check_request(const RequestFrame& frame);

}  // namespace vorlune::keeper
