/*
 * Reads, checks and writes the verifier's JSON documents. parse accepts a request frame only when
 * its nesting is shallow, it reads under strict bounds, and its canonical re-encoding equals the
 * frame byte for byte; field tables then fill Request and its VerificationProfile. validate checks
 * the profile's constants, digests and CPU resources, the object lists' roles, ids and sizes, and
 * that the request's outputs match the expected outputs in order. proof hashes the canonical
 * expected-output inventory. Every document written passes through canonical(), so reading and
 * writing share one form and one set of bounds.
 */
#include "verifier/documents.h"

#include <set>

#include "common/json/fields.h"
#include "common/json/reader.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vorlune::verifier {

namespace {

namespace job = formats::job;
using json::Field;

constexpr std::string_view kRequestFormat = "vorlune-ai-compute-exact-consumer-request";
constexpr std::string_view kProfileFormat = "vorlune-ai-compute-exact-result-profile";
constexpr std::string_view kProofFormat = "vorlune-ai-compute-exact-consumer-proof";
constexpr std::string_view kAlgorithm = "sha256-ordered-object-set-v1";
constexpr std::size_t kMaxNesting = 16;  // the worker's bound: the root sits at depth 0
// The same rules serve reading frames and the bounds check in canonical(), so any document this
// code writes also meets the rules it reads with.
constexpr json::ReadRules kBounds{kMaxNesting, 16384, /*nul_allowed=*/false};

// The frame may nest far deeper than any request; refusing that on the raw bytes keeps every
// later step (parse, walks, writer) on a short stack. Brackets inside strings do not count.
// A container at depth 17 or more already breaks the bound; a scalar at depth 17 is left to the
// bounds walk, which is now shallow.
bool nesting_within_bound(std::string_view bytes) {
  // open counts the containers currently open outside strings.
  std::size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
      // Inside a string a backslash makes the next character literal, so \" does not end the
      // string, while in \\" the quote does end it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The root container makes open 1 at depth 0, so open 17 is depth 16, the last depth
      // allowed; an eighteenth nested bracket fails here.
      if (++open > kMaxNesting + 1) return false;
    } else if ((c == ']' || c == '}') && open > 0) {
      // A stray closer never takes the count below zero; this scan only bounds depth and leaves
      // syntax to the reader.
      --open;
    }
  }
  return true;
}

bool decode_resources(const Json& value, ConsumerResources& out) {
  const auto resources = job::decode_runner_resources(value, job::ResourcesForm::cpu_only);
  // Thread counts above UINT32_MAX are refused, so the narrowing cast below keeps the value.
  if (!resources || resources->cpu_threads > UINT32_MAX) return false;
  out = ConsumerResources{resources->format, resources->version, resources->backend,
                          static_cast<std::uint32_t>(resources->cpu_threads), resources->runner_ram_bytes};
  return true;
}

// An array whose every entry `decode` accepts.
template <typename T, typename Decode>
bool decode_list(const Json& value, std::vector<T>& out, Decode decode) {
  if (!value.is_array()) return false;
  // The first entry the decoder refuses stops the walk and returns false.
  for (const Json& entry : value) {
    auto decoded = decode(entry);
    if (!decoded) return false;
    out.push_back(std::move(*decoded));
  }
  return true;
}

bool decode_descriptor_list(const Json& value, std::vector<ObjectDescriptor>& out) {
  return decode_list(value, out, job::decode_object_descriptor);
}

bool decode_expected_outputs(const Json& value, std::vector<ExpectedOutput>& out) {
  return decode_list(value, out, job::decode_expected_output);
}

using P = VerificationProfile;
// Each entry binds a JSON key to a member and its reader: text, a whole number, or a decoder for a
// nested value.
const std::vector<Field<P>> kProfileFields = {
    json::text("format", &P::format),
    json::whole("version", &P::version),
    json::text("product_namespace", &P::product_namespace),
    json::text("workload_kind", &P::workload_kind),
    json::text("algorithm", &P::algorithm),
    json::text("producer_platform", &P::producer_platform),
    json::text("requester_platform", &P::requester_platform),
    json::text("producer_runner_revision_sha256", &P::producer_runner_revision_sha256),
    json::text("model_profile_sha256", &P::model_profile_sha256),
    json::text("target_pack_manifest_sha256", &P::target_pack_manifest_sha256),
    json::text("consumer_revision_sha256", &P::consumer_revision_sha256),
    json::text("input_root_sha256", &P::input_root_sha256),
    json::member("expected_outputs", &P::expected_outputs, decode_expected_outputs),
    json::member("consumer_resources", &P::consumer_resources, decode_resources),
};

