#include "verifier/documents.h"

#include <set>

#include "worker/ipc/json.h"

namespace vorlune::verifier {

namespace {

namespace compute = inference::compute;

constexpr std::string_view kRequestFormat = "vorlune-ai-compute-exact-consumer-request";
constexpr std::string_view kProfileFormat = "vorlune-ai-compute-exact-result-profile";
constexpr std::string_view kProofFormat = "vorlune-ai-compute-exact-consumer-proof";
constexpr std::string_view kAlgorithm = "sha256-ordered-object-set-v1";
constexpr std::size_t kMaxNesting = 16;  // the worker's bound: the root sits at depth 0

using compute::is_digest_text;

// The frame may nest far deeper than any request; refusing that on the raw bytes keeps every
// later step (parse, walks, writer) on a short stack. Brackets inside strings do not count.
// A container at depth 17 or more already breaks the bound; a scalar at depth 17 is left to the
// bounds walk, which is now shallow.
bool nesting_within_bound(std::string_view bytes) {
  std::size_t open = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : bytes) {
    if (in_string) {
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
      if (++open > kMaxNesting + 1) return false;
    } else if ((c == ']' || c == '}') && open > 0) {
      --open;
    }
  }
  return true;
}

const std::string* string_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

bool unsigned_member(const json& object, const char* key, std::uint64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

bool copy_strings(const json& object, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (const auto& [key, target] : fields) {
    const std::string* text = string_member(object, key);
    if (text == nullptr) return false;
    *target = *text;
  }
  return true;
}

bool decode_resources(const json& value, ConsumerResources& out) {
  const auto resources = compute::decode_runner_resources(value, compute::ResourcesForm::cpu_only);
  if (!resources || resources->cpu_threads > UINT32_MAX) return false;
  out = ConsumerResources{resources->format, resources->version, resources->backend,
                          static_cast<std::uint32_t>(resources->cpu_threads), resources->runner_ram_bytes};
  return true;
}

bool decode_descriptor_list(const json& value, std::vector<ObjectDescriptor>& out) {
  if (!value.is_array()) return false;
  for (const json& entry : value) {
    auto descriptor = compute::decode_object_descriptor(entry);
    if (!descriptor) return false;
    out.push_back(std::move(*descriptor));
  }
  return true;
}

bool decode_profile(const json& value, VerificationProfile& out) {
  if (!compute::has_exact_keys(
          value, {"format", "version", "product_namespace", "workload_kind", "algorithm", "producer_platform",
                  "requester_platform", "producer_runner_revision_sha256", "model_profile_sha256",
                  "target_pack_manifest_sha256", "consumer_revision_sha256", "input_root_sha256",
                  "expected_outputs", "consumer_resources"})) {
    return false;
  }
  if (!copy_strings(value, {{"format", &out.format},
                            {"product_namespace", &out.product_namespace},
                            {"workload_kind", &out.workload_kind},
                            {"algorithm", &out.algorithm},
                            {"producer_platform", &out.producer_platform},
                            {"requester_platform", &out.requester_platform},
                            {"producer_runner_revision_sha256", &out.producer_runner_revision_sha256},
                            {"model_profile_sha256", &out.model_profile_sha256},
                            {"target_pack_manifest_sha256", &out.target_pack_manifest_sha256},
                            {"consumer_revision_sha256", &out.consumer_revision_sha256},
                            {"input_root_sha256", &out.input_root_sha256}})) {
    return false;
  }
  if (!unsigned_member(value, "version", out.version)) return false;
  const json& outputs = value.at("expected_outputs");
  if (!outputs.is_array()) return false;
  for (const json& entry : outputs) {
    auto expected = compute::decode_expected_output(entry);
    if (!expected) return false;
    out.expected_outputs.push_back(std::move(*expected));
  }
  return decode_resources(value.at("consumer_resources"), out.consumer_resources);
}

bool decode_request(const json& value, Request& out) {
  if (!compute::has_exact_keys(value, {"format", "version", "job_id", "execution_spec_sha256",
                                       "output_contract_sha256", "verification_profile", "inputs", "outputs"})) {
    return false;
  }
  return copy_strings(value, {{"format", &out.format},
                              {"job_id", &out.job_id},
                              {"execution_spec_sha256", &out.execution_spec_sha256},
                              {"output_contract_sha256", &out.output_contract_sha256}}) &&
         unsigned_member(value, "version", out.version) &&
         decode_profile(value.at("verification_profile"), out.verification_profile) &&
         decode_descriptor_list(value.at("inputs"), out.inputs) &&
         decode_descriptor_list(value.at("outputs"), out.outputs);
}

json descriptor_json(const ObjectDescriptor& d) {
  return json{{"object_id", d.object_id},
              {"role", d.role},
              {"media_type", d.media_type},
              {"plaintext_bytes", d.plaintext_bytes},
              {"plaintext_sha256", d.plaintext_sha256}};
}

json descriptor_list_json(const std::vector<ObjectDescriptor>& list) {
  json array = json::array();
  for (const auto& d : list) array.push_back(descriptor_json(d));
  return array;
}

json expected_outputs_json(const std::vector<ExpectedOutput>& list) {
  json array = json::array();
  for (const auto& e : list) array.push_back(compute::to_json(e));
  return array;
}

// The shared writer takes objects only; an array's canonical text is the member value of a
// one-member wrapper, which the byte rule writes unchanged between `{"a":` and `}`.
Checked<std::string> canonical_array_text(const json& array) {
  auto wrapped = canonical(json{{"a", array}});
  if (!wrapped.ok()) return wrapped.error();
  const std::string& text = wrapped.value();
  constexpr std::size_t kPrefix = 5;  // {"a":
  constexpr std::size_t kSuffix = 2;  // }\n
  std::string inner = text.substr(kPrefix, text.size() - kPrefix - kSuffix);
  if (inner.size() >= kFrameLimit) return ConsumeError::malformed_request;
  return inner;
}

bool role_allowed(std::string_view role, ListKind kind) {
  if (kind == ListKind::outputs) return role == "result.metadata" || role == "inference.output";
  return role == "inference.input" || role == "context.metadata" || role == "source.text.segment" ||
         role == "source.audio.segment";
}

}  // namespace

bool integers(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() <= compute::kMaxCountedInteger;
    case json::value_t::number_integer:
      return value.get<std::int64_t>() >= 0 &&
             static_cast<std::uint64_t>(value.get<std::int64_t>()) <= compute::kMaxCountedInteger;
    case json::value_t::number_float:
      return false;
    case json::value_t::object:
    case json::value_t::array:
      for (const json& member : value) {
        if (!integers(member)) return false;
      }
      return true;
    default:
      return true;
  }
}

