#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>

#include "worker/ipc/json.h"
#include "worker/ipc/protocol_error.h"

namespace vorlune::inference::ipc {

// Frame kinds: 1..9 travel from the host, 101..110 from the worker. The codec itself
// accepts every known kind in both directions.
enum class Kind : std::uint16_t {
  Initialize = 1,
  Probe = 2,
  Inspect = 3,
  Load = 4,
  Generate = 5,
  Cancel = 6,
  Unload = 7,
  Ping = 8,
  Shutdown = 9,
  Initialized = 101,
  Ack = 102,
  ProbeResult = 103,
  InspectResult = 104,
  State = 105,
  TokenDelta = 106,
  Usage = 107,
  Finished = 108,
  Error = 109,
  Pong = 110,
};

inline constexpr std::size_t kFrameHeaderBytes = 32;
inline constexpr std::size_t kMaxTokenDeltaBytes = 65536;

bool known_kind(std::uint16_t kind);
inline bool known_kind(Kind kind) { return known_kind(static_cast<std::uint16_t>(kind)); }

struct Frame {
  Kind kind = Kind::Ping;
  std::uint64_t request_id = 0;
  std::uint64_t sequence = 0;
  // Control kinds: the object. Token delta: a string holding the raw bytes.
  Json payload;
};

// One whole frame, or nothing when the input ends cleanly before a header starts.
// Every malformed or incomplete frame raises ProtocolError; the stream position is then lost.
std::optional<Frame> read_frame(std::istream& in);

// Writes header and payload and flushes. Does not lock: callers serialise writers.
std::ostream& write_frame(std::ostream& out, const Frame& frame);

}  // namespace vorlune::inference::ipc
