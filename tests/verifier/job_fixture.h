#pragma once
// A verifier job built from fixed objects, with every digest computed here (OpenSSL through the
// common helpers, nlohmann's compact writer for canonical text), independent of the verifier.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlune::testing {

using json = nlohmann::json;

std::string canonical_text(const json& value);  // compact, sorted keys, one line feed
std::string digest_hex(const std::string& bytes);
std::string frame_of(const std::string& document_text);  // 4-byte big-endian length + text

struct VerifierJob {
  json request;
  std::vector<std::string> inputs;   // bytes of each input object, in list order
  std::vector<std::string> outputs;  // bytes of each output object, in list order

  // Recomputes output_contract_sha256 from the profile, so a changed profile reaches its own rule.
  void reseal();
  std::string request_text() const { return canonical_text(request); }
  // Frame plus every object's bytes.
  std::string stream() const;
  std::string stream_with(const std::string& request_bytes) const;
  // The proof frame the verifier must answer with.
  std::string expected_proof_frame() const;

  json& profile() { return request["verification_profile"]; }
};

json descriptor(const std::string& role, const std::string& media_type, const std::string& bytes,
                const std::string& object_id);
json expected_output(const std::string& role, const std::string& media_type, const std::string& bytes);

// Input (a prompt envelope), output text and generation metadata; two outputs.
VerifierJob golden_job();

}  // namespace vorlune::testing
