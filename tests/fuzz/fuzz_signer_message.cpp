// Any bytes as a message the broker is asked to sign: admission proofs, device proofs and the
// attestations inside them. The check answers sign or refuse, or the reader refuses the JSON.
#include <cstdint>
#include <span>
#include <string>

#include "signer/broker/message_checks.h"

namespace {

const std::string kFingerprint(64, 'a');  // the identity the seeds are written for
const std::string kPublicKey = "B" + std::string(86, 'C');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)vorlune::signer::validCommonSigningMessage(std::span<const std::uint8_t>(data, size), kFingerprint,
                                                     kPublicKey);
  } catch (const vorlune::signer::JSONReaderFailure&) {
  }
  return 0;
}