bool decode_profile(const Json& value, VerificationProfile& out) {
  return json::read_fields<P>(value, kProfileFields, out);
}

// The request's keys follow the same scheme; the profile and both object lists use the decoders
// above.
const std::vector<Field<Request>> kRequestFields = {
    json::text("format", &Request::format),
    json::whole("version", &Request::version),
    json::text("job_id", &Request::job_id),
    json::text("execution_spec_sha256", &Request::execution_spec_sha256),
    json::text("output_contract_sha256", &Request::output_contract_sha256),
    json::member("verification_profile", &Request::verification_profile, decode_profile),
    json::member("inputs", &Request::inputs, decode_descriptor_list),
    json::member("outputs", &Request::outputs, decode_descriptor_list),
};

Json descriptor_json(const ObjectDescriptor& d) {
  return Json{{"object_id", d.object_id},
              {"role", d.role},
              {"media_type", d.media_type},
              {"plaintext_bytes", d.plaintext_bytes},
              {"plaintext_sha256", d.plaintext_sha256}};
}

Json descriptor_list_json(const std::vector<ObjectDescriptor>& list) {
  Json array = Json::array();
  for (const auto& d : list) array.push_back(descriptor_json(d));
  return array;
}

Json expected_outputs_json(const std::vector<ExpectedOutput>& list) {
  Json array = Json::array();
  for (const auto& e : list) array.push_back(job::to_json(e));
  return array;
}

// The observed inventory is an array; it comes from a profile that already fit in one frame.
Checked<std::string> canonical_array_text(const Json& array) {
  std::string text;
  // The sink caps the text one byte below kFrameLimit; a longer inventory fails as
  // malformed_request.
  json::StringSink sink(text, kFrameLimit - 1);
  if (!json::write_canonical(array, sink, json::Numbers::counted)) return ConsumeError::malformed_request;
  return text;
}

bool role_allowed(std::string_view role, ListKind kind) {
  // Outputs may only be metadata or inference output; inputs allow four roles, none shared with
  // outputs.
  if (kind == ListKind::outputs) return role == "result.metadata" || role == "inference.output";
  return role == "inference.input" || role == "context.metadata" || role == "source.text.segment" ||
         role == "source.audio.segment";
}

}  // namespace

bool media(std::string_view media_type) {
  // A media type has 1 to 128 characters: ASCII letters, digits, "+", "-", "." and "_", plus
  // exactly one slash with text on both sides.
  if (media_type.empty() || media_type.size() > 128) return false;
  std::size_t slashes = 0;
  for (char c : media_type) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '/') {
      ++slashes;
    } else if (!alnum && c != '+' && c != '-' && c != '.' && c != '_') {
      return false;
    }
  }
  const std::size_t slash = media_type.find('/');
  // slash > 0 rules out a leading slash and slash + 1 < size a trailing one; e.g. text/plain
  // passes, while /plain, text/ and text/a/b fail.
  return slashes == 1 && slash > 0 && slash + 1 < media_type.size();
}

bool platform(std::string_view word) {
  // Only these three exact words are platforms; case and spelling must match.
  return word == "linux-x86_64" || word == "macos-aarch64" || word == "windows-x86_64";
}

bool job_uuid(std::string_view text) { return is_versioned_lower_uuid(text); }

Checked<std::string> canonical(const Json& document) {
  // A document is written only when it is an object within the read bounds and its canonical line
  // fits within kFrameLimit, with numbers in the same counted form used for requests.
  if (!document.is_object() || !json::check_bounds(document, kBounds)) return ConsumeError::malformed_request;
  auto text = json::canonical_line(document, json::Numbers::counted, kFrameLimit);
  if (!text) return ConsumeError::malformed_request;
  return std::move(text).value();
}

