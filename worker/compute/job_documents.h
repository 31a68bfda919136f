#pragma once
// The installed text job's documents: the text profile of the installation, the request with
// its input object, the response with the output text and the generation document, and the
// retained response that consumer mode replays. Every refusal raises ipc::ProtocolError.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"
#include "common/text.h"
#include "formats/job/documents.h"
#include "worker/ipc/json.h"

namespace vorlune::inference::compute {

// The shared job documents are this folder's vocabulary.
using namespace vorlune::formats::job;

inline constexpr std::string_view kInvalidInvocation = "invalid Common AI text invocation";
inline constexpr std::string_view kRejectedInvocation = "installed AI text worker rejected its invocation";

inline constexpr std::size_t kProfileLimit = 131'072;
inline constexpr std::size_t kDocumentLimit = 1'048'576;
inline constexpr std::size_t kGenerationDocumentLimit = 131'072;
inline constexpr std::uint64_t kOutputByteCeiling = 4'194'304;

[[noreturn]] void reject_invocation();    // "invalid Common AI text invocation"
[[noreturn]] void reject_installation();  // "installed AI text worker rejected its invocation"

// ---- value rules, each refusing with "invalid Common AI text invocation"

// A canonical document of 1..limit bytes: strict JSON whose canonical text is exactly `bytes`.
ipc::Json canonical(std::string_view bytes, std::size_t limit);
void keys(const ipc::Json& value, std::initializer_list<std::string_view> names);
std::uint64_t integer(const ipc::Json& value, std::uint64_t max);
std::string hash_field(const ipc::Json& value);
std::string uuid(const ipc::Json& value);
std::string read_exact(std::istream& in, std::size_t n);

// ---- text profile

struct TextProfile {
  std::string profile_digest;
  std::string model_pack_digest;
  std::string output_contract_digest;
  std::string backend;
  std::uint32_t cpu_threads = 0;
  ipc::Json plan;
  ipc::Json sampling;
};

TextProfile parse_profile(std::string_view bytes);

// ---- job documents

struct TextRequest {
  std::string job_id;
  std::string execution_spec_digest;
  std::string input_digest;
  std::uint64_t output_byte_budget = 0;
  std::uint32_t output_token_budget = 0;
  ipc::Json prompt_envelope;
};

struct RetainedTextResult {
  std::string response_document;  // as read, line feed included
  std::string output_text;
  std::string generation_document;
  std::vector<std::int32_t> token_ids;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::string rendered_prompt_digest;
  std::string stop_reason;
};

TextRequest read_request(std::istream& in, const TextProfile& profile, std::string_view certified_identity,
                         bool end_required);
void write_result(std::ostream& out, const TextRequest& request, const std::string& output_text,
                  std::uint64_t prompt_tokens, std::uint64_t output_tokens, const std::string& rendered_prompt_digest,
                  const std::string& stop_reason, const std::vector<std::int32_t>& token_ids);
RetainedTextResult read_retained_result(std::istream& in, const TextProfile& profile, const TextRequest& request);
void write_retained_result(std::ostream& out, const RetainedTextResult& retained);

// One installed-runner frame with two objects.
void write_frame(std::ostream& out, const ipc::Json& document, std::string_view first, std::string_view second);

}  // namespace vorlune::inference::compute
