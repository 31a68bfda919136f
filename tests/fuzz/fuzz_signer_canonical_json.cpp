// Any bytes through the broker's canonical JSON check: an accepted document writes back to the
// very same bytes, and a refusal is either "not canonical" or the reader's own failure.
#include <cstdint>
#include <cstring>
#include <span>

#include "signer/broker/canonical_json.h"

namespace {

constexpr std::int64_t kLimit = 262'144;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlune::signer;
  std::optional<JSONValue> value;
  try {
    value = canonicalJSONObject(std::span<const std::uint8_t>(data, size), kLimit);
  } catch (const JSONReaderFailure&) {
    return 0;
  }
  if (!value) return 0;
  const std::optional<ZeroizingBytes> again = canonicalJSONBytes(*value, kLimit);
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) __builtin_trap();
  return 0;
}
