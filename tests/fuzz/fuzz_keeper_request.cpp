// Any bytes as what a member sends on the policy socket, cut into reads of a size the first byte
// chooses: each exchange takes at most the eight bytes of one request, judges them as the keeper
// does (partial only when the stream ends, the request, or Changed) and writes the observation
// line that carries the bytes received, whatever they are.
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "keeper/observation.h"
#include "keeper/request_frame.h"

namespace {

using namespace vorlune::keeper;

// The line the keeper writes for a request that was not read, holding the member's bytes.
void check_line(const RequestFrame& frame, Outcome outcome) {
  PolicyReadbackObservation obs;
  obs.stage = ObservationStage::read_request;
  std::copy(frame.bytes.begin(), frame.bytes.end(), obs.request_prefix.bytes.begin());
  obs.request_prefix.received = frame.received;
  obs.outcome = outcome;
  obs.operation_error = code(InfrastructureScopeError::Changed);
  const auto line = observation_line(obs);
  if (!line || line->back() != '\n') __builtin_trap();
  const auto document = nlohmann::json::parse(*line, nullptr, false);
  if (document.is_discarded()) __builtin_trap();
  const auto& prefix = document["facts"]["request_prefix"];
  if (prefix["received"] != frame.received || prefix["bytes"].size() != frame.received) __builtin_trap();
  for (std::size_t i = 0; i < frame.received; ++i) {
    if (prefix["bytes"][i] != frame.bytes[i]) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 9;
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  while (!stream.empty()) {
    RequestFrame frame;
    auto state = check_request(frame);
    while (state && *state == RequestState::partial && !stream.empty()) {
      const std::size_t taken = frame.add(stream.first(std::min(read_size, stream.size())));
      if (taken == 0 || taken > read_size) __builtin_trap();
      stream = stream.subspan(taken);
      state = check_request(frame);
    }
    if (frame.received > kRequest.size()) __builtin_trap();
    const bool whole = frame.received == kRequest.size();
    if (state && *state == RequestState::complete) {
      if (!whole || frame.bytes != kRequest) __builtin_trap();
      continue;
    }
    if (!state) {
      if (state.error() != code(InfrastructureScopeError::Changed) || !whole || frame.bytes == kRequest) {
        __builtin_trap();
      }
      check_line(frame, Outcome::protocol_error);
      return 0;  // the keeper closes the connection after a wrong request
    }
    if (whole || !stream.empty()) __builtin_trap();  // partial only when the member stopped sending
    check_line(frame, Outcome::transport_error_or_peer_eof);
  }
  return 0;
}
