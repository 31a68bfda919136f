#pragma once
// The exact-consumer documents: the request the caller sends, the verification profile inside it
// and the proof the verifier answers with, with every rule the verifier applies to them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"
#include "formats/job/documents.h"
#include "verifier/consume_error.h"

namespace vorlune::verifier {

using Json = vorlune::json::Json;
using formats::job::ExpectedOutput;
using formats::job::ObjectDescriptor;

// Frames in both directions hold at most this many bytes, line feed included.
inline constexpr std::uint32_t kFrameLimit = 131'072;
inline constexpr std::uint64_t kMaxObjectBytes = 67'108'848;
inline constexpr std::uint64_t kMaxListBytes = 134'217'728;
inline constexpr std::size_t kMaxListEntries = 32;

// The runner resources document in its CPU form.
struct ConsumerResources {
  std::string format;
  std::uint64_t version = 0;
  std::string backend;
  std::uint32_t cpu_threads = 0;
  std::uint64_t runner_ram_bytes = 0;
};

struct VerificationProfile {
  std::string format;
  std::uint64_t version = 0;
  std::string product_namespace;
  std::string workload_kind;
  std::string algorithm;
  std::string producer_platform;
  std::string requester_platform;
  std::string producer_runner_revision_sha256;
  std::string model_profile_sha256;
  std::string target_pack_manifest_sha256;
  std::string consumer_revision_sha256;
  std::string input_root_sha256;
  std::vector<ExpectedOutput> expected_outputs;
  ConsumerResources consumer_resources;

  Status validate() const;
  // The output contract digest: validates first.
  Checked<std::string> sha256() const;
  Json to_json() const;
};

struct Proof {
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  std::string input_root_sha256;
  std::string observed_output_inventory_sha256;

  Json to_json() const;
};

struct Request {
  std::string format;
  std::uint64_t version = 0;
  std::string job_id;
  std::string execution_spec_sha256;
  std::string output_contract_sha256;
  VerificationProfile verification_profile;
  std::vector<ObjectDescriptor> inputs;
  std::vector<ObjectDescriptor> outputs;

  Status validate() const;
  // Validates again, then builds the proof with the observed output inventory digest.
  Checked<Proof> proof() const;
  Json to_json() const;
};

// The strict parse of the request frame's bytes: nesting bound, strict JSON, integer rule,
// canonical bytes, exact keys and types. Any failure is a malformed request.
Checked<Request> parse(std::string_view frame);

// Canonical bytes of an object with the closing line feed, under the integer rule and the frame
// limit.
Checked<std::string> canonical(const Json& document);

// ---- rule routines

bool media(std::string_view media_type);
bool platform(std::string_view word);
// job_id: lower-case UUID with version 1-5 and variant 8, 9, a or b.
bool job_uuid(std::string_view text);
enum class ListKind { inputs, outputs };
Status descriptors(const std::vector<ObjectDescriptor>& list, ListKind kind);

}  // namespace vorlune::verifier