Checked<Request> parse(std::string_view frame) {
  // Empty frames and frames over the limit are refused before any parsing.
  if (frame.empty() || frame.size() > kFrameLimit) return ConsumeError::malformed_request;
  if (!nesting_within_bound(frame)) return ConsumeError::malformed_request;
  auto value = json::read_strict(frame, kBounds);
  if (!value) return ConsumeError::malformed_request;
  const auto text = canonical(value.value());
  // The parsed value must re-encode to exactly the frame, so any text that is not already
  // canonical is refused and each accepted request has one byte form.
  if (!text.ok() || text.value() != frame) return ConsumeError::malformed_request;
  Request request;
  // Fields are read only after the form check, so the tables only ever see canonical documents.
  if (!json::read_fields<Request>(value.value(), kRequestFields, request)) return ConsumeError::malformed_request;
  return request;
}

Status descriptors(const std::vector<ObjectDescriptor>& list, ListKind kind) {
  // Each list holds 1 to kMaxListEntries objects.
  if (list.empty() || list.size() > kMaxListEntries) return ConsumeError::invalid_object_list;
  std::set<std::string> seen_ids;
  std::uint64_t total = 0;
  for (const auto& d : list) {
    if (!role_allowed(d.role, kind)) return ConsumeError::invalid_object_list;
    // Object ids must be digest text and unique within their list; each list has its own set, so
    // an id may appear once in inputs and once in outputs.
    if (!is_digest_text(d.object_id) || !seen_ids.insert(d.object_id).second) {
      return ConsumeError::invalid_object_list;
    }
    if (!media(d.media_type) || !is_digest_text(d.plaintext_sha256)) return ConsumeError::invalid_object_list;
    // Each object is 1 to kMaxObjectBytes bytes, and the running total is checked after each entry
    // against kMaxListBytes.
    if (d.plaintext_bytes < 1 || d.plaintext_bytes > kMaxObjectBytes) return ConsumeError::invalid_object_list;
    total += d.plaintext_bytes;
    if (total > kMaxListBytes) return ConsumeError::invalid_object_list;
  }
  return {};
}

Status VerificationProfile::validate() const {
  constexpr auto invalid = ConsumeError::invalid_profile;
  // Constants first: the profile format, version 1, namespace "ai", then one of three workload
  // kinds and the fixed algorithm.
  if (format != kProfileFormat || version != 1 || product_namespace != "ai") return invalid;
  if (workload_kind != "inference.text" && workload_kind != "inference.embedding" &&
      workload_kind != "inference.audio") {
    return invalid;
  }
  if (algorithm != kAlgorithm) return invalid;
  if (!platform(producer_platform) || !platform(requester_platform)) return invalid;
  // Each of the five recorded digests must be digest text.
  for (const std::string* d : {&producer_runner_revision_sha256, &model_profile_sha256, &target_pack_manifest_sha256,
                               &consumer_revision_sha256, &input_root_sha256}) {
    if (!is_digest_text(*d)) return invalid;
  }

  // Only the CPU form with one thread: a replay must not depend on the consumer's machine.
  const job::RunnerResources shared{consumer_resources.format,           consumer_resources.version,
                                    consumer_resources.backend,          consumer_resources.cpu_threads,
                                    consumer_resources.runner_ram_bytes, std::nullopt};
  // The consumer resources are copied into the shared runner-resources form, leaving its last
  // field empty, so the common job check applies on top of the CPU and one-thread rules.
  if (!job::runner_resources_valid(shared) || shared.backend != "cpu" || shared.cpu_threads != 1) return invalid;

  if (expected_outputs.empty() || expected_outputs.size() > kMaxListEntries) return invalid;
  bool has_inference_output = false;
  // At least one expected output must be inference output; metadata alone is refused.
  for (const auto& e : expected_outputs) has_inference_output |= e.role == "inference.output";
  if (!has_inference_output) return invalid;
  std::uint64_t total = 0;
  for (const auto& e : expected_outputs) {
    if (e.role != "result.metadata" && e.role != "inference.output") return invalid;
    if (!media(e.media_type) || !is_digest_text(e.plaintext_sha256)) return invalid;
    if (e.plaintext_bytes < 1 || e.plaintext_bytes > kMaxObjectBytes) return invalid;
    total += e.plaintext_bytes;
    // Sizes and totals follow the same limits as the object lists, so the expected outputs can
    // match real objects.
    if (total > kMaxListBytes) return invalid;
  }

  // Last, the whole profile must encode canonically; a failure here returns malformed_request, not
  // invalid_profile.
  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return {};
}

