/*
 * Builds the exact byte strings the broker's message checks accept, so each test can start from a
 * valid message and change one thing. A device proof is a tag, one NUL byte, a compact envelope
 * whose payload member is the base64url of the payload text, and a closing line feed. Attestations
 * and manifests are sorted-key objects whose fixed values agree with each other and with
 * kFingerprint. providerAttestation is the one builder that ties two values together, embedding a
 * manifest text and the digest of that text.
 */
#pragma once
// Builders of the messages the broker signs, written independently of the broker's own writer:
// nlohmann's compact dump of a std::map-backed value is the same byte rule for the kinds used here.
#include <string>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "common/sha256.h"

namespace vorlune::signer::testing {

using Json = nlohmann::json;

// Default fingerprint for every builder; the tests pass this same value as the expected one, so
// any other fingerprint is refused.
inline const std::string kFingerprint(64, 'a');
// Default public key of 87 characters; a message carrying any other key is expected to be refused.
inline const std::string kPublicKey = "B" + std::string(86, 'C');

// Kept apart from kOtherKinds because its payload must be a full attestation, while the kinds
// below pass with any object whose format matches.
inline const std::string kWorkChildTag = "VORLUNE-RAVAVE-DOZIZED-WORK-CHILD-RESULT-ATTESTATION-V1";

struct TagAndFormat {
  const char* tag;
  const char* format;
};

// Pairs each tag with the payload format it requires; a payload whose format belongs to another
// pair is refused under this tag.
inline const TagAndFormat kOtherKinds[] = {
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-OBJECT-UPLOAD-V1", "vorlune-ravave-dozized-input-object-upload"},
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-KEY-ENVELOPE-V1", "vorlune-ravave-dozized-input-key-envelope"},
    {"VORLUNE-RAVAVE-DOZIZED-PROVIDER-HEARTBEAT-V2", "vorlune-ravave-dozized-provider-heartbeat"},
    {"VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1", "vorlune-ravave-dozized-work-poll"},
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-OBJECT-READ-V1", "vorlune-ravave-dozized-input-object-read"},
    {"VORLUNE-RAVAVE-DOZIZED-OBJECT-READ-V1", "vorlune-ravave-dozized-object-read"},
    {"VORLUNE-RAVAVE-DOZIZED-RESULT-ATTESTATION-V1", "vorlune-ravave-dozized-result-attestation"},
    {"VORLUNE-RAVAVE-DOZIZED-OBJECT-UPLOAD-V1", "vorlune-ravave-dozized-object-upload"},
};

// Encodes the string's raw bytes; messages built with it are accepted, so its output is in the
// unpadded strict form the checker decodes.
inline std::string b64(const std::string& text) {
  return base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

inline Json envelopeFor(const std::string& payloadText, const std::string& fingerprint = kFingerprint,
                        const std::string& publicKey = kPublicKey) {
  // nlohmann's default object writes members in sorted key order, the only order the checker
  // takes; payload holds the base64url of the payload text, not the text itself.
  return Json{{"algorithm", "ecdsa-p256-sha256"},
              {"device_key_fingerprint", fingerprint},
              {"format", "vorlune-ravave-dozized-device-proof"},
              {"payload", b64(payloadText)},
              {"public_key", publicKey},
              {"schema_version", 1}};
}

inline std::string deviceProofWithEnvelope(const std::string& tag, const Json& envelope) {
  // std::string(1, '\0') is needed because a NUL inside a literal would end it; the compact dump
  // and exactly one line feed close the message.
  return tag + std::string(1, '\0') + envelope.dump() + "\n";
}

inline std::string deviceProof(const std::string& tag, const std::string& payloadText) {
  return deviceProofWithEnvelope(tag, envelopeFor(payloadText));
}

inline Json resultManifest() {
  // Times meet the rules the tests probe: started 1699999000 is not after completed 1700000000,
  // completed equals the attestation's issued_unix, and expires 1700003600 is later. Job, parent,
  // lease, generation and partition match attestation().
  return Json{{"completed_unix", 1700000000},
              {"execution_spec_sha256", std::string(64, '1')},
              {"expires_unix", 1700003600},
              {"financial_scope", "parent-only"},
              {"format", "vorlune-ravave-dozized-work-child-result-manifest"},
              {"input_root_sha256", std::string(64, '2')},
              {"input_workload_binding_sha256", std::string(64, '3')},
              {"job_id", "11111111-1111-4111-8111-111111111111"},
              {"lease_generation", 3},
              {"lease_id", "22222222-2222-4222-9222-222222222222"},
              {"outcome", "SUCCESS"},
              {"output_binding_sha256", std::string(64, '4')},
              {"output_contract_sha256", std::string(64, '5')},
              {"output_key_envelopes", Json::array()},
              {"output_manifest", Json::object()},
              {"parent_job_id", "33333333-3333-4333-a333-333333333333"},
              {"pipeline_revision_sha256", std::string(64, '6')},
              {"provider_device_key_fingerprint", kFingerprint},
              {"runner_revision_sha256", std::string(64, '7')},
              {"schema_version", 1},
              {"started_unix", 1699999000},
              {"work_partition_sha256", std::string(64, '8')}};
}

inline Json attestation(const std::string& role) {
  // Fourteen members; result_manifest_document is null, which the requester and verifier roles
  // need, and providerAttestation replaces it and result_sha256.
  return Json{{"account_ref", std::string(64, '9')},
              {"device_key_fingerprint", kFingerprint},
              {"financial_scope", "parent-only"},
              {"format", "vorlune-ravave-dozized-work-child-result-attestation"},
              {"issued_unix", 1700000000},
              {"job_id", "11111111-1111-4111-8111-111111111111"},
              {"lease_generation", 3},
              {"lease_id", "22222222-2222-4222-9222-222222222222"},
              {"parent_job_id", "33333333-3333-4333-a333-333333333333"},
              {"result_manifest_document", nullptr},
              {"result_sha256", std::string(64, 'e')},
              {"role", role},
              {"schema_version", 1},
              {"work_partition_sha256", std::string(64, '8')}};
}

// A provider attestation that carries `manifest`, with result_sha256 over its canonical text.
inline Json providerAttestation(const Json& manifest) {
  Json a = attestation("provider");
  // The manifest text ends with a line feed and the digest below covers that same text, line feed
  // included; the checks refuse a text or digest without it.
  const std::string text = manifest.dump() + "\n";
  a["result_manifest_document"] = text;
  a["result_sha256"] = sha256_hex(text);
  return a;
}

inline std::string admissionProof(const std::string& mode, const std::string& piece7,
                                  const std::string& fingerprint = kFingerprint) {
  // Eight lines, each closed by a line feed: header, namespace word, mode, UUID, fingerprint,
  // ten-digit time, 43-character nonce and piece7. The checks want piece7 to be a dash for enroll
  // and 64 lower-case hex digits for recover.
  return "vorlune-ravave-dozized-admission-proof-v2\nai\n" + mode + "\n44444444-4444-4444-b444-444444444444\n" +
         fingerprint + "\n1700000000\n" + "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA\n" + piece7 + "\n";
}

}  // namespace vorlune::signer::testing
