#pragma once
// Owner: the worker's runner modes (vorlune-worker-llama). Reader: the result verifier
// (vorlune-ai-ravave-dozized-consumer).
//
// Shapes and value rules of the Ravave Dozized job documents both programs read and write: the
// installed-runner frame's length prefix, the runner resources document, the object descriptor
// and the expected output. Digest text and UUID forms come from common/text.h, hashing from
// common/sha256.h.
//
// Everything here answers with a value or "no" and never throws for bad input: each program
// turns a refusal into its own error (the worker's exception, the verifier's failure kind) and
// applies its own limits on top.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/fields.h"
#include "common/json/json.h"

namespace vorlune::formats::job {

using json::has_exact_keys;
using json::Json;
using json::non_negative_integer;

inline constexpr std::uint32_t kWorkerFrameLimit = 1'048'576;
inline constexpr std::uint64_t kMaxCountedInteger = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::string_view kRunnerResourcesFormat = "vorlune-ravave-dozized-runner-resources";

// ---- value rules

// A JSON integer of either kind whose value lies in 1..max; floating-point numbers never pass.
std::optional<std::uint64_t> counted_integer(const Json& value, std::uint64_t max);
bool is_digest_string(const Json& value);
// 36 characters: '-' at 8, 13, 18 and 23, lower-case hexadecimal elsewhere; no version rule.
bool is_uuid_string(const Json& value);
bool is_text(const Json& value, std::string_view text);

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
std::optional<RunnerResources> decode_runner_resources(const Json& value, ResourcesForm form);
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
std::optional<ObjectDescriptor> decode_object_descriptor(const Json& value);
std::optional<ExpectedOutput> decode_expected_output(const Json& value);
Json to_json(const ExpectedOutput& output);

// The object id the worker derives: the digest of the canonical text of
// {media_type, plaintext_sha256, role}; the byte count does not enter it.
std::string object_id_for(std::string_view media_type, std::string_view plaintext_sha256, std::string_view role);

}  // namespace vorlune::formats::job