Checked<std::string> VerificationProfile::sha256() const {
  // The digest is taken only over a valid profile, from the same canonical text that validation
  // just encoded.
  VORLUNE_TRY(validate());
  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return sha256_hex(text.value());
}

Json VerificationProfile::to_json() const {
  return Json{{"format", format},
              {"version", version},
              {"product_namespace", product_namespace},
              {"workload_kind", workload_kind},
              {"algorithm", algorithm},
              {"producer_platform", producer_platform},
              {"requester_platform", requester_platform},
              {"producer_runner_revision_sha256", producer_runner_revision_sha256},
              {"model_profile_sha256", model_profile_sha256},
              {"target_pack_manifest_sha256", target_pack_manifest_sha256},
              {"consumer_revision_sha256", consumer_revision_sha256},
              {"input_root_sha256", input_root_sha256},
              {"expected_outputs", expected_outputs_json(expected_outputs)},
              {"consumer_resources", Json{{"format", consumer_resources.format},
                                          {"version", consumer_resources.version},
                                          {"backend", consumer_resources.backend},
                                          {"cpu_threads", consumer_resources.cpu_threads},
                                          {"runner_ram_bytes", consumer_resources.runner_ram_bytes}}}};
}

Status Request::validate() const {
  // Request constants: the request format, version 1, a versioned lower-case UUID as job id, and
  // digest text for the execution spec.
  if (format != kRequestFormat || version != 1 || !job_uuid(job_id) || !is_digest_text(execution_spec_sha256)) {
    return ConsumeError::malformed_request;
  }
  // The output contract digest must equal the hash of the canonical profile text; a profile that
  // fails keeps its own error rather than malformed_request.
  const auto contract = verification_profile.sha256();
  if (!contract.ok()) return contract.error();
  if (contract.value() != output_contract_sha256) return ConsumeError::malformed_request;

  VORLUNE_TRY(descriptors(inputs, ListKind::inputs));
  VORLUNE_TRY(descriptors(outputs, ListKind::outputs));

  bool has_inference_input = false;
  // The inputs must include at least one inference input.
  for (const auto& d : inputs) has_inference_input |= d.role == "inference.input";
  const auto& expected = verification_profile.expected_outputs;
  // A missing inference input or a different output count is reported as mismatch, not as an
  // invalid list.
  if (!has_inference_input || outputs.size() != expected.size()) return ConsumeError::mismatch;
  // Outputs are compared position by position on role, media type, size and digest; the object id
  // is not compared, and the same objects in another order mismatch.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const ExpectedOutput observed{outputs[i].role, outputs[i].media_type, outputs[i].plaintext_bytes,
                                  outputs[i].plaintext_sha256};
    if (observed != expected[i]) return ConsumeError::mismatch;
  }

  // The request as a whole must also encode canonically within the frame limit.
  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return {};
}

Checked<Proof> Request::proof() const {
  VORLUNE_TRY(validate());
  VORLUNE_TRY(verification_profile.validate());
  // The inventory is the profile's expected outputs, which validate has already shown equal, entry
  // by entry, to the request's outputs.
  const auto inventory = canonical_array_text(expected_outputs_json(verification_profile.expected_outputs));
  if (!inventory.ok()) return inventory.error();
  // One newline is appended to the canonical array text before hashing, so the digest covers that
  // line, newline included.
  return Proof{job_id, execution_spec_sha256, output_contract_sha256, verification_profile.input_root_sha256,
               sha256_hex(inventory.value() + "\n")};
}

Json Request::to_json() const {
  return Json{{"format", format},
              {"version", version},
              {"job_id", job_id},
              {"execution_spec_sha256", execution_spec_sha256},
              {"output_contract_sha256", output_contract_sha256},
              {"verification_profile", verification_profile.to_json()},
              {"inputs", descriptor_list_json(inputs)},
              {"outputs", descriptor_list_json(outputs)}};
}

Json Proof::to_json() const {
  // Every proof carries the fixed proof format and version 1; its other fields are copied from the
  // request.
  return Json{{"format", kProofFormat},
              {"version", 1},
              {"job_id", job_id},
              {"execution_spec_sha256", execution_spec_sha256},
              {"output_contract_sha256", output_contract_sha256},
              {"input_root_sha256", input_root_sha256},
              {"observed_output_inventory_sha256", observed_output_inventory_sha256}};
}

}  // namespace vorlune::verifier
