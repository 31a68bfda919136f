// Any bytes as the verifier's request document (the frame's contents): the strict parse, the
// request and profile rules and the proof. A document that parses is the canonical text of what
// was read, so nothing in it is lost or taken twice; one that passes the rules yields a proof.
#include <cstdint>
#include <string_view>

#include "verifier/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlune::verifier;
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const auto request = parse(frame);
  if (!request) return 0;
  const auto text = canonical(request->to_json());
  if (!text || *text != frame) __builtin_trap();
  if (!request->validate()) return 0;
  if (!request->verification_profile.sha256()) __builtin_trap();
  const auto proof = request->proof();
  if (!proof || !canonical(proof->to_json())) __builtin_trap();
  return 0;
}