bool media(std::string_view media_type) {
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
  return slashes == 1 && slash > 0 && slash + 1 < media_type.size();
}

bool platform(std::string_view word) {
  return word == "linux-x86_64" || word == "macos-aarch64" || word == "windows-x86_64";
}

bool job_uuid(std::string_view text) {
  if (!compute::is_uuid_string(json(text))) return false;
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '5' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

Checked<std::string> canonical(const json& document) {
  if (!document.is_object() || !integers(document)) return ConsumeError::malformed_request;
  std::string text;
  try {
    text = inference::ipc::canonical_control_json(document);
  } catch (const std::exception&) {  // bounds refused, or text that is not UTF-8
    return ConsumeError::malformed_request;
  }
  if (text.size() > kFrameLimit) return ConsumeError::malformed_request;
  return text;
}

Checked<Request> parse(std::string_view frame) {
  if (frame.empty() || frame.size() > kFrameLimit) return ConsumeError::malformed_request;
  if (!nesting_within_bound(frame)) return ConsumeError::malformed_request;
  json value;
  try {
    value = inference::ipc::parse_strict_json(frame);
  } catch (const std::exception&) {
    return ConsumeError::malformed_request;
  }
  if (!integers(value)) return ConsumeError::malformed_request;
  const auto text = canonical(value);
  if (!text.ok() || text.value() != frame) return ConsumeError::malformed_request;
  Request request;
  if (!decode_request(value, request)) return ConsumeError::malformed_request;
  return request;
}

Status descriptors(const std::vector<ObjectDescriptor>& list, ListKind kind) {
  if (list.empty() || list.size() > kMaxListEntries) return ConsumeError::invalid_object_list;
  std::set<std::string> seen_ids;
  std::uint64_t total = 0;
  for (const auto& d : list) {
    if (!role_allowed(d.role, kind)) return ConsumeError::invalid_object_list;
    if (!is_digest_text(d.object_id) || !seen_ids.insert(d.object_id).second) {
      return ConsumeError::invalid_object_list;
    }
    if (!media(d.media_type) || !is_digest_text(d.plaintext_sha256)) return ConsumeError::invalid_object_list;
    if (d.plaintext_bytes < 1 || d.plaintext_bytes > kMaxObjectBytes) return ConsumeError::invalid_object_list;
    total += d.plaintext_bytes;
    if (total > kMaxListBytes) return ConsumeError::invalid_object_list;
  }
  return kOk;
}

Status VerificationProfile::validate() const {
  constexpr auto invalid = ConsumeError::invalid_profile;
  if (format != kProfileFormat || version != 1 || product_namespace != "ai") return invalid;
  if (workload_kind != "inference.text" && workload_kind != "inference.embedding" &&
      workload_kind != "inference.audio") {
    return invalid;
  }
  if (algorithm != kAlgorithm) return invalid;
  if (!platform(producer_platform) || !platform(requester_platform)) return invalid;
  for (const std::string* d : {&producer_runner_revision_sha256, &model_profile_sha256, &target_pack_manifest_sha256,
                               &consumer_revision_sha256, &input_root_sha256}) {
    if (!is_digest_text(*d)) return invalid;
  }

  // Only the CPU form with one thread: a replay must not depend on the consumer's machine.
  const compute::RunnerResources shared{consumer_resources.format,      consumer_resources.version,
                                        consumer_resources.backend,     consumer_resources.cpu_threads,
                                        consumer_resources.runner_ram_bytes, std::nullopt};
  if (!compute::runner_resources_valid(shared) || shared.backend != "cpu" || shared.cpu_threads != 1) return invalid;

  if (expected_outputs.empty() || expected_outputs.size() > kMaxListEntries) return invalid;
  bool has_inference_output = false;
  for (const auto& e : expected_outputs) has_inference_output |= e.role == "inference.output";
  if (!has_inference_output) return invalid;
  std::uint64_t total = 0;
  for (const auto& e : expected_outputs) {
    if (e.role != "result.metadata" && e.role != "inference.output") return invalid;
    if (!media(e.media_type) || !is_digest_text(e.plaintext_sha256)) return invalid;
    if (e.plaintext_bytes < 1 || e.plaintext_bytes > kMaxObjectBytes) return invalid;
    total += e.plaintext_bytes;
    if (total > kMaxListBytes) return invalid;
  }

  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return kOk;
}

Checked<std::string> VerificationProfile::sha256() const {
  if (const Status failed = validate()) return *failed;
  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return compute::digest(text.value());
}

json VerificationProfile::to_json() const {
  return json{{"format", format},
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
              {"consumer_resources", json{{"format", consumer_resources.format},
                                          {"version", consumer_resources.version},
                                          {"backend", consumer_resources.backend},
                                          {"cpu_threads", consumer_resources.cpu_threads},
                                          {"runner_ram_bytes", consumer_resources.runner_ram_bytes}}}};
}

Status Request::validate() const {
  if (format != kRequestFormat || version != 1 || !job_uuid(job_id) || !is_digest_text(execution_spec_sha256)) {
    return ConsumeError::malformed_request;
  }
  const auto contract = verification_profile.sha256();
  if (!contract.ok()) return contract.error();
  if (contract.value() != output_contract_sha256) return ConsumeError::malformed_request;

  if (const Status failed = descriptors(inputs, ListKind::inputs)) return failed;
  if (const Status failed = descriptors(outputs, ListKind::outputs)) return failed;

  bool has_inference_input = false;
  for (const auto& d : inputs) has_inference_input |= d.role == "inference.input";
  const auto& expected = verification_profile.expected_outputs;
  if (!has_inference_input || outputs.size() != expected.size()) return ConsumeError::mismatch;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const ExpectedOutput observed{outputs[i].role, outputs[i].media_type, outputs[i].plaintext_bytes,
                                  outputs[i].plaintext_sha256};
    if (observed != expected[i]) return ConsumeError::mismatch;
  }

  const auto text = canonical(to_json());
  if (!text.ok()) return text.error();
  return kOk;
}

Checked<Proof> Request::proof() const {
  if (const Status failed = validate()) return *failed;
  if (const Status failed = verification_profile.validate()) return *failed;
  const auto inventory = canonical_array_text(expected_outputs_json(verification_profile.expected_outputs));
  if (!inventory.ok()) return inventory.error();
  return Proof{job_id, execution_spec_sha256, output_contract_sha256, verification_profile.input_root_sha256,
               compute::digest(inventory.value() + "\n")};
}

json Request::to_json() const {
  return json{{"format", format},
              {"version", version},
              {"job_id", job_id},
              {"execution_spec_sha256", execution_spec_sha256},
              {"output_contract_sha256", output_contract_sha256},
              {"verification_profile", verification_profile.to_json()},
              {"inputs", descriptor_list_json(inputs)},
              {"outputs", descriptor_list_json(outputs)}};
}

json Proof::to_json() const {
  return json{{"format", kProofFormat},
              {"version", 1},
              {"job_id", job_id},
              {"execution_spec_sha256", execution_spec_sha256},
              {"output_contract_sha256", output_contract_sha256},
              {"input_root_sha256", input_root_sha256},
              {"observed_output_inventory_sha256", observed_output_inventory_sha256}};
}

}  // namespace vorlune::verifier
