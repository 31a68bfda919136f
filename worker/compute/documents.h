#pragma once
// Shapes and value rules of the Ravave Dozized documents that the worker's runner modes and the
// result verifier both read and write: digest text, the installed-runner frame's length prefix,
// the runner resources document, the object descriptor and the expected output.
//
// Everything here answers with a value or "no" and never throws for bad input: each program
// turns a refusal into its own error (the worker's exception, the verifier's failure kind) and
// applies its own limits on top.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "worker/compute/sha256.h"

namespace vorlune::inference::compute {

using json = nlohmann::json;

inline constexpr std::uint32_t kWorkerFrameLimit = 1'048'576;
inline constexpr std::uint64_t kMaxCountedInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view kRunnerResourcesFormat = "vorlune-ravave-dozized-runner-resources";

// ---- digest text: SHA-256 as 64 lower-case hexadecimal characters

std::string digest(std::string_view bytes);
std::string digest_text(const std::uint8_t raw[32]);
bool is_digest_text(std::string_view text);

// Streams bytes into one digest; objects are fed in pieces and never held whole.
class StreamingDigest {
 public:
  StreamingDigest() { sha256_init(&context_); }
  void update(const void* data, std::size_t length) { sha256_update(&context_, data, length); }
  std::string finish();  // the digest text; the object starts over afterwards

 private:
  sha256_context context_;
};

// ---- value rules

// An object with exactly these member names, none missing, none extra.
bool has_exact_keys(const json& value, std::initializer_list<std::string_view> names);
// A JSON integer of either kind whose value lies in 1..max; floating-point numbers never pass.
std::optional<std::uint64_t> counted_integer(const json& value, std::uint64_t max);
// A JSON integer of either kind that is not negative.
std::optional<std::uint64_t> non_negative_integer(const json& value);
bool is_digest_string(const json& value);
// 36 characters: '-' at 8, 13, 18 and 23, lower-case hexadecimal elsewhere; no version rule.
bool is_uuid_string(const json& value);
bool is_text(const json& value, std::string_view text);

// ---- installed-runner frame: 4-byte big-endian length, canonical document, raw objects

std::array<std::uint8_t, 4> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(const std::uint8_t bytes[4]);

// ---- runner resources document

enum class ResourcesForm {
  by_backend,  // "cuda" selects the six-key GPU form, anything else the five-key CPU form
  cpu_only,    // always the five-key CPU form
};

struct RunnerResources {
  std::string format;
  std::uint64_t version = 0;
  std::string backend;
  std::uint64_t cpu_threads = 0;
  std::uint64_t runner_ram_bytes = 0;
  std::optional<std::uint64_t> runner_vram_bytes;
};

// The key set of the form and the JSON type of every member; values are not judged.
std::optional<RunnerResources> decode_runner_resources(const json& value, ResourcesForm form);
// The worker's value rule: format word, "cpu" with version 1 or "cuda" with version 2,
// 1..4096 threads, byte counts 1..2^53-1.
bool runner_resources_valid(const RunnerResources& resources);

// ---- object descriptor and expected output

struct ObjectDescriptor {
  std::string object_id;
  std::string role;
  std::string media_type;
  std::uint64_t plaintext_bytes = 0;
  std::string plaintext_sha256;
};

struct ExpectedOutput {
  std::string role;
  std::string media_type;
  std::uint64_t plaintext_bytes = 0;
  std::string plaintext_sha256;

  bool operator==(const ExpectedOutput&) const = default;
};

// Exact key set; strings where text is due, a non-negative integer for plaintext_bytes.
std::optional<ObjectDescriptor> decode_object_descriptor(const json& value);
std::optional<ExpectedOutput> decode_expected_output(const json& value);
json to_json(const ExpectedOutput& output);

// The object id the worker derives: the digest of the canonical text of
// {media_type, plaintext_sha256, role}; the byte count does not enter it.
std::string object_id_for(std::string_view media_type, std::string_view plaintext_sha256, std::string_view role);

}  // namespace vorlune::inference::compute
