// One Ravave Dozized text job as an installed runner: every input is checked before the
// inference library is touched; the model is given back before the single response frame is
// written. Any failure, whatever its kind, ends in one fixed line and exit status 2.
#include "worker/compute/installed_text_worker.h"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "llama.h"
#include "worker/compute/installed_files.h"
#include "worker/compute/job_documents.h"
#include "worker/engine/llama_engine.h"

namespace vorlune::inference::compute {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 2;
constexpr char kFailureLine[] = "common_compute_ai_text_worker_failed\n";

void require(bool condition) {
  if (!condition) reject_installation();
}

std::string installation_root() {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  require(cwd != nullptr);
  const std::string here = cwd.get();
  const auto slash = here.rfind('/');
  require(slash != std::string::npos && here.substr(slash + 1) == "bin");
  return slash == 0 ? std::string("/") : here.substr(0, slash);
}

std::string certified_identity() {
  const char* value = std::getenv("VORLUNE_WORKER_SHA256");
  require(value != nullptr);
  const std::string identity = value;
  require(is_digest_text(identity));
  return identity;
}

// The binding id for the engine: required for a GPU profile, refused for any other.
std::string gpu_binding(const TextProfile& profile) {
  const char* value = std::getenv("VORLUNE_PHYSICAL_GPU_ID");
  const std::string id = value == nullptr ? std::string() : std::string(value);
  if (profile.backend == "cuda") {
    require(!id.empty());
  } else {
    require(id.empty());
  }
  return id;
}

// Frees the inference library's backend once it was initialised, on every path out.
class Backend {
 public:
  Backend() { llama_backend_init(); }
  ~Backend() { llama_backend_free(); }
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;
};

// Generates the job's text and writes the response frame.
void run_generation(LlamaEngine& engine, const TextProfile& profile, const TextRequest& request) {
  std::string output_text;
  std::vector<std::int32_t> token_ids;
  const auto on_delta = [&](const std::string& piece) {
    require(output_text.size() + piece.size() <= request.output_byte_budget);
    output_text += piece;
  };
  const auto on_token = [&](llama_token id) {
    require(token_ids.size() < std::size_t{request.output_token_budget} + 1);
    token_ids.push_back(id);
  };
  const std::atomic<bool> cancel{false};
  const auto ignore_state = [](const std::string&) {};
  const GenerationOutcome outcome =
      engine.generate(request.prompt_envelope, profile.sampling, cancel, ignore_state, on_delta, on_token);
  require(outcome.prompt_tokens >= 1 && outcome.output_tokens >= 1);
  engine.unload();
  write_result(std::cout, request, output_text, static_cast<std::uint64_t>(outcome.prompt_tokens),
               static_cast<std::uint64_t>(outcome.output_tokens), outcome.rendered_prompt_sha256,
               std::string(stop_reason_word(outcome.stop_reason)), token_ids);
}

// Replays the retained generation token by token, checks that it comes out the same, and
// writes the retained response back.
void run_replay(LlamaEngine& engine, const TextProfile& profile, const TextRequest& request,
                const RetainedTextResult& retained) {
  std::size_t replay_offset = 0;
  const auto on_delta = [&](const std::string& piece) {
    const std::string& text = retained.output_text;
    require(text.size() - replay_offset >= piece.size() && text.compare(replay_offset, piece.size(), piece) == 0);
    replay_offset += piece.size();
  };
  const std::vector<llama_token> trace(retained.token_ids.begin(), retained.token_ids.end());
  const std::atomic<bool> cancel{false};
  const GenerationOutcome outcome =
      engine.verify_generation(request.prompt_envelope, profile.sampling, trace, cancel, on_delta);
  require(replay_offset == retained.output_text.size());
  require(outcome.prompt_tokens >= 0 && static_cast<std::uint32_t>(outcome.prompt_tokens) == retained.prompt_tokens);
  require(outcome.output_tokens >= 0 && static_cast<std::uint32_t>(outcome.output_tokens) == retained.output_tokens);
  require(stop_reason_word(outcome.stop_reason) == retained.stop_reason);
  require(outcome.rendered_prompt_sha256 == retained.rendered_prompt_digest);
  engine.unload();
  write_retained_result(std::cout, retained);
}

void run_job(JobMode mode) {
  const bool consumer = mode == JobMode::Consumer;
  const std::string root = installation_root();
  const TextProfile profile = parse_profile(read_metadata(root, "profiles/ai-text-v1.json", kProfileLimit));
  const std::string identity = certified_identity();
  const TextRequest request = read_request(std::cin, profile, identity, /*end_required=*/!consumer);
  RetainedTextResult retained;
  if (consumer) retained = read_retained_result(std::cin, profile, request);
  const std::string gpu_id = gpu_binding(profile);
  const std::vector<std::string> model_paths = verify_model_pack(root, profile);

  Backend backend;
  auto engine = std::make_unique<LlamaEngine>(gpu_id, profile.cpu_threads);
  engine->load(model_paths, profile.plan, [] {});
  if (consumer) {
    run_replay(*engine, profile, request, retained);
  } else {
    run_generation(*engine, profile, request);
  }
  engine.reset();
}

}  // namespace

std::optional<JobMode> job_mode_from_word(std::string_view word) {
  for (const JobMode mode : {JobMode::Runner, JobMode::Consumer}) {
    if (word == job_mode_word(mode)) return mode;
  }
  return std::nullopt;
}

int run_installed_text_worker(JobMode mode) {
  try {
    run_job(mode);
    return kExitSuccess;
  } catch (...) {
    // No reason is given: the one line is the mode's whole message.
    const ssize_t ignored = ::write(STDERR_FILENO, kFailureLine, sizeof kFailureLine - 1);
    (void)ignored;
    return kExitFailure;
  }
}

}  // namespace vorlune::inference::compute
