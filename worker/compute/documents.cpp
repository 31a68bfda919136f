/*
 * Implements the shared document rules over nlohmann::json values: SHA-256 as digest text,
 * exact-key and integer checks, the UUID shape, the big-endian frame length and the decoders. Each
 * decoder first demands the exact key set, then fetches members through string_member or
 * integer_member, so a wrong JSON type gives no value. Decoding judges shape only;
 * runner_resources_valid is a separate call made afterwards.
 */
#include "worker/compute/documents.h"

#include <span>

#include "common/text.h"
#include "worker/ipc/json.h"

namespace vorlune::inference::compute {

namespace {

bool is_lower_hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Points into the object itself, valid while it lives; null when the key is missing or the member
// is not a string.
const std::string* string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Missing keys, negative integers and floating-point numbers all give no value; the range is left
// to the caller.
std::optional<std::uint64_t> integer_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return non_negative_integer(*it);
}

}  // namespace

std::string digest_text(const std::uint8_t raw[32]) { return vorlune::to_hex(std::span(raw, 32)); }

std::string digest(std::string_view bytes) {
  std::uint8_t raw[32];
  sha256_hash(raw, bytes.data(), bytes.size());
  return digest_text(raw);
}

std::string StreamingDigest::finish() {
  std::uint8_t raw[32];
  sha256_final(&context_, raw);
  return digest_text(raw);
}

bool is_digest_text(std::string_view text) { return vorlune::is_lower_hex(text, 64); }

// Equal member counts plus every listed name being present rule out extra members, provided the
// listed names differ from one another.
bool has_exact_keys(const json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (value.find(std::string(name)) == value.end()) return false;
  }
  return true;
}

// nlohmann parses non-negative integers as unsigned, so the second branch serves signed values
// built in code; -1 and 1.5 give no value.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Zero is refused with anything above max: with max 4096, 0 and 4097 fail and 4096 passes.
std::optional<std::uint64_t> counted_integer(const json& value, std::uint64_t max) {
  const auto number = non_negative_integer(value);
  if (!number || *number < 1 || *number > max) return std::nullopt;
  return number;
}

bool is_digest_string(const json& value) {
  return value.is_string() && is_digest_text(*value.get_ptr<const std::string*>());
}

// Upper-case hex or a hyphen shifted by one place fails; version and variant digits are not looked
// at.
bool is_uuid_string(const json& value) {
  if (!value.is_string()) return false;
  const std::string& text = *value.get_ptr<const std::string*>();
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? text[i] != '-' : !is_lower_hex_char(text[i])) return false;
  }
  return true;
}

bool is_text(const json& value, std::string_view text) {
  return value.is_string() && *value.get_ptr<const std::string*>() == text;
}

// Most significant byte first: 300 becomes 00 00 01 2C, and decode_frame_length turns that back
// into 300.
std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

std::uint32_t decode_frame_length(const std::uint8_t bytes[4]) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// With by_backend the form is chosen before any key check, so a document without backend is
// refused; a non-string backend picks the CPU form and then fails the string fetch. With cpu_only
// a six-key document never matches.
std::optional<RunnerResources> decode_runner_resources(const json& value, ResourcesForm form) {
  if (!value.is_object()) return std::nullopt;
  bool gpu_form = false;
  if (form == ResourcesForm::by_backend) {
    const auto backend = value.find("backend");
    if (backend == value.end()) return std::nullopt;
    gpu_form = is_text(*backend, "cuda");
  }
  const bool keys_match =
      gpu_form ? has_exact_keys(value, {"format", "version", "backend", "cpu_threads", "runner_ram_bytes",
                                        "runner_vram_bytes"})
               : has_exact_keys(value, {"format", "version", "backend", "cpu_threads", "runner_ram_bytes"});
  if (!keys_match) return std::nullopt;

  RunnerResources resources;
  const std::string* format = string_member(value, "format");
  const std::string* backend = string_member(value, "backend");
  const auto version = integer_member(value, "version");
  const auto threads = integer_member(value, "cpu_threads");
  const auto ram = integer_member(value, "runner_ram_bytes");
  // Thread and byte counts are stored unbounded here and judged only by runner_resources_valid.
  if (!format || !backend || !version || !threads || !ram) return std::nullopt;
  resources.format = *format;
  resources.backend = *backend;
  resources.version = *version;
  resources.cpu_threads = *threads;
  resources.runner_ram_bytes = *ram;
  if (gpu_form) {
    const auto vram = integer_member(value, "runner_vram_bytes");
    if (!vram) return std::nullopt;
    resources.runner_vram_bytes = *vram;
  }
  return resources;
}

// Backend and version go together, so cpu with 2 or cuda with 1 fails; VRAM must be present
// exactly when the backend is cuda.
bool runner_resources_valid(const RunnerResources& resources) {
  if (resources.format != kRunnerResourcesFormat) return false;
  const bool gpu = resources.backend == "cuda";
  if (!gpu && resources.backend != "cpu") return false;
  if (resources.version != (gpu ? 2u : 1u)) return false;
  if (resources.cpu_threads < 1 || resources.cpu_threads > 4096) return false;
  if (resources.runner_ram_bytes < 1 || resources.runner_ram_bytes > kMaxCountedInteger) return false;
  if (gpu != resources.runner_vram_bytes.has_value()) return false;
  if (gpu && (*resources.runner_vram_bytes < 1 || *resources.runner_vram_bytes > kMaxCountedInteger)) return false;
  return true;
}

// Only types are checked: digest text, media type and byte limits are left to each caller.
std::optional<ObjectDescriptor> decode_object_descriptor(const json& value) {
  if (!has_exact_keys(value, {"object_id", "role", "media_type", "plaintext_bytes", "plaintext_sha256"})) {
    return std::nullopt;
  }
  const std::string* object_id = string_member(value, "object_id");
  const std::string* role = string_member(value, "role");
  const std::string* media_type = string_member(value, "media_type");
  const std::string* sha = string_member(value, "plaintext_sha256");
  const auto bytes = integer_member(value, "plaintext_bytes");
  if (!object_id || !role || !media_type || !sha || !bytes) return std::nullopt;
  return ObjectDescriptor{*object_id, *role, *media_type, *bytes, *sha};
}

std::optional<ExpectedOutput> decode_expected_output(const json& value) {
  if (!has_exact_keys(value, {"role", "media_type", "plaintext_bytes", "plaintext_sha256"})) return std::nullopt;
  const std::string* role = string_member(value, "role");
  const std::string* media_type = string_member(value, "media_type");
  const std::string* sha = string_member(value, "plaintext_sha256");
  const auto bytes = integer_member(value, "plaintext_bytes");
  if (!role || !media_type || !sha || !bytes) return std::nullopt;
  return ExpectedOutput{*role, *media_type, *bytes, *sha};
}

// Writes exactly the four members decode_expected_output demands, so the result decodes back to an
// equal ExpectedOutput.
json to_json(const ExpectedOutput& output) {
  return json{{"role", output.role},
              {"media_type", output.media_type},
              {"plaintext_bytes", output.plaintext_bytes},
              {"plaintext_sha256", output.plaintext_sha256}};
}

// Only media type, digest and role are hashed, so two outputs that agree on those get equal ids.
std::string object_id_for(std::string_view media_type, std::string_view plaintext_sha256, std::string_view role) {
  const json naming{{"media_type", media_type}, {"plaintext_sha256", plaintext_sha256}, {"role", role}};
  return digest(ipc::canonical_control_json(naming));
}

}  // namespace vorlune::inference::compute
