/*
 * Decodes, checks and builds the job documents that the worker and the verifier share. Each
 * decoder works in two passes: has_exact_keys fixes the key set, then the member helpers check
 * each member's JSON type. Value ranges are left to separate checks such as
 * runner_resources_valid. The frame helpers convert a 32-bit length to and from four big-endian
 * bytes, and object_id_for hashes canonical JSON text.
 */
#include "formats/job/documents.h"

#include <limits>
#include <stdexcept>

#include "common/json/writer.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vorlune::formats::job {

namespace {

// Points into `object`, so the pointer is only good while that document lives. An absent member or
// a non-string member gives null.
const std::string* string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// An absent key and a present value that non_negative_integer refuses both give none.
std::optional<std::uint64_t> integer_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return non_negative_integer(*it);
}

}  // namespace

std::optional<std::uint64_t> counted_integer(const Json& value, std::uint64_t max) {
  const auto number = non_negative_integer(value);
  // Zero is refused even though non_negative_integer accepts it. With max 4096, 4096 passes and
  // 4097 gives none.
  if (!number || *number < 1 || *number > max) return std::nullopt;
  return number;
}

bool is_digest_string(const Json& value) {
  return value.is_string() && is_digest_text(*value.get_ptr<const std::string*>());
}

bool is_uuid_string(const Json& value) {
  return value.is_string() && is_lower_uuid(*value.get_ptr<const std::string*>());
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && *value.get_ptr<const std::string*>() == text;
}

// Most significant byte first, so 1048576 (0x00100000) becomes {0x00, 0x10, 0x00, 0x00}.
std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// The exact inverse of encode_frame_length. Each byte is widened before the shift, so the shift
// stays within 32 bits.
std::uint32_t decode_frame_length(const std::uint8_t bytes[4]) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

std::optional<RunnerResources> decode_runner_resources(const Json& value, ResourcesForm form) {
  if (!value.is_object()) return std::nullopt;
  bool gpu_form = false;
  if (form == ResourcesForm::by_backend) {
    const auto backend = value.find("backend");
    // In the by-backend form, a document without "backend" is refused here, before the key sets
    // are compared.
    if (backend == value.end()) return std::nullopt;
    // Only the string "cuda" selects the GPU form; any other value, including a non-string, falls
    // to the five-key form. In cpu_only, gpu_form stays false, so a document carrying
    // runner_vram_bytes fails the key check.
    gpu_form = is_text(*backend, "cuda");
  }
  const bool keys_match =
      gpu_form ? has_exact_keys(
                     value, {"format", "version", "backend", "cpu_threads", "runner_ram_bytes", "runner_vram_bytes"})
               : has_exact_keys(value, {"format", "version", "backend", "cpu_threads", "runner_ram_bytes"});
  if (!keys_match) return std::nullopt;

  RunnerResources resources;
  const std::string* format = string_member(value, "format");
  const std::string* backend = string_member(value, "backend");
  const auto version = integer_member(value, "version");
  const auto threads = integer_member(value, "cpu_threads");
  const auto ram = integer_member(value, "runner_ram_bytes");
  // A member of the wrong JSON type refuses the whole document, even when the key set matched.
  if (!format || !backend || !version || !threads || !ram) return std::nullopt;
  resources.format = *format;
  resources.backend = *backend;
  resources.version = *version;
  resources.cpu_threads = *threads;
  resources.runner_ram_bytes = *ram;
  if (gpu_form) {
    // Read only for the GPU form, whose key set has already made sure the member is present.
    const auto vram = integer_member(value, "runner_vram_bytes");
    if (!vram) return std::nullopt;
    resources.runner_vram_bytes = *vram;
  }
  return resources;
}

bool runner_resources_valid(const RunnerResources& resources) {
  if (resources.format != kRunnerResourcesFormat) return false;
  const bool gpu = resources.backend == "cuda";
  if (!gpu && resources.backend != "cpu") return false;
  // The backend fixes the version, so "cpu" with 2 and "cuda" with 1 are both refused.
  if (resources.version != (gpu ? 2u : 1u)) return false;
  if (resources.cpu_threads < 1 || resources.cpu_threads > 4096) return false;
  if (resources.runner_ram_bytes < 1 || resources.runner_ram_bytes > kMaxCountedInteger) return false;
  // The VRAM count must be present exactly when the backend is "cuda". A CPU document carrying it,
  // or a GPU document without it, is refused.
  if (gpu != resources.runner_vram_bytes.has_value()) return false;
  if (gpu && (*resources.runner_vram_bytes < 1 || *resources.runner_vram_bytes > kMaxCountedInteger)) return false;
  return true;
}

std::optional<ObjectDescriptor> decode_object_descriptor(const Json& value) {
  // The id and digest members are checked for type only; their text form is left to the caller.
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

std::optional<ExpectedOutput> decode_expected_output(const Json& value) {
  if (!has_exact_keys(value, {"role", "media_type", "plaintext_bytes", "plaintext_sha256"})) return std::nullopt;
  const std::string* role = string_member(value, "role");
  const std::string* media_type = string_member(value, "media_type");
  const std::string* sha = string_member(value, "plaintext_sha256");
  const auto bytes = integer_member(value, "plaintext_bytes");
  if (!role || !media_type || !sha || !bytes) return std::nullopt;
  return ExpectedOutput{*role, *media_type, *bytes, *sha};
}

// Writes the same four keys that decode_expected_output requires, so the result decodes back to an
// equal value.
Json to_json(const ExpectedOutput& output) {
  return Json{{"role", output.role},
              {"media_type", output.media_type},
              {"plaintext_bytes", output.plaintext_bytes},
              {"plaintext_sha256", output.plaintext_sha256}};
}

std::string object_id_for(std::string_view media_type, std::string_view plaintext_sha256, std::string_view role) {
  const Json naming{{"media_type", media_type}, {"plaintext_sha256", plaintext_sha256}, {"role", role}};
  // The canonical text is written with no length limit. The id is the SHA-256 hex of those bytes,
  // so changing any of the three strings changes the id.
  const auto text = json::canonical_line(naming, json::Numbers::finite, std::numeric_limits<std::size_t>::max());
  if (!text) {
    // Only text that is not UTF-8 gets here: let the JSON library raise its own error for it.
    (void)naming.dump(-1, ' ', false, Json::error_handler_t::strict);
    throw std::logic_error("canonical writer refused a document the JSON library accepts");
  }
  return sha256_hex(*text);
}

}  // namespace vorlune::formats::job
