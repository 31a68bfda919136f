/*
 * Builds an installation on disk for worker job tests and produces the byte streams a runner and a
 * verifier read. The constructor copies the model files into models/objects and fills in four JSON
 * members: the model pack, the profile, the prompt envelope and the runner request. write() saves
 * them and chains their hashes: pack bytes go into the profile, and profile bytes go into the
 * request. After a test edits those members or their *_text overrides, write() must run again for
 * the files and hashes to agree. split_response and reseal_response take a runner response frame
 * apart and rebuild it, and verifier_stream turns a response into the consumer's request stream.
 */
#include "installation_fixture.h"

#include <fstream>
#include <stdexcept>

#include "common/sha256.h"

namespace vorlune::testing {

namespace fs = std::filesystem;

// Lowercase hex SHA-256 of the exact bytes given, as returned by vorlune::sha256_hex.
std::string sha256_text(const std::string& bytes) { return vorlune::sha256_hex(bytes); }

// nlohmann's compact dump with a newline appended; objects keep their keys sorted, so equal JSON
// values always give equal bytes and equal hashes.
std::string canonical_of(const json& value) { return value.dump() + "\n"; }

// Prefixes a 4-byte big-endian length, so a 300-byte document starts 00 00 01 2C; split_response
// and verifier_stream read it back the same way.
std::string frame_bytes(const std::string& document) {
  const auto n = static_cast<std::uint32_t>(document.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  return frame + document;
}

namespace {

// Any old file is removed first, so the write creates a new file instead of writing into the old
// one in place; a failed stream throws.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  fs::remove(path);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Reads the whole file as binary and throws when it cannot be opened.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The id is the hash of the canonical {media_type, plaintext_sha256, role} object, so equal
// triples always give equal ids; write() uses it for the input, verifier_stream for each output.
std::string object_id(const std::string& media_type, const std::string& sha, const std::string& role) {
  return sha256_text(canonical_of(json{{"media_type", media_type}, {"plaintext_sha256", sha}, {"role", role}}));
}

}  // namespace

// worker_identity is a fixed hash that is reused as the request's runner revision, the
// VORLUNE_WORKER_SHA256 variable and both revisions in the verification profile.
Installation::Installation(fs::path root, InstallationSpec spec) : root_(std::move(root)), spec_(std::move(spec)) {
  fs::create_directories(bin());
  fs::create_directories(root_ / "models/objects");
  worker_identity = sha256_text("vorlune-worker-llama test build");

  json files = json::array();
  // Each source is copied to its numbered object file, and the pack lists it by path, size and
  // hash in source order.
  for (std::size_t i = 0; i < spec_.model_sources.size(); ++i) {
    const std::string bytes = read_file(spec_.model_sources[i]);
    write_file(object_path(i), bytes);
    files.push_back({{"path", "models/objects/" + object_path(i).filename().string()},
                     {"bytes", bytes.size()},
                     {"sha256", sha256_text(bytes)}});
  }
  model_pack = {{"format", "vorlune-ai-inference-model-pack"}, {"schema_version", 1}, {"files", files}};

  // Only the cuda backend gets resource version 2 with a VRAM figure; every other backend gets
  // version 1.
  json resources{{"format", "vorlune-ravave-dozized-runner-resources"},
                 {"version", spec_.backend == "cuda" ? 2 : 1},
                 {"backend", spec_.backend},
                 {"cpu_threads", spec_.cpu_threads},
                 {"runner_ram_bytes", 8589934592ULL}};
  if (spec_.backend == "cuda") resources["runner_vram_bytes"] = 8589934592ULL;
  // model_pack_sha256 here, and both hashes left blank in the request below, are set by write()
  // once the exact bytes they cover exist.
  profile = {{"format", "vorlune-ai-ravave-dozized-text-profile"},
             {"schema_version", 1},
             {"product_namespace", "ai"},
             {"workload_kind", "inference.text"},
             {"model_pack_sha256", ""},
             {"physical_resources", resources},
             {"plan",
              {{"profile", "auto-text-v0"},
               {"context_tokens", spec_.context_tokens},
               {"output_tokens", spec_.output_tokens},
               {"output_reserve_band", spec_.band},
               {"placement_profile", spec_.backend == "cuda" ? "cuda-full-v0" : "cpu-v0"}}},
             {"sampling", {{"profile", spec_.sampling_profile}}},
             {"result_verification", {{"algorithm", "ai-text-token-support-replay-v1"}, {"version", 1}}}};

  // Any sampling profile other than "reproducible" selects the explore policy id.
  envelope = {
      {"format", "vorlune-prompt-envelope"},
      {"version", 0},
      {"profile", "stock-gguf-v0"},
      {"add_generation_prompt", true},
      {"response_parser", "plain-text-v0"},
      {"template",
       {{"source", "gguf-embedded"}, {"text", spec_.chat_template}, {"sha256", sha256_text(spec_.chat_template)}}},
      {"messages", json::array({{{"role", "user"}, {"content", spec_.content}}})},
      {"output_reserve", {{"band", spec_.band}}},
      {"sampling",
       {{"policy_id", spec_.sampling_profile == "reproducible" ? "stock-reproducible-v0" : "stock-explore-v0"}}},
      {"stop", {{"policy_id", "model-eog-v0"}}}};

  // inputs holds a single empty object that write() replaces with the input descriptor.
  request = {{"format", "vorlune-ravave-dozized-installed-runner-request"},
             {"schema_version", 1},
             {"execution_spec",
              {{"artifact_ref_sha256", sha256_text("artifact")},
               {"execution_spec_id", "a1b2c3d4-e5f6-4789-8abc-def012345678"},
               {"execution_spec_sha256", sha256_text("execution spec")},
               {"input_root_sha256", sha256_text("input root")},
               {"job_id", spec_.job_id},
               {"limits",
                {{"maximum_output_bytes", spec_.maximum_output_bytes},
                 {"maximum_runtime_seconds", 600},
                 {"maximum_workspace_bytes", 1073741824}}},
               {"model_profile_sha256", ""},
               {"output_contract_sha256", ""},
               {"pipeline_revision_sha256", sha256_text("pipeline")},
               {"product_namespace", "ai"},
               {"required_output_roles", json::array({"inference.output", "result.metadata"})},
               {"runner_id", "inference.text.v1"},
               {"runner_revision_sha256", worker_identity},
               {"workload_kind", "inference.text"}}},
             {"inputs", json::array({json::object()})}};
  // Runs last, because every hash it computes needs the fully built members.
  write();
}

// Pads the index to two digits: 3 gives model-03.gguf and 12 gives model-12.gguf.
fs::path Installation::object_path(std::size_t i) const {
  return root_ / "models/objects" / ("model-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".gguf");
}

// When a test sets a *_text override, those exact bytes win over the canonical JSON, so it can
// ship bytes that disagree with the member.
std::string Installation::pack_bytes() const { return pack_text.value_or(canonical_of(model_pack)); }
std::string Installation::profile_bytes() const { return profile_text.value_or(canonical_of(profile)); }
std::string Installation::input_object() const { return envelope_text.value_or(canonical_of(envelope)); }

// The order matters: the pack hash must be in the profile before the profile bytes are hashed into
// the request. A profile override is left untouched.
void Installation::write() {
  const std::string pack = pack_bytes();
  write_file(pack_path(), pack);
  if (!profile_text) profile["model_pack_sha256"] = sha256_text(pack);
  const std::string profile_file = profile_bytes();
  write_file(profile_path(), profile_file);

  auto& spec = request["execution_spec"];
  spec["model_profile_sha256"] = sha256_text(profile_file);
  // The output contract hash covers only the canonical result_verification object; without it the
  // blank value stays.
  if (profile.contains("result_verification")) {
    spec["output_contract_sha256"] = sha256_text(canonical_of(profile["result_verification"]));
  }
  const std::string input = input_object();
  const std::string input_sha = sha256_text(input);
  // The input descriptor describes input_object(), the same bytes that request_stream() appends
  // after the framed request.
  request["inputs"][0] = {{"object_id", object_id("application/json", input_sha, "inference.input")},
                          {"role", "inference.input"},
                          {"media_type", "application/json"},
                          {"plaintext_bytes", input.size()},
                          {"plaintext_sha256", input_sha}};
}

// The request document is framed, but the input object follows raw, with its length known only
// from the descriptor.
std::string Installation::request_stream() const {
  return frame_bytes(request_text.value_or(canonical_of(request))) + input_object();
}

// The GPU variable is added only when an id is given.
std::vector<std::string> Installation::environment(const std::optional<std::string>& gpu_id) const {
  std::vector<std::string> env{"VORLUNE_WORKER_SHA256=" + worker_identity};
  if (gpu_id) env.push_back("VORLUNE_PHYSICAL_GPU_ID=" + *gpu_id);
  return env;
}

// Returns nullopt on a short header, a truncated document, JSON that is not an object with exactly
// two outputs, or a total size mismatch. For example, with n=100, text 5 and generation 7, the
// frame must be 116 bytes: text is bytes 104 to 108, and generation is the rest.
std::optional<ResponseParts> split_response(const std::string& frame) {
  if (frame.size() < 4) return std::nullopt;
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(frame[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(frame[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(frame[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(frame[3])};
  if (frame.size() < 4 + std::size_t{n}) return std::nullopt;
  ResponseParts parts;
  parts.document = frame.substr(4, n);
  const json doc = json::parse(parts.document, nullptr, false);
  if (!doc.is_object() || !doc.contains("outputs") || doc["outputs"].size() != 2) return std::nullopt;
  const std::size_t text_bytes = doc["outputs"][0]["plaintext_bytes"].get<std::size_t>();
  const std::size_t generation_bytes = doc["outputs"][1]["plaintext_bytes"].get<std::size_t>();
  if (frame.size() != 4 + n + text_bytes + generation_bytes) return std::nullopt;
  parts.output_text = frame.substr(4 + n, text_bytes);
  parts.generation = frame.substr(4 + n + text_bytes);
  return parts;
}

// Recomputes both outputs' sizes and hashes from the parts, so edited text or generation still
// yields a self-consistent frame; the parse here throws on invalid JSON.
std::string reseal_response(const ResponseParts& parts) {
  json doc = json::parse(parts.document);
  doc["outputs"][0]["plaintext_bytes"] = parts.output_text.size();
  doc["outputs"][0]["plaintext_sha256"] = sha256_text(parts.output_text);
  doc["outputs"][1]["plaintext_bytes"] = parts.generation.size();
  doc["outputs"][1]["plaintext_sha256"] = sha256_text(parts.generation);
  return frame_bytes(canonical_of(doc)) + parts.output_text + parts.generation;
}

// Uses the installation's current bytes, so any overrides flow into the verifier's hashes.
std::string verifier_stream(const Installation& installation, const std::string& response_frame) {
  return verifier_stream(installation.profile_bytes(), installation.pack_bytes(), installation.worker_identity,
                         installation.request_stream(), response_frame);
}

// Throws unless the response splits cleanly and the request stream holds a whole framed document;
// the input object is everything after that document.
std::string verifier_stream(const std::string& profile_bytes, const std::string& pack_bytes,
                            const std::string& worker_identity, const std::string& request_stream,
                            const std::string& response_frame) {
  const auto parts = split_response(response_frame);
  if (!parts || request_stream.size() < 4) throw std::runtime_error("not a runner response frame");
  const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(request_stream[0])} << 24) |
                          (std::uint32_t{static_cast<unsigned char>(request_stream[1])} << 16) |
                          (std::uint32_t{static_cast<unsigned char>(request_stream[2])} << 8) |
                          std::uint32_t{static_cast<unsigned char>(request_stream[3])};
  if (request_stream.size() < 4 + std::size_t{n}) throw std::runtime_error("not a runner request stream");
  const json runner_request = json::parse(request_stream.substr(4, n));
  const std::string input_object = request_stream.substr(4 + n);
  const json response = json::parse(parts->document);
  const json& spec = runner_request.at("execution_spec");

  json outputs = json::array();
  // Each output the response declares is given the object id derived from its media type, hash and
  // role.
  for (const json& expected : response.at("outputs")) {
    json d = expected;
    d["object_id"] = object_id(expected.at("media_type"), expected.at("plaintext_sha256"), expected.at("role"));
    outputs.push_back(d);
  }
  // Binds the exact profile and pack bytes by hash and names worker_identity as both producer and
  // consumer, with the consumer fixed to one CPU thread.
  const json verification_profile{{"format", "vorlune-ai-compute-exact-result-profile"},
                                  {"version", 1},
                                  {"product_namespace", "ai"},
                                  {"workload_kind", "inference.text"},
                                  {"algorithm", "sha256-ordered-object-set-v1"},
                                  {"producer_platform", "linux-x86_64"},
                                  {"requester_platform", "linux-x86_64"},
                                  {"producer_runner_revision_sha256", worker_identity},
                                  {"model_profile_sha256", sha256_text(profile_bytes)},
                                  {"target_pack_manifest_sha256", sha256_text(pack_bytes)},
                                  {"consumer_revision_sha256", worker_identity},
                                  {"input_root_sha256", spec.at("input_root_sha256")},
                                  {"expected_outputs", response.at("outputs")},
                                  {"consumer_resources",
                                   {{"format", "vorlune-ravave-dozized-runner-resources"},
                                    {"version", 1},
                                    {"backend", "cpu"},
                                    {"cpu_threads", 1},
                                    {"runner_ram_bytes", 8589934592ULL}}}};
  // The output contract hash is the hash of the canonical verification profile embedded in this
  // same request.
  const json request{{"format", "vorlune-ai-compute-exact-consumer-request"},
                     {"version", 1},
                     {"job_id", spec.at("job_id")},
                     {"execution_spec_sha256", spec.at("execution_spec_sha256")},
                     {"output_contract_sha256", sha256_text(canonical_of(verification_profile))},
                     {"verification_profile", verification_profile},
                     {"inputs", runner_request.at("inputs")},
                     {"outputs", outputs}};
  // Framed consumer request, then raw input object, output text and generation, in that order.
  return frame_bytes(canonical_of(request)) + input_object + parts->output_text + parts->generation;
}

}  // namespace vorlune::testing
