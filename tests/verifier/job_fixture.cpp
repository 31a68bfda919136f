/*
 * Builds the inputs a verifier test needs: canonical JSON text, length-prefixed frames, object
 * descriptors, and one fixed job whose digests are all computed here. golden_job assembles the
 * object bytes, the verification profile and the request, then calls reseal so the request's
 * contract digest matches its profile. stream_with and stream lay out the bytes the verifier
 * reads: the request frame, then every input object, then every output object, with nothing
 * between them. expected_proof_frame derives the one answer a passing run must give from the
 * request alone. Any change to the profile must be followed by reseal, or the request carries a
 * stale contract digest.
 */
#include "job_fixture.h"

#include "common/sha256.h"

namespace vorlune::testing {

// nlohmann's default dump() is compact, and its objects keep keys in sorted order, so equal values
// always give equal text; the single line feed is part of the text and is counted in any frame
// length and digest.
std::string canonical_text(const json& value) { return value.dump() + "\n"; }

std::string digest_hex(const std::string& bytes) { return vorlune::sha256_hex(bytes); }

// The length is written most significant byte first, e.g. a 300-byte text gives the bytes 00 00 01
// 2C ahead of the text itself.
std::string frame_of(const std::string& document_text) {
  const auto n = static_cast<std::uint32_t>(document_text.size());
  std::string frame;
  frame.push_back(static_cast<char>(n >> 24));
  frame.push_back(static_cast<char>(n >> 16));
  frame.push_back(static_cast<char>(n >> 8));
  frame.push_back(static_cast<char>(n));
  return frame + document_text;
}

// Same fields as expected_output plus object_id; the size and digest are taken from the bytes
// given, so the descriptor matches those bytes exactly.
json descriptor(const std::string& role, const std::string& media_type, const std::string& bytes,
                const std::string& object_id) {
  return json{{"object_id", object_id},
              {"role", role},
              {"media_type", media_type},
              {"plaintext_bytes", bytes.size()},
              {"plaintext_sha256", digest_hex(bytes)}};
}

json expected_output(const std::string& role, const std::string& media_type, const std::string& bytes) {
  return json{{"role", role},
              {"media_type", media_type},
              {"plaintext_bytes", bytes.size()},
              {"plaintext_sha256", digest_hex(bytes)}};
}

// The contract digest covers the canonical text of the whole profile, so editing any profile field
// without calling this leaves a request the verifier refuses for its contract digest instead.
void VerifierJob::reseal() { request["output_contract_sha256"] = digest_hex(canonical_text(profile())); }

// Objects follow the frame with no separators, inputs before outputs, each in list order; the
// verifier can split them only by the plaintext_bytes in the descriptors.
std::string VerifierJob::stream_with(const std::string& request_bytes) const {
  std::string all = frame_of(request_bytes);
  for (const auto& o : inputs) all += o;
  for (const auto& o : outputs) all += o;
  return all;
}

std::string VerifierJob::stream() const { return stream_with(request_text()); }

// The inventory digest is taken over the canonical text of the profile's expected outputs, not
// over the streamed outputs, so this frame is right only for a job whose outputs match the
// profile. Key order in the literal does not matter because the dump sorts keys.
std::string VerifierJob::expected_proof_frame() const {
  const json& p = request.at("verification_profile");
  const json proof{{"format", "vorlune-ai-compute-exact-consumer-proof"},
                   {"version", 1},
                   {"job_id", request.at("job_id")},
                   {"execution_spec_sha256", request.at("execution_spec_sha256")},
                   {"output_contract_sha256", request.at("output_contract_sha256")},
                   {"input_root_sha256", p.at("input_root_sha256")},
                   {"observed_output_inventory_sha256", digest_hex(p.at("expected_outputs").dump() + "\n")}};
  return frame_of(canonical_text(proof));
}

VerifierJob golden_job() {
  VerifierJob job;
  // The non-ASCII characters make the object's byte count differ from its character count.
  const std::string input =
      R"({"messages":[{"content":"Name three colours / séparés.","role":"user"}],"output_reserve":{"band":"instant-short-v0"},"sampling":{"policy_id":"stock-reproducible-v0"}})"
      "\n";
  const std::string text = "Red, green and blue.";
  const std::string metadata = R"({"format":"example-metadata","tokens":[1,2,3]})"
                               "\n";
  job.inputs = {input};
  job.outputs = {text, metadata};

  const json expected = json::array({expected_output("inference.output", "text/plain", text),
                                     expected_output("result.metadata", "application/json", metadata)});
  // The digest fields hash fixed labels, which gives them the lower-case 64-digit hex form the
  // verifier takes.
  const json profile{{"format", "vorlune-ai-compute-exact-result-profile"},
                     {"version", 1},
                     {"product_namespace", "ai"},
                     {"workload_kind", "inference.text"},
                     {"algorithm", "sha256-ordered-object-set-v1"},
                     {"producer_platform", "macos-aarch64"},
                     {"requester_platform", "linux-x86_64"},
                     {"producer_runner_revision_sha256", digest_hex("runner revision")},
                     {"model_profile_sha256", digest_hex("model profile")},
                     {"target_pack_manifest_sha256", digest_hex("target pack")},
                     {"consumer_revision_sha256", digest_hex("consumer revision")},
                     {"input_root_sha256", digest_hex("input root")},
                     {"expected_outputs", expected},
                     {"consumer_resources",
                      {{"format", "vorlune-ravave-dozized-runner-resources"},
                       {"version", 1},
                       {"backend", "cpu"},
                       {"cpu_threads", 1},
                       {"runner_ram_bytes", 8589934592ULL}}}};
  job.request = json{
      {"format", "vorlune-ai-compute-exact-consumer-request"},
      {"version", 1},
      {"job_id", "3b2f6c1e-8a4d-4f7b-9c2e-1d5a6b7c8d9e"},
      {"execution_spec_sha256", digest_hex("execution spec")},
      {"verification_profile", profile},
      {"inputs",
       json::array({descriptor("inference.input", "application/json", input, digest_hex("input object id"))})},
      {"outputs",
       json::array({descriptor("inference.output", "text/plain", text, digest_hex("output object id")),
                    descriptor("result.metadata", "application/json", metadata, digest_hex("metadata object id"))})}};
  // Needed last, after the profile is complete, so output_contract_sha256 matches it.
  job.reseal();
  return job;
}

}  // namespace vorlune::testing
