/*
 * Decides whether a message may be signed. validCommonSigningMessage accepts two shapes. One is an
 * admission proof: a fixed first line, then seven newline-ended ASCII fields. The other is a
 * domain-tagged proof: a known tag, a zero byte and a canonical JSON envelope whose base64url
 * payload is itself canonical JSON of the tag's format. Work-child result attestations are checked
 * furthest, down to a provider's embedded result manifest, which must agree field by field with
 * the attestation.
 */
#include "signer/broker/message_checks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/sha256.h"

namespace vorlune::signer {

namespace {

// Includes its newline, so the admission fields begin right after this prefix.
constexpr std::string_view kAdmissionFirstLine = "vorlune-ravave-dozized-admission-proof-v2\n";
constexpr std::string_view kWorkChildFormat = "vorlune-ravave-dozized-work-child-result-attestation";
constexpr std::string_view kManifestFormat = "vorlune-ravave-dozized-work-child-result-manifest";

struct DomainTag {
  std::string_view tag;
  std::string_view format;
};

// Each tag must be followed by a zero byte in the message; the paired format is what the decoded
// payload's format member must equal.
constexpr std::array<DomainTag, 9> kDomainTags{{
    {"VORLUNE-RAVAVE-DOZIZED-WORK-CHILD-RESULT-ATTESTATION-V1", kWorkChildFormat},
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-OBJECT-UPLOAD-V1", "vorlune-ravave-dozized-input-object-upload"},
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-KEY-ENVELOPE-V1", "vorlune-ravave-dozized-input-key-envelope"},
    {"VORLUNE-RAVAVE-DOZIZED-PROVIDER-HEARTBEAT-V2", "vorlune-ravave-dozized-provider-heartbeat"},
    {"VORLUNE-RAVAVE-DOZIZED-WORK-POLL-V1", "vorlune-ravave-dozized-work-poll"},
    {"VORLUNE-RAVAVE-DOZIZED-INPUT-OBJECT-READ-V1", "vorlune-ravave-dozized-input-object-read"},
    {"VORLUNE-RAVAVE-DOZIZED-OBJECT-READ-V1", "vorlune-ravave-dozized-object-read"},
    {"VORLUNE-RAVAVE-DOZIZED-RESULT-ATTESTATION-V1", "vorlune-ravave-dozized-result-attestation"},
    {"VORLUNE-RAVAVE-DOZIZED-OBJECT-UPLOAD-V1", "vorlune-ravave-dozized-object-upload"},
}};

// Used with hasExactlyMembers, so an attestation with any member missing or added is rejected;
// manifests are held to the next set the same way.
const std::set<std::string> kAttestationMembers{"account_ref",      "device_key_fingerprint",
                                                "financial_scope",  "format",
                                                "issued_unix",      "job_id",
                                                "lease_generation", "lease_id",
                                                "parent_job_id",    "result_manifest_document",
                                                "result_sha256",    "role",
                                                "schema_version",   "work_partition_sha256"};

const std::set<std::string> kManifestMembers{"completed_unix",
                                             "execution_spec_sha256",
                                             "expires_unix",
                                             "financial_scope",
                                             "format",
                                             "input_root_sha256",
                                             "input_workload_binding_sha256",
                                             "job_id",
                                             "lease_generation",
                                             "lease_id",
                                             "outcome",
                                             "output_binding_sha256",
                                             "output_contract_sha256",
                                             "output_key_envelopes",
                                             "output_manifest",
                                             "parent_job_id",
                                             "pipeline_revision_sha256",
                                             "provider_device_key_fingerprint",
                                             "runner_revision_sha256",
                                             "schema_version",
                                             "started_unix",
                                             "work_partition_sha256"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view asText(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

const JSONValue* member(const JSONValue& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The text of a string member, or nothing when the member is missing or not a string.
std::optional<std::string_view> stringMember(const JSONValue& object, const char* name) {
  const JSONValue* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_ref<const std::string&>());
}

bool stringMemberEquals(const JSONValue& object, const char* name, std::string_view expected) {
  const auto text = stringMember(object, name);
  return text && *text == expected;
}

bool stringMemberIs(const JSONValue& object, const char* name, bool (*rule)(std::string_view)) {
  const auto text = stringMember(object, name);
  return text && rule(*text);
}

std::optional<std::uint64_t> integerMember(const JSONValue& object, const char* name) {
  return canonicalUnsignedInteger(member(object, name));
}

// The count test plus the membership test reject both missing and extra members: with names {a,
// b}, the object {a, c} passes the count but fails on c.
bool hasExactlyMembers(const JSONValue& object, const std::set<std::string>& names) {
  if (!object.is_object() || object.size() != names.size()) return false;
  for (const auto& [key, value] : object.items()) {
    (void)value;
    if (names.count(key) == 0) return false;
  }
  return true;
}

bool startsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

bool isLowerHex64(std::string_view text) { return is_digest_text(text); }

bool isLowerUUID(std::string_view text) { return is_versioned_lower_uuid(text); }

// Exactly ten ASCII digits with leading zeros allowed: 0000000001 passes, while a nine-digit value
// fails.
bool isTenDigits(std::string_view text) { return text.size() == 10 && std::all_of(text.begin(), text.end(), isDigit); }

// 43 characters is the unpadded base64url length of 32 bytes; the text is not decoded here.
bool isBase64URLText43(std::string_view text) {
  return text.size() == 43 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

// Accepts only the canonical unpadded base64url text of 1 to maximumBytes bytes, refusing all-zero
// bytes when requireNonzero is set; any deviation gives nothing rather than an error.
std::optional<ZeroizingBytes> decodeBase64URL(std::string_view text, std::size_t maximumBytes, bool requireNonzero) {
  if (text.empty()) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), is_base64url_char)) return std::nullopt;
  // A quick cap before decoding: for maximumBytes 32 it is (34 / 3) * 4 = 44 characters, while the
  // exact byte limit is checked after decoding.
  if (text.size() > (maximumBytes + 2) / 3 * 4) return std::nullopt;
  // A remainder of one character cannot encode a whole byte in unpadded base64url.
  if (text.size() % 4 == 1) return std::nullopt;
  // Spare low bits of the last character must be zero; checked here so that the decoder below
  // cannot fail with a half-decoded secret in a buffer we do not control.
  const int spareMask = text.size() % 4 == 2 ? 0x0F : text.size() % 4 == 3 ? 0x03 : 0;
  // Two trailing characters carry 12 bits for one byte, leaving 4 spare; three carry 18 bits for
  // two bytes, leaving 2. The mask selects those spare bits of the last character's value.
  if ((base64url_value(text.back()) & spareMask) != 0) return std::nullopt;

  std::optional<std::vector<std::uint8_t>> raw = base64url_decode_strict(text);
  if (!raw) return std::nullopt;
  // Once the bytes are held by decoded, the plain vector is cleared with commonZeroize.
  ZeroizingBytes decoded(*raw);
  commonZeroize(*raw);
  // The exact limit: with maximumBytes 32, a 44-character text passes the cap above but decodes to
  // 33 bytes and fails here.
  if (decoded.size() > maximumBytes) return std::nullopt;
  if (requireNonzero &&
      std::all_of(decoded.view().begin(), decoded.view().end(), [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  // The text must equal the re-encoding of its own bytes, so only one spelling of each value is
  // accepted.
  std::string again = base64url_encode(decoded.view());
  const bool same = again == text;
  commonZeroize(again);
  if (!same) return std::nullopt;
  return decoded;
}

std::optional<std::uint64_t> canonicalUnsignedInteger(const JSONValue* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // 2^53 and above are refused, keeping values in the range where every integer is exactly
    // representable in a double.
    if (v >= (std::uint64_t{1} << 53)) return std::nullopt;
    return v;
  }
  // A signed integer is accepted only when non-negative, so -1 gives nothing.
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) >= (std::uint64_t{1} << 53)) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

bool validAdmissionMessage(std::span<const std::uint8_t> fields, std::string_view expectedFingerprint) {
  // Any NUL or non-ASCII byte rejects the whole message before it is split.
  if (std::any_of(fields.begin(), fields.end(), [](std::uint8_t b) { return b == 0 || b >= 0x80; })) {
    return false;
  }
  const std::string_view text = asText(fields);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Splits on every newline and keeps a final empty piece when the text ends in one: a, newline,
  // b, newline gives the three pieces a, b and empty.
  while (true) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Eight pieces with an empty last one means exactly seven fields, each ended by a newline.
  if (pieces.size() != 8) return false;

  const bool enroll = pieces[1] == "enroll";
  if (pieces[0] != "ai" && pieces[0] != "brio") return false;
  if (!enroll && pieces[1] != "recover") return false;
  if (!isLowerUUID(pieces[2])) return false;
  if (pieces[3] != expectedFingerprint) return false;
  if (!isTenDigits(pieces[4])) return false;
  // The nonce must be 43 characters decoding to exactly 32 bytes, not all of them zero.
  const auto nonce = decodeBase64URL(pieces[5], 32, true);
  if (!nonce || nonce->size() != 32) return false;
  if (!pieces[7].empty()) return false;
  // The seventh field is a single dash for enroll, and 64 lowercase hex characters for recover.
  return enroll ? pieces[6] == "-" : isLowerHex64(pieces[6]);
}

bool validWorkChildAttestation(const JSONValue& payload, std::size_t proofBytes, std::string_view fingerprint) {
  if (!hasExactlyMembers(payload, kAttestationMembers)) return false;
  // Comparing optionals means a missing or non-integer schema_version fails just as a wrong value
  // does.
  if (integerMember(payload, "schema_version") != std::optional<std::uint64_t>(1)) return false;
  if (!stringMemberEquals(payload, "financial_scope", "parent-only")) return false;
  if (!stringMemberEquals(payload, "device_key_fingerprint", fingerprint)) return false;
  // The fingerprint is checked both for equality above and for the lowercase hex form here.
  for (const char* name : {"account_ref", "device_key_fingerprint", "work_partition_sha256", "result_sha256"}) {
    if (!stringMemberIs(payload, name, isLowerHex64)) return false;
  }
  for (const char* name : {"parent_job_id", "job_id", "lease_id"}) {
    if (!stringMemberIs(payload, name, isLowerUUID)) return false;
  }
  const auto issued = integerMember(payload, "issued_unix");
  if (!issued || *issued < 1) return false;
  const auto leaseGeneration = integerMember(payload, "lease_generation");
  if (!leaseGeneration || *leaseGeneration < 1) return false;

  const auto role = stringMember(payload, "role");
  if (!role) return false;
  const JSONValue* document = member(payload, "result_manifest_document");
  // Requester and verifier attestations carry no manifest: the member must be JSON null, and the
  // proof must fit the requester limit.
  if (*role == "requester" || *role == "verifier") {
    return proofBytes <= kMaximumRequesterProofBytes && document != nullptr && document->is_null();
  }
  if (*role != "provider") return false;

  if (proofBytes > kMaximumProviderProofBytes) return false;
  if (document == nullptr || !document->is_string()) return false;
  const std::string& manifestText = document->get_ref<const std::string&>();
  if (manifestText.size() > kMaximumManifestBytes) return false;
  // result_sha256 must be the hex SHA-256 of the exact manifest text, binding the attestation to
  // those bytes.
  if (!stringMemberEquals(payload, "result_sha256", sha256_hex(manifestText))) return false;

  const std::span<const std::uint8_t> manifestBytes(reinterpret_cast<const std::uint8_t*>(manifestText.data()),
                                                    manifestText.size());
  const std::optional<JSONValue> manifest = canonicalJSONObject(manifestBytes, kMaximumManifestBytes);
  if (!manifest || !hasExactlyMembers(*manifest, kManifestMembers)) return false;

  if (!stringMemberEquals(*manifest, "format", kManifestFormat)) return false;
  if (integerMember(*manifest, "schema_version") != std::optional<std::uint64_t>(1)) return false;
  if (!stringMemberEquals(*manifest, "financial_scope", "parent-only")) return false;
  if (!stringMemberEquals(*manifest, "provider_device_key_fingerprint", fingerprint)) return false;
  // These four values must be present in the manifest and equal to the attestation's own, which
  // were already checked above as UUIDs or hex.
  for (const char* name : {"parent_job_id", "job_id", "lease_id", "work_partition_sha256"}) {
    const auto own = stringMember(*manifest, name);
    if (!own || own != stringMember(payload, name)) return false;
  }

  const auto manifestLease = integerMember(*manifest, "lease_generation");
  const auto started = integerMember(*manifest, "started_unix");
  const auto completed = integerMember(*manifest, "completed_unix");
  const auto expires = integerMember(*manifest, "expires_unix");
  // The times must chain as 1 <= started <= completed = issued < expires, and the lease
  // generations must match. With started 100 and issued and completed 200, expires 300 passes and
  // expires 200 fails.
  if (!manifestLease || *manifestLease != *leaseGeneration) return false;
  if (!started || *started < 1) return false;
  if (!completed || *completed != *issued) return false;
  if (!expires || *expires <= *completed) return false;
  if (*started > *completed) return false;

  for (const char* name :
       {"execution_spec_sha256", "input_root_sha256", "input_workload_binding_sha256", "output_binding_sha256",
        "output_contract_sha256", "pipeline_revision_sha256", "runner_revision_sha256"}) {
    if (!stringMemberIs(*manifest, name, isLowerHex64)) return false;
  }
  const auto outcome = stringMember(*manifest, "outcome");
  if (!outcome || (*outcome != "SUCCESS" && *outcome != "RESIDUAL_OPEN" && *outcome != "BLOCKED_DEPENDENCY")) {
    return false;
  }
  const JSONValue* outputManifest = member(*manifest, "output_manifest");
  const JSONValue* envelopes = member(*manifest, "output_key_envelopes");
  // Only the types of output_manifest and output_key_envelopes are checked here: an object and an
  // array.
  return outputManifest != nullptr && outputManifest->is_object() && envelopes != nullptr && envelopes->is_array();
}

bool validCommonSigningMessage(std::span<const std::uint8_t> message, std::string_view expectedFingerprint,
                               std::string_view expectedPublicKey) {
  // An admission proof is recognized by its first line alone.
  if (startsWith(message, kAdmissionFirstLine)) {
    return validAdmissionMessage(message.subspan(kAdmissionFirstLine.size()), expectedFingerprint);
  }

  const DomainTag* kind = nullptr;
  // A tag matches only when a zero byte follows it, so a tag cannot match a message whose tag
  // merely begins with it; the size test keeps that index inside the message.
  for (const DomainTag& candidate : kDomainTags) {
    if (message.size() > candidate.tag.size() && startsWith(message, candidate.tag) &&
        message[candidate.tag.size()] == 0x00) {
      kind = &candidate;
      break;
    }
  }
  if (kind == nullptr) return false;

  const std::span<const std::uint8_t> envelopeBytes = message.subspan(kind->tag.size() + 1);
  const std::optional<JSONValue> envelope = canonicalJSONObject(envelopeBytes, kMaximumDocumentBytes);
  // Exactly six members, and the six checked below are all required, so any extra member or any
  // missing one fails.
  if (!envelope || !envelope->is_object() || envelope->size() != 6) return false;
  if (!stringMemberEquals(*envelope, "algorithm", "ecdsa-p256-sha256")) return false;
  if (!stringMemberEquals(*envelope, "device_key_fingerprint", expectedFingerprint)) return false;
  if (!stringMemberEquals(*envelope, "format", "vorlune-ravave-dozized-device-proof")) return false;
  if (integerMember(*envelope, "schema_version") != std::optional<std::uint64_t>(1)) return false;
  if (!stringMemberEquals(*envelope, "public_key", expectedPublicKey)) return false;
  const auto payloadText = stringMember(*envelope, "payload");
  if (!payloadText) return false;

  // Zeroed when it goes out of scope, on every path from here on.
  std::optional<ZeroizingBytes> payloadBytes = decodeBase64URL(*payloadText, kMaximumDocumentBytes, false);
  if (!payloadBytes) return false;
  // The payload is parsed as its decoded bytes followed by one newline byte, under the same size
  // limit.
  payloadBytes->append(std::uint8_t{0x0A});
  const std::optional<JSONValue> payload = canonicalJSONObject(payloadBytes->view(), kMaximumDocumentBytes);
  if (!payload || !payload->is_object()) return false;
  if (!stringMemberEquals(*payload, "format", kind->format)) return false;
  // Only work-child attestations are checked further, with the envelope's size as the proof size;
  // other formats pass once their format member matches.
  if (kind->format == kWorkChildFormat) {
    return validWorkChildAttestation(*payload, envelopeBytes.size(), expectedFingerprint);
  }
  return true;
}

}  // namespace vorlune::signer
