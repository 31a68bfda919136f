/*
 * Parses and checks the installed text job's documents and writes its response frames.
 * parse_profile turns the installation's canonical profile into a TextProfile. read_request reads
 * a length-prefixed canonical request and its single input object, then binds them to that profile
 * and to the certified identity. Runner mode answers through write_result; consumer mode reads a
 * retained response with read_retained_result and sends it back through write_retained_result.
 * Every check here goes through require, so any mismatch throws ipc::ProtocolError with the
 * invalid-invocation message. A frame is a 4-byte length, the canonical document, then the raw
 * objects in descriptor order.
 */
#include "worker/compute/job_documents.h"

#include <array>
#include <utility>

#include "common/text.h"
#include "worker/engine/plan.h"

namespace vorlune::inference::compute {

namespace {

using ipc::Json;

constexpr std::string_view kProfileFormat = "vorlune-ai-ravave-dozized-text-profile";
constexpr std::string_view kRequestFormat = "vorlune-ravave-dozized-installed-runner-request";
constexpr std::string_view kResponseFormat = "vorlune-ravave-dozized-installed-runner-response";
constexpr std::string_view kGenerationFormat = "vorlune-ai-ravave-dozized-generation";
// kMaxOutputTokenBudget caps write_result's token budget and kMaxPromptTokens caps a retained
// prompt count. kMaxTokenId is the largest std::int32_t, so a retained id keeps its value when it
// is cast to std::int32_t.
constexpr std::uint32_t kMaxOutputTokenBudget = 7168;
constexpr std::uint64_t kMaxPromptTokens = 8192;
constexpr std::int64_t kMaxTokenId = 2'147'483'647;

// Refusals in this file carry the invocation message; reject_installation is kept for installation
// faults.
void require(bool condition) {
  if (!condition) reject_invocation();
}

void require_text(const Json& value, std::string_view text) { require(is_text(value, text)); }

// A zero-length frame is refused as well as one over kWorkerFrameLimit.
void check_frame_length(std::uint32_t n) { require(n >= 1 && n <= kWorkerFrameLimit); }

// A stream that ends before four bytes fails inside read_exact, before any decoding.
std::uint32_t read_frame_length(std::istream& in) {
  const std::string prefix = read_exact(in, 4);
  const std::uint32_t n = decode_frame_length(reinterpret_cast<const std::uint8_t*>(prefix.data()));
  check_frame_length(n);
  return n;
}

// Uses peek, so nothing is consumed; callers use it to prove no bytes follow the last object.
bool at_end(std::istream& in) {
  return std::istream::traits_type::eq_int_type(in.peek(), std::istream::traits_type::eof());
}

// One output of a retained response: the descriptor's rules, then its bytes and their digest.
std::string read_output(std::istream& in, const Json& output, std::string_view role, std::string_view media_type,
                        std::uint64_t budget, std::uint64_t& total) {
  // Size, role and media type are checked before any bytes are read. The size is capped by the
  // budget alone, then added to a total shared by both outputs: with a budget of 100, a first
  // output of 60 leaves at most 40 for the second. The bytes read must hash to the declared
  // digest.
  keys(output, {"role", "media_type", "plaintext_bytes", "plaintext_sha256"});
  require_text(output.at("role"), role);
  require_text(output.at("media_type"), media_type);
  const std::uint64_t bytes = integer(output.at("plaintext_bytes"), budget);
  total += bytes;
  require(total <= budget);
  const std::string object = read_exact(in, static_cast<std::size_t>(bytes));
  require(sha256_hex(object) == hash_field(output.at("plaintext_sha256")));
  return object;
}

}  // namespace

// Both throw the same exception type; only the message separates an invocation fault from an
// installation fault.
void reject_invocation() { throw ipc::ProtocolError(std::string(kInvalidInvocation)); }
void reject_installation() { throw ipc::ProtocolError(std::string(kRejectedInvocation)); }

// Empty or oversized input is refused before parsing. The parsed value must be an object whose
// canonical rendering equals the bytes exactly, so whitespace or key-order variants are refused.
Json canonical(std::string_view bytes, std::size_t limit) {
  require(!bytes.empty() && bytes.size() <= limit);
  Json value = ipc::parse_strict_json(bytes);
  require(value.is_object() && ipc::canonical_control_json(value) == bytes);
  return value;
}

void keys(const Json& value, std::initializer_list<std::string_view> names) { require(has_exact_keys(value, names)); }

std::uint64_t integer(const Json& value, std::uint64_t max) {
  const auto number = counted_integer(value, max);
  require(number.has_value());
  return *number;
}

std::string hash_field(const Json& value) {
  require(is_digest_string(value));
  return value.get<std::string>();
}

std::string uuid(const Json& value) {
  require(is_uuid_string(value));
  return value.get<std::string>();
}

// Reads exactly n bytes and refuses a short read at end of stream; n of zero gives an empty
// string.
std::string read_exact(std::istream& in, std::size_t n) {
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  require(static_cast<std::size_t>(in.gcount()) == n);
  return bytes;
}

// The profile must be canonical, with exactly the listed keys and fixed values. Its SHA-256 over
// the exact bytes becomes profile_digest, which read_request compares with the request's
// model_profile_sha256.
TextProfile parse_profile(std::string_view bytes) {
  const Json profile = canonical(bytes, kProfileLimit);
  keys(profile, {"format", "schema_version", "product_namespace", "workload_kind", "model_pack_sha256",
                 "physical_resources", "plan", "sampling", "result_verification"});
  require_text(profile.at("format"), kProfileFormat);
  // The value is discarded; the call only enforces a counted integer no greater than 1.
  integer(profile.at("schema_version"), 1);
  require_text(profile.at("product_namespace"), "ai");
  require_text(profile.at("workload_kind"), "inference.text");

  const auto resources = decode_runner_resources(profile.at("physical_resources"), ResourcesForm::by_backend);
  require(resources.has_value() && runner_resources_valid(*resources));

  const Json& plan = profile.at("plan");
  keys(plan, {"profile", "context_tokens", "output_tokens", "output_reserve_band", "placement_profile"});
  const std::uint64_t context_tokens = integer(plan.at("context_tokens"), 8192);
  const std::uint64_t output_tokens = integer(plan.at("output_tokens"), 8192);
  require_text(plan.at("profile"), "auto-text-v0");
  // The context must be a power of two of at least 512 and larger than the output reservation. The
  // bit test clears the lowest set bit: 1024 & 1023 is 0, but 1536 & 1535 is 1024, so 1536 is
  // refused.
  require(context_tokens >= 512 && (context_tokens & (context_tokens - 1)) == 0 && context_tokens > output_tokens);
  require_text(plan.at("placement_profile"), resources->backend == "cuda" ? "cuda-full-v0" : "cpu-v0");
  // The band must appear in kFixedOutputBands paired with exactly the plan's output_tokens; a
  // known band with another token count still fails.
  bool band_matches = false;
  for (const auto& [band, tokens] : kFixedOutputBands) {
    band_matches = band_matches || (is_text(plan.at("output_reserve_band"), band) && output_tokens == tokens);
  }
  require(band_matches);

  const Json& sampling = profile.at("sampling");
  keys(sampling, {"profile"});
  require(is_text(sampling.at("profile"), "reproducible") || is_text(sampling.at("profile"), "explore"));

  const Json& verification = profile.at("result_verification");
  keys(verification, {"algorithm", "version"});
  require_text(verification.at("algorithm"), "ai-text-token-support-replay-v1");
  integer(verification.at("version"), 1);

  TextProfile parsed;
  parsed.profile_digest = sha256_hex(bytes);
  parsed.model_pack_digest = hash_field(profile.at("model_pack_sha256"));
  // Hashes the canonical text of the verification object; read_request requires the request's
  // output_contract_sha256 to equal this.
  parsed.output_contract_digest = sha256_hex(ipc::canonical_control_json(verification));
  parsed.backend = resources->backend;
  parsed.cpu_threads = static_cast<std::uint32_t>(resources->cpu_threads);
  // Plan and sampling stay as JSON; read_request later reads output_reserve_band, output_tokens
  // and the sampling profile from them.
  parsed.plan = plan;
  parsed.sampling = sampling;
  return parsed;
}

TextRequest read_request(std::istream& in, const TextProfile& profile, std::string_view certified_identity,
                         bool end_required) {
  // The identity's form is checked before the stream is touched, so a bad environment value
  // consumes no input.
  require(is_lower_hex(certified_identity, 64));
  const std::uint32_t n = read_frame_length(in);
  const Json request = canonical(read_exact(in, n), kDocumentLimit);
  keys(request, {"format", "schema_version", "execution_spec", "inputs"});
  require_text(request.at("format"), kRequestFormat);
  integer(request.at("schema_version"), 1);

  const Json& spec = request.at("execution_spec");
  keys(spec, {"artifact_ref_sha256", "execution_spec_id", "execution_spec_sha256", "input_root_sha256", "job_id",
              "limits", "model_profile_sha256", "output_contract_sha256", "pipeline_revision_sha256",
              "product_namespace", "required_output_roles", "runner_id", "runner_revision_sha256", "workload_kind"});
  // These digests are checked for form only; their values are not used further.
  hash_field(spec.at("artifact_ref_sha256"));
  hash_field(spec.at("input_root_sha256"));
  const std::string output_contract = hash_field(spec.at("output_contract_sha256"));
  hash_field(spec.at("pipeline_revision_sha256"));
  uuid(spec.at("execution_spec_id"));
  require_text(spec.at("product_namespace"), "ai");
  require_text(spec.at("workload_kind"), "inference.text");
  require_text(spec.at("runner_id"), "inference.text.v1");
  // The request must name the runner revision that the environment certified and the profile
  // installed here.
  require(hash_field(spec.at("runner_revision_sha256")) == certified_identity);
  require(hash_field(spec.at("model_profile_sha256")) == profile.profile_digest);
  const Json& roles = spec.at("required_output_roles");
  // Exactly these two roles, in either order.
  require(roles.is_array() && roles.size() == 2 &&
          ((is_text(roles[0], "inference.output") && is_text(roles[1], "result.metadata")) ||
           (is_text(roles[1], "inference.output") && is_text(roles[0], "result.metadata"))));

  const Json& limits = spec.at("limits");
  keys(limits, {"maximum_output_bytes", "maximum_runtime_seconds", "maximum_workspace_bytes"});
  // All three limits are range-checked, but only maximum_output_bytes is used, and it is later
  // clamped to kOutputByteCeiling.
  const std::uint64_t maximum_output_bytes = integer(limits.at("maximum_output_bytes"), 134'217'728);
  integer(limits.at("maximum_runtime_seconds"), 86'400);
  integer(limits.at("maximum_workspace_bytes"), kMaxCountedInteger);

  const Json& inputs = request.at("inputs");
  require(inputs.is_array() && inputs.size() == 1);
  const Json& input = inputs[0];
  keys(input, {"object_id", "role", "media_type", "plaintext_bytes", "plaintext_sha256"});
  require_text(input.at("role"), "inference.input");
  require_text(input.at("media_type"), "application/json");
  const std::uint64_t input_bytes = integer(input.at("plaintext_bytes"), kDocumentLimit);
  const std::string input_digest = hash_field(input.at("plaintext_sha256"));
  const std::string object_id = hash_field(input.at("object_id"));
  // The object id must be the one derived from media type, digest and role, which ties the
  // descriptor to its content.
  require(object_id == object_id_for("application/json", input_digest, "inference.input"));

  require(output_contract == profile.output_contract_digest);

  // The input is read only after every descriptor check passes. In runner mode the stream must end
  // here; consumer mode leaves the retained response to follow.
  const std::string input_object = read_exact(in, static_cast<std::size_t>(input_bytes));
  require(sha256_hex(input_object) == input_digest);
  if (end_required) require(at_end(in));

  // The input object must itself be canonical. Its output_reserve must equal an object holding
  // only the profile's band, and its sampling must equal an object holding only the matching
  // policy id; an extra key breaks the equality.
  Json envelope = canonical(input_object, kDocumentLimit);
  const auto reserve = envelope.find("output_reserve");
  require(reserve != envelope.end() && *reserve == Json{{"band", profile.plan.at("output_reserve_band")}});
  const bool reproducible = is_text(profile.sampling.at("profile"), "reproducible");
  const auto sampling = envelope.find("sampling");
  require(sampling != envelope.end() &&
          *sampling == Json{{"policy_id", reproducible ? "stock-reproducible-v0" : "stock-explore-v0"}});

  TextRequest parsed;
  parsed.job_id = uuid(spec.at("job_id"));
  parsed.execution_spec_digest = hash_field(spec.at("execution_spec_sha256"));
  parsed.input_digest = input_digest;
  // A limit of 134,217,728 gives a budget of 4,194,304, while a limit of 1,000 stays 1,000.
  parsed.output_byte_budget = std::min(maximum_output_bytes, kOutputByteCeiling);
  // The token budget comes from the profile plan, not the request. parse_profile capped the value
  // at 8192, so it fits 32 bits.
  parsed.output_token_budget = static_cast<std::uint32_t>(profile.plan.at("output_tokens").get<std::uint64_t>());
  parsed.prompt_envelope = std::move(envelope);
  return parsed;
}

void write_result(std::ostream& out, const TextRequest& request, const std::string& output_text,
                  std::uint64_t prompt_tokens, std::uint64_t output_tokens, const std::string& rendered_prompt_digest,
                  const std::string& stop_reason, const std::vector<std::int32_t>& token_ids) {
  require(!output_text.empty() && !contains_nul(output_text));
  require(output_tokens != 0 && prompt_tokens != 0);
  require(output_text.size() <= request.output_byte_budget);
  require(is_lower_hex(rendered_prompt_digest, 64));
  // output_limit means the budget was used up, so output_tokens must equal it.
  const bool end_of_generation = stop_reason == "end_of_generation";
  require(end_of_generation || stop_reason == "output_limit");
  const std::uint32_t budget = request.output_token_budget;
  require(budget >= 1 && budget <= kMaxOutputTokenBudget && output_tokens <= budget);
  if (!end_of_generation) require(output_tokens == budget);
  // With end_of_generation there is one more id than counted tokens: 5 output tokens need 6 ids.
  // With output_limit they need exactly 5, which must equal the budget.
  require(token_ids.size() == output_tokens + (end_of_generation ? 1 : 0));
  require(token_ids.size() <= std::uint64_t{budget} + 1);
  Json ids = Json::array();
  for (std::int32_t id : token_ids) {
    require(id >= 0);
    ids.push_back(id);
  }

  const Json generation{{"format", kGenerationFormat},
                        {"version", 2},
                        {"execution_spec_sha256", request.execution_spec_digest},
                        {"input_plaintext_sha256", request.input_digest},
                        {"prompt_tokens", prompt_tokens},
                        {"output_tokens", output_tokens},
                        {"rendered_prompt_sha256", rendered_prompt_digest},
                        {"stop_reason", stop_reason},
                        {"token_ids", std::move(ids)}};
  const std::string generation_text = ipc::canonical_control_json(generation);
  // Both objects share the byte budget, and the generation document must fit in what the text
  // leaves. The subtraction cannot wrap, because the text was already checked against the budget.
  require(generation_text.size() <= request.output_byte_budget - output_text.size());

  const ExpectedOutput text_output{"inference.output", "text/plain", output_text.size(), sha256_hex(output_text)};
  const ExpectedOutput generation_output{"result.metadata", "application/json", generation_text.size(),
                                         sha256_hex(generation_text)};
  // Lists the text first and the generation document second, the same order that write_frame
  // writes and read_retained_result reads.
  const Json response{{"format", kResponseFormat},
                      {"schema_version", 1},
                      {"job_id", request.job_id},
                      {"execution_spec_sha256", request.execution_spec_digest},
                      {"outputs", Json::array({to_json(text_output), to_json(generation_output)})}};
  write_frame(out, response, output_text, generation_text);
}

RetainedTextResult read_retained_result(std::istream& in, const TextProfile& profile, const TextRequest& request) {
  RetainedTextResult retained;
  const std::uint32_t n = read_frame_length(in);
  // Keeps the exact bytes so that consumer mode can send the response back unchanged.
  retained.response_document = read_exact(in, n);
  const Json response = canonical(retained.response_document, kDocumentLimit);
  keys(response, {"format", "schema_version", "job_id", "execution_spec_sha256", "outputs"});
  require_text(response.at("format"), kResponseFormat);
  integer(response.at("schema_version"), 1);
  require_text(response.at("job_id"), request.job_id);
  require_text(response.at("execution_spec_sha256"), request.execution_spec_digest);
  const Json& outputs = response.at("outputs");
  require(outputs.is_array() && outputs.size() == 2);
  std::uint64_t total = 0;
  retained.output_text =
      read_output(in, outputs[0], "inference.output", "text/plain", request.output_byte_budget, total);
  retained.generation_document =
      read_output(in, outputs[1], "result.metadata", "application/json", request.output_byte_budget, total);
  // Nothing may follow the two objects.
  require(at_end(in));

  const Json generation = canonical(retained.generation_document, kGenerationDocumentLimit);
  keys(generation, {"format", "version", "execution_spec_sha256", "input_plaintext_sha256", "prompt_tokens",
                    "output_tokens", "rendered_prompt_sha256", "stop_reason", "token_ids"});
  require_text(generation.at("format"), kGenerationFormat);
  // integer only caps the value, so the equality pins the version to exactly 2.
  require(integer(generation.at("version"), 2) == 2);
  require_text(generation.at("execution_spec_sha256"), request.execution_spec_digest);
  require_text(generation.at("input_plaintext_sha256"), request.input_digest);
  retained.prompt_tokens = static_cast<std::uint32_t>(integer(generation.at("prompt_tokens"), kMaxPromptTokens));
  const std::uint64_t plan_output_tokens = profile.plan.at("output_tokens").get<std::uint64_t>();
  // A retained count above the plan's output reservation is refused.
  retained.output_tokens = static_cast<std::uint32_t>(integer(generation.at("output_tokens"), plan_output_tokens));
  retained.rendered_prompt_digest = hash_field(generation.at("rendered_prompt_sha256"));
  const Json& stop = generation.at("stop_reason");
  require(is_text(stop, "end_of_generation") || is_text(stop, "output_limit"));
  retained.stop_reason = stop.get<std::string>();
  const bool end_of_generation = retained.stop_reason == "end_of_generation";
  // An output_limit stop must have filled the plan's whole reservation.
  if (!end_of_generation) require(retained.output_tokens == plan_output_tokens);
  const Json& ids = generation.at("token_ids");
  require(ids.is_array() && ids.size() == retained.output_tokens + (end_of_generation ? 1u : 0u));
  for (const Json& id : ids) {
    require(id.is_number_integer());  // unsigned counts as integer too; floating point does not
    const auto value = non_negative_integer(id);
    // Ids above the int32 range are refused so that the cast keeps them unchanged.
    require(value.has_value() && *value <= static_cast<std::uint64_t>(kMaxTokenId));
    retained.token_ids.push_back(static_cast<std::int32_t>(*value));
  }

  require(!retained.output_text.empty() && !contains_nul(retained.output_text));
  return retained;
}

void write_retained_result(std::ostream& out, const RetainedTextResult& retained) {
  // canonical already proved these bytes equal their canonical text, so the frame written repeats
  // the document that was read.
  const Json response = canonical(retained.response_document, kDocumentLimit);
  write_frame(out, response, retained.output_text, retained.generation_document);
}

// Only the document is length-prefixed; the objects follow raw, and a reader learns their sizes
// from the document's descriptors. Stream failure is checked once, after the flush.
void write_frame(std::ostream& out, const Json& document, std::string_view first, std::string_view second) {
  const std::string text = ipc::canonical_control_json(document);
  const auto length = encode_frame_length(static_cast<std::uint32_t>(text.size()));
  out.write(reinterpret_cast<const char*>(length.data()), static_cast<std::streamsize>(length.size()));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.write(first.data(), static_cast<std::streamsize>(first.size()));
  out.write(second.data(), static_cast<std::streamsize>(second.size()));
  out.flush();
  require(static_cast<bool>(out));
}

}  // namespace vorlune::inference::compute
