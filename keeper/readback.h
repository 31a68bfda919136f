#pragma once
// The service of one accepted connection: the member is identified from kernel facts, greeted,
// and may ask twice for its memory limits; every step is bracketed by fresh observations of the
// keeper and of the member, and every decision is written as an observation line.
#include <array>
#include <cstdint>

#include "keeper/request_frame.h"
#include "keeper/root_issuer.h"

namespace vorlune::keeper {

inline constexpr std::array<std::uint8_t, 8> kHello = {'V', 'L', 'M', 'P', '0', '1', 'H', 0};
inline constexpr std::array<std::uint8_t, 8> kReplyMagic = {'V', 'L', 'M', 'P', '0', '1', 'A', 0};
inline constexpr int kControlQueryBudget = 2;

struct NativeCall {
  std::int32_t return_code = 0;
  std::int32_t errno_value = 0;
  Properties properties;
};

// The 48-byte reply: magic, the call's result, the properties when the call succeeded, and the
// member's unique id and pid version as captured.
std::array<std::uint8_t, 48> reply_frame(const NativeCall& call, std::uint64_t unique, std::int32_t version);

// The memory-limit query in the call's terms: return code, errno and properties.
NativeCall query_memory_limits(platform::memorylimit::MemoryLimitReader& query, pid_t pid);

// Serves the member on `connection`; the caller closes the connection afterwards.
void serve_current_member(const RootIssuer& issuer, PeerKernel& kernel, int connection);

}  // namespace vorlune::keeper
