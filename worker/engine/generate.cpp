// GENERATE and its replay: admission of the prompt envelope against the loaded model and
// plan, rendering, tokenization, the context policy, prefill and the token loop.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include "llama.h"
#include "worker/engine/context_policy.h"
#include "worker/engine/llama_engine.h"
#include "worker/engine/plan.h"
#include "worker/engine/prompt.h"
#include "worker/engine/sampling_check.h"
#include "worker/engine/utf8_stream.h"

namespace vorlune::inference {

namespace {

constexpr std::uint32_t kMicroBatchTokens = 256;
constexpr std::size_t kPieceBufferBytes = 256;

constexpr const char* kStopOutputLimit = "output_limit";
constexpr const char* kStopEndOfGeneration = "end_of_generation";
constexpr const char* kStopCancelled = "cancelled";

struct ContextDeleter {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  const int32_t probe = llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true);
  if (probe >= 0 || probe == std::numeric_limits<int32_t>::min()) {
    throw std::runtime_error("prompt token count could not be determined");
  }
  const int32_t count = -probe;
  std::vector<llama_token> tokens(static_cast<std::size_t>(count));
  if (llama_tokenize(vocab, text.data(), length, tokens.data(), count, true, true) != count) {
    throw std::runtime_error("prompt tokenization failed");
  }
  return tokens;
}

std::string token_piece(const llama_vocab* vocab, llama_token token) {
  std::string piece(kPieceBufferBytes, '\0');
  int32_t n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  if (n < 0) {
    piece.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  }
  if (n < 0 || static_cast<std::size_t>(n) > piece.size()) {
    throw std::runtime_error("generated token could not be rendered");
  }
  piece.resize(static_cast<std::size_t>(n));
  return piece;
}

// The samplers of the policy that the envelope names, checked against the document's profile.
// Returns true for the greedy policy.
bool add_policy_samplers(llama_sampler* chain, const nlohmann::json& policy_id_value, const std::string& profile,
                         bool replay) {
  const auto policy_id = policy_id_value.get<std::string>();
  if (policy_id == "stock-reproducible-v0") {
    if (profile != "reproducible") throw std::runtime_error("sampling policy does not match the prompt envelope");
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return true;
  }
  if (policy_id == "stock-explore-v0") {
    if (profile != "explore") throw std::runtime_error("sampling policy does not match the prompt envelope");
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(0.05f, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(0.8f));
    // A replay checks that each recorded token was admissible; it draws nothing itself.
    if (!replay) llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    return false;
  }
  throw std::runtime_error("sampling policy is unsupported");
}

// Without an admitted count the engine uses every CPU this process may run on (its affinity
// mask, which containers and task sets narrow), not every CPU of the machine: more threads
// than CPUs only make ggml's threads wait on each other.
std::uint32_t thread_count(std::uint32_t admitted) {
  if (admitted != 0) return admitted;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::uint32_t>(CPU_COUNT(&allowed));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

GenerationOutcome LlamaEngine::generate(const ipc::Json& prompt, const ipc::Json& sampling,
                                        const std::atomic<bool>& cancel, const TextFunction& on_state,
                                        const TextFunction& on_delta, const TokenFunction& on_token) {
  return generate_or_verify(prompt, sampling, cancel, on_state, on_delta, on_token, nullptr);
}

GenerationOutcome LlamaEngine::verify_generation(const ipc::Json& prompt, const ipc::Json& sampling,
                                                 const std::vector<llama_token>& trace,
                                                 const std::atomic<bool>& cancel, const TextFunction& on_delta) {
  const TextFunction no_state = [](const std::string&) {};
  return generate_or_verify(prompt, sampling, cancel, no_state, on_delta, TokenFunction(), &trace);
}

GenerationOutcome LlamaEngine::generate_or_verify(const ipc::Json& prompt, const ipc::Json& sampling,
                                                  const std::atomic<bool>& cancel, const TextFunction& on_state,
                                                  const TextFunction& on_delta, const TokenFunction& on_token,
                                                  const std::vector<llama_token>* trace) {
  // Admission.
  if (model_ == nullptr) throw std::runtime_error("no model is loaded");
  if (plan_context_tokens_ == 0 || plan_output_tokens_ == 0 || plan_output_reserve_band_.empty() ||
      plan_placement_profile_.empty()) {
    throw std::runtime_error("model has no automatic execution plan");
  }
  if (trace && (trace->empty() || trace->size() > static_cast<std::size_t>(plan_output_tokens_) + 1)) {
    throw std::runtime_error("generation trace is outside its plan");
  }
  const std::string profile = admit_sampling_document(sampling);
  const PromptEnvelope envelope = admit_prompt_envelope(prompt, llama_model_chat_template(model_, nullptr));

  const std::string rendered = render_stock_chat_template(envelope.template_text, envelope.content);
  GenerationOutcome outcome;
  outcome.rendered_prompt_sha256 = sha256_hex(rendered);
  const llama_vocab* vocab = llama_model_get_vocab(model_);
  std::vector<llama_token> prompt_tokens = tokenize_prompt(vocab, rendered);
  outcome.prompt_tokens = static_cast<std::int32_t>(prompt_tokens.size());

  if (envelope.output_reserve_band != plan_output_reserve_band_ || envelope.output_tokens != plan_output_tokens_) {
    throw std::runtime_error("prompt reserve does not match the automatic plan");
  }
  const std::int32_t training_context = llama_model_n_ctx_train(model_);
  if (training_context <= 0) throw std::runtime_error("model training context is invalid");

  const bool rolling = plan_output_tokens_ == kRollingOutputTokens;
  const std::uint32_t context_size = context_size_for(rolling, plan_context_tokens_, plan_output_tokens_,
                                                      training_context, outcome.prompt_tokens);

  // Inference context and sampler, for this call only.
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = context_size;
  context_params.n_batch = context_size;
  context_params.n_ubatch = std::min(context_size, kMicroBatchTokens);
  context_params.n_threads = context_params.n_threads_batch =
      static_cast<int32_t>(thread_count(admitted_cpu_threads_));
  context_params.abort_callback = abort_decode;
  context_params.abort_callback_data = const_cast<std::atomic<bool>*>(&cancel);
  std::unique_ptr<llama_context, ContextDeleter> context(llama_init_from_model(model_, context_params));
  if (!context) throw std::runtime_error("llama.cpp could not create an inference context");
  llama_memory_t memory = llama_get_memory(context.get());
  if (rolling && !llama_memory_can_shift(memory)) throw std::runtime_error("the approved model cannot shift its context");

  std::unique_ptr<llama_sampler, SamplerDeleter> chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!chain) throw std::runtime_error("llama.cpp could not create a sampler");
  const bool greedy = add_policy_samplers(chain.get(), envelope.sampling_policy_id, profile, trace != nullptr);

  // Prefill. A replay cancelled here has checked nothing, which is a failure like any
  // other cancelled replay, not a cancelled outcome.
  const auto cancelled_in_prefill = [&] {
    if (trace) throw std::runtime_error("generation trace has unconsumed tokens or was cancelled");
    outcome.stop_reason = kStopCancelled;
    return outcome;
  };
  on_state("prefill");
  if (cancelled(cancel)) return cancelled_in_prefill();
  if (llama_decode(context.get(), llama_batch_get_one(prompt_tokens.data(), outcome.prompt_tokens)) != 0) {
    if (cancelled(cancel)) return cancelled_in_prefill();
    throw std::runtime_error("llama.cpp prefill failed");
  }
  on_state("generating");

  // Token loop.
  const std::int64_t window = context_size;
  const std::int64_t prompt_count = outcome.prompt_tokens;
  const std::int32_t vocabulary_size = llama_vocab_n_tokens(vocab);
  std::vector<llama_token_data> candidates;
  Utf8Stream text;
  std::size_t trace_index = 0;
  std::int64_t position = prompt_count;
  outcome.stop_reason = kStopOutputLimit;
  while (outcome.output_tokens < static_cast<std::int32_t>(plan_output_tokens_)) {
    if (cancelled(cancel)) {
      outcome.stop_reason = kStopCancelled;
      break;
    }
    llama_token token = LLAMA_TOKEN_NULL;
    if (trace) {
      if (trace_index >= trace->size()) throw std::runtime_error("generation trace ends before its stop condition");
      token = (*trace)[trace_index++];
      verify_sampling_token(chain.get(), greedy, llama_get_logits_ith(context.get(), -1), vocabulary_size, token,
                            candidates);
    } else {
      token = llama_sampler_sample(chain.get(), context.get(), -1);
    }
    if (on_token) on_token(token);
    if (llama_vocab_is_eog(vocab, token)) {
      outcome.stop_reason = kStopEndOfGeneration;
      break;
    }

    const std::string complete = text.push(token_piece(vocab, token));
    if (!complete.empty()) on_delta(complete);

    if (rolling) {
      if (position > window || position < prompt_count || !rolling_window_admits(window, prompt_count)) {
        throw std::runtime_error("rolling context is outside its admitted window");
      }
      if (position + 1 >= window) {
        // Forget the older half of what was generated; the prompt always stays.
        const std::int64_t generated = position - prompt_count;
        if (generated >= 2) {
          const std::int64_t discard = generated / 2;
          if (!llama_memory_seq_rm(memory, 0, static_cast<llama_pos>(prompt_count),
                                   static_cast<llama_pos>(prompt_count + discard))) {
            throw std::runtime_error("the context window could not be reclaimed");
          }
          llama_memory_seq_add(memory, 0, static_cast<llama_pos>(prompt_count + discard),
                               static_cast<llama_pos>(position), static_cast<llama_pos>(-discard));
          position -= discard;
        }
      }
    }

    const int32_t decoded = llama_decode(context.get(), llama_batch_get_one(&token, 1));
    ++outcome.output_tokens;
    if (decoded != 0) {
      if (cancelled(cancel)) {
        outcome.stop_reason = kStopCancelled;
        break;
      }
      throw std::runtime_error("llama.cpp decode failed");
    }
    ++position;
  }

  if (text.has_pending()) {
    // A character the model had no chance to finish is dropped and the whole ones held
    // before it still go out; one it left unfinished when it chose to stop, or bytes that
    // can never become valid, are a fault.
    if (outcome.stop_reason == kStopEndOfGeneration || !text.pending_can_complete()) {
      throw std::runtime_error("model ended with incomplete UTF-8");
    }
    const std::string complete = text.release_complete_part();
    if (!complete.empty()) on_delta(complete);
  }
  if (trace && (trace_index != trace->size() || outcome.stop_reason == kStopCancelled)) {
    throw std::runtime_error("generation trace has unconsumed tokens or was cancelled");
  }
  return outcome;
}

}  // namespace vorlune::inference
