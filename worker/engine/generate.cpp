// GENERATE and its replay: admission of the prompt envelope against the loaded model and
// plan, rendering, tokenization, the context policy, prefill and the token loop.
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>

#include <sched.h>

#include "common/sha256.h"
#include "llama.h"
#include "worker/engine/context_policy.h"
#include "worker/engine/llama_engine.h"
#include "worker/engine/plan.h"
#include "worker/engine/prompt.h"
#include "worker/engine/sampling_check.h"
#include "worker/engine/utf8_stream.h"

namespace vorlune::inference {

namespace {

// Upper bound on every session's micro-batch; open_session takes the smaller of this and the
// context size.
constexpr std::uint32_t kMicroBatchTokens = 256;
// First guess at a token's rendered length; token_piece retries once with the exact size when a
// piece is longer.
constexpr std::size_t kPieceBufferBytes = 256;


// These deleters let unique_ptr release llama.cpp's context and sampler chain through the
// library's own free functions, so every exit from a generation, a throw included, frees them.
struct ContextDeleter {
  void operator()(llama_context* context) const { llama_free(context); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* sampler) const { llama_sampler_free(sampler); }
};

// Relaxed ordering is enough because the flag is only polled as a stop request and guards no other
// data.
bool cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

// Tokenizes in two passes: a sizing call with no buffer reports the count as a negative number,
// then a second call fills a vector of exactly that size. Both passes add special tokens and parse
// special-token text in the rendered prompt.
std::vector<llama_token> tokenize_prompt(const llama_vocab* vocab, const std::string& text) {
  const auto length = static_cast<int32_t>(text.size());
  const int32_t probe = llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true);
  // A probe of zero or more gives no count and is refused; INT32_MIN is refused because negating
  // it would overflow.
  if (probe >= 0 || probe == std::numeric_limits<int32_t>::min()) {
    throw std::runtime_error("prompt token count could not be determined");
  }
  const int32_t count = -probe;
  std::vector<llama_token> tokens(static_cast<std::size_t>(count));
  // The second pass must yield exactly the probed count, or the buffer and the prompt disagree.
  if (llama_tokenize(vocab, text.data(), length, tokens.data(), count, true, true) != count) {
    throw std::runtime_error("prompt tokenization failed");
  }
  return tokens;
}

// Renders one token to its bytes, which may be only part of a UTF-8 character; Utf8Stream
// reassembles them.
std::string token_piece(const llama_vocab* vocab, llama_token token) {
  std::string piece(kPieceBufferBytes, '\0');
  int32_t n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  // A negative result is the size the piece needs, so -300 means 300 bytes; the buffer grows to
  // that size and the call is repeated once.
  if (n < 0) {
    piece.assign(static_cast<std::size_t>(-static_cast<std::int64_t>(n)), '\0');
    n = llama_token_to_piece(vocab, token, piece.data(), static_cast<int32_t>(piece.size()), 0, true);
  }
  // After the retry, a result that is still negative or claims more bytes than the buffer holds is
  // an error rather than a truncated piece.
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
  // Each policy id is tied to one profile of the sampling document, so an envelope cannot pair a
  // policy with the other profile.
  if (policy_id == "stock-reproducible-v0") {
    if (profile != "reproducible") throw std::runtime_error("sampling policy does not match the prompt envelope");
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
    return true;
  }
  if (policy_id == "stock-explore-v0") {
    if (profile != "explore") throw std::runtime_error("sampling policy does not match the prompt envelope");
    // Order matters in a chain: min-p first drops tokens below 5 % of the top probability (keeping
    // at least one), temperature 0.8 then rescales the survivors, and only after that does the
    // distribution draw.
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
  // A nonzero count admitted at construction (at most kMaxAdmittedCpuThreads) is used as given.
  if (admitted != 0) return admitted;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
    return static_cast<std::uint32_t>(CPU_COUNT(&allowed));
  }
  // When the affinity mask cannot be read, the machine's CPU count is used, and 1 when the library
  // reports 0 for unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

// Shared message for a replay that stopped before every recorded token was checked, whether it was
// cancelled or stopped early.
constexpr const char* kTraceIncomplete = "generation trace has unconsumed tokens or was cancelled";

using TextFunction = LlamaEngine::TextFunction;
using TokenFunction = LlamaEngine::TokenFunction;

// The execution plan the loaded model was admitted with.
struct AdmittedPlan {
  std::uint32_t context_tokens;
  std::uint32_t output_tokens;
  // These members refer to the engine's own plan fields, so an AdmittedPlan is valid only while
  // the engine is not reloaded or unloaded, which holds for the single call that builds it.
  const std::string& output_reserve_band;
  const std::string& placement_profile;
};

// Refuses a generation when no plan was set, meaning any zero count or empty string. Also refuses
// a replay whose trace is empty or longer than the output budget plus one token.
void check_plan(const AdmittedPlan& plan, const std::vector<llama_token>* trace) {
  if (plan.context_tokens == 0 || plan.output_tokens == 0 || plan.output_reserve_band.empty() ||
      plan.placement_profile.empty()) {
    throw std::runtime_error("model has no automatic execution plan");
  }
  if (trace && (trace->empty() || trace->size() > static_cast<std::size_t>(plan.output_tokens) + 1)) {
    throw std::runtime_error("generation trace is outside its plan");
  }
}

// The prompt envelope and sampling document admitted against the model and its plan, and
// the prompt rendered and tokenized.
struct AdmittedPrompt {
  std::string profile;
  PromptEnvelope envelope;
  std::string rendered;
  std::vector<llama_token> tokens;
  std::int32_t training_context = 0;
};

// Checks run in this order: the sampling document, then the envelope against the model's built-in
// chat template, then rendering and tokenization, and only then the envelope's reserve against the
// loaded plan. Any failure throws before a context is created.
AdmittedPrompt admit_prompt(const llama_model* model, const AdmittedPlan& plan, const ipc::Json& prompt,
                            const ipc::Json& sampling) {
  AdmittedPrompt admitted;
  admitted.profile = admit_sampling_document(sampling);
  admitted.envelope = admit_prompt_envelope(prompt, llama_model_chat_template(model, nullptr));
  admitted.rendered = render_stock_chat_template(admitted.envelope.template_text, admitted.envelope.content);
  admitted.tokens = tokenize_prompt(llama_model_get_vocab(model), admitted.rendered);
  // Both the reserve band and the exact output token count must equal the plan's, so a prompt
  // cannot ask for more output than the plan was admitted for.
  if (admitted.envelope.output_reserve_band != plan.output_reserve_band ||
      admitted.envelope.output_tokens != plan.output_tokens) {
    throw std::runtime_error("prompt reserve does not match the automatic plan");
  }
  admitted.training_context = llama_model_n_ctx_train(model);
  // A non-positive training context would give the context policy no valid cap, so it is refused
  // here.
  if (admitted.training_context <= 0) throw std::runtime_error("model training context is invalid");
  return admitted;
}

// One call's inference context and sampler chain.
struct Session {
  std::unique_ptr<llama_context, ContextDeleter> context;
  // Borrowed from the context and valid only while that context lives; it is not freed separately.
  llama_memory_t memory = nullptr;
  // Declared after the context, so the chain is destroyed first.
  std::unique_ptr<llama_sampler, SamplerDeleter> chain;
  // Set from add_policy_samplers; tells a replay's token check whether the chain is the greedy
  // one.
  bool greedy = false;
};

Session open_session(llama_model* model, std::uint32_t context_size, bool rolling, std::uint32_t threads,
                     const std::atomic<bool>& cancel) {
  llama_context_params context_params = llama_context_default_params();
  context_params.n_ctx = context_size;
  // n_batch equals the whole context so that prefill can decode the entire prompt in one
  // llama_decode call. The micro-batch caps each compute step, so a 4096-token context still runs
  // its prompt in 256-token slices.
  context_params.n_batch = context_size;
  context_params.n_ubatch = std::min(context_size, kMicroBatchTokens);
  context_params.n_threads = context_params.n_threads_batch = static_cast<int32_t>(threads);
  // The cancel flag reaches the decode abort hook through the library's untyped data pointer,
  // which is why the const is cast away.
  context_params.abort_callback = abort_decode;
  context_params.abort_callback_data = const_cast<std::atomic<bool>*>(&cancel);
  Session session;
  session.context.reset(llama_init_from_model(model, context_params));
  if (!session.context) throw std::runtime_error("llama.cpp could not create an inference context");
  session.memory = llama_get_memory(session.context.get());
  // A rolling plan depends on shifting positions in keep_inside_window, so a memory that cannot
  // shift is refused before any decoding.
  if (rolling && !llama_memory_can_shift(session.memory)) {
    throw std::runtime_error("the approved model cannot shift its context");
  }
  session.chain.reset(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (!session.chain) throw std::runtime_error("llama.cpp could not create a sampler");
  return session;
}

// Decodes the whole prompt. False when it was cancelled first.
bool prefill(Session& session, std::vector<llama_token>& tokens, const std::atomic<bool>& cancel,
             const TextFunction& on_state) {
  on_state("prefill");
  if (cancelled(cancel)) return false;
  if (llama_decode(session.context.get(), llama_batch_get_one(tokens.data(), static_cast<int32_t>(tokens.size()))) !=
      0) {
    // A decode that fails while cancellation is set is read as the abort taking effect, not as a
    // library failure.
    if (cancelled(cancel)) return false;
    throw std::runtime_error("llama.cpp prefill failed");
  }
  on_state("generating");
  return true;
}

// The token loop: each token sampled (or, in a replay, taken from the trace and checked),
// rendered as whole UTF-8 characters, and decoded, keeping a rolling context inside its window.
class TokenLoop {
 public:
  // position_ starts right after the prompt, at the position the first generated token will
  // occupy.
  TokenLoop(const llama_model* model, Session& session, const std::vector<llama_token>* trace, bool rolling,
            std::int64_t window, std::int64_t prompt_count)
      : vocab_(llama_model_get_vocab(model)),
        session_(session),
        trace_(trace),
        rolling_(rolling),
        window_(window),
        prompt_count_(prompt_count),
        position_(prompt_count),
        vocabulary_size_(llama_vocab_n_tokens(vocab_)) {}

  void run(GenerationOutcome& outcome, std::uint32_t output_limit, const std::atomic<bool>& cancel,
           const TextFunction& on_delta, const TokenFunction& on_token) {
    // The output limit is the default stop; only cancellation or an end-of-generation token
    // replaces it.
    outcome.stop_reason = StopReason::OutputLimit;
    while (outcome.output_tokens < static_cast<std::int32_t>(output_limit)) {
      if (cancelled(cancel)) {
        outcome.stop_reason = StopReason::Cancelled;
        return;
      }
      llama_token token = next_token();
      // The token is reported before the end-of-generation test, so a recorded trace includes the
      // stop token even though that token is neither counted nor decoded.
      if (on_token) on_token(token);
      if (llama_vocab_is_eog(vocab_, token)) {
        outcome.stop_reason = StopReason::EndOfGeneration;
        return;
      }
      // Utf8Stream returns only whole characters; the bytes of a split character wait for the next
      // piece.
      const std::string complete = text_.push(token_piece(vocab_, token));
      if (!complete.empty()) on_delta(complete);
      // Room is made in the window before the decode, so the new token always lands on a free
      // position.
      if (rolling_) keep_inside_window();

      const int32_t decoded = llama_decode(session_.context.get(), llama_batch_get_one(&token, 1));
      // The count rises before the result is checked, so a token whose decode was cancelled still
      // counts as output.
      ++outcome.output_tokens;
      if (decoded != 0) {
        if (cancelled(cancel)) {
          outcome.stop_reason = StopReason::Cancelled;
          return;
        }
        throw std::runtime_error("llama.cpp decode failed");
      }
      // The position advances only after a successful decode, which keeps position_ at the next
      // free position of sequence 0.
      ++position_;
    }
  }

  // A character the model had no chance to finish is dropped and the whole ones held before
  // it still go out; one it left unfinished when it chose to stop, or bytes that can never
  // become valid, are a fault.
  void flush_text(StopReason stop_reason, const TextFunction& on_delta) {
    if (!text_.has_pending()) return;
    if (stop_reason == StopReason::EndOfGeneration || !text_.pending_can_complete()) {
      throw std::runtime_error("model ended with incomplete UTF-8");
    }
    const std::string complete = text_.release_complete_part();
    if (!complete.empty()) on_delta(complete);
  }

  bool trace_consumed() const { return trace_ == nullptr || trace_index_ == trace_->size(); }

 private:
  llama_token next_token() {
    // Without a trace, the chain samples from the logits of the last decoded token (index -1).
    if (!trace_) return llama_sampler_sample(session_.chain.get(), session_.context.get(), -1);
    // A replay that needs a token after the trace has run out means the recorded run stopped where
    // this one would not.
    if (trace_index_ >= trace_->size()) throw std::runtime_error("generation trace ends before its stop condition");
    const llama_token token = (*trace_)[trace_index_++];
    // The recorded token is checked against the same logits and chain; candidates_ is reused as
    // scratch space from token to token.
    verify_sampling_token(session_.chain.get(), session_.greedy, llama_get_logits_ith(session_.context.get(), -1),
                          vocabulary_size_, token, candidates_);
    return token;
  }

  // Forgets the older half of what was generated when the window is full; the prompt always stays.
  void keep_inside_window() {
    // These invariants are checked again on every call: the position stays between the end of the
    // prompt and the window, and the window still admits the prompt.
    if (position_ > window_ || position_ < prompt_count_ || !rolling_window_admits(window_, prompt_count_)) {
      throw std::runtime_error("rolling context is outside its admitted window");
    }
    // Nothing is done until the next token would reach the last position of the window.
    if (position_ + 1 < window_) return;
    const std::int64_t generated = position_ - prompt_count_;
    // With fewer than two generated tokens there is nothing to halve.
    if (generated < 2) return;
    // Example: window 2048, prompt 1000 and position 2047 give 1047 generated tokens and 523 to
    // discard. Positions 1000 to 1522 are removed, 1523 to 2046 shift down by 523, and the next
    // token goes to 1524.
    const std::int64_t discard = generated / 2;
    if (!llama_memory_seq_rm(session_.memory, 0, static_cast<llama_pos>(prompt_count_),
                             static_cast<llama_pos>(prompt_count_ + discard))) {
      throw std::runtime_error("the context window could not be reclaimed");
    }
    // The shift closes the gap, so positions stay contiguous after the prompt.
    llama_memory_seq_add(session_.memory, 0, static_cast<llama_pos>(prompt_count_ + discard),
                         static_cast<llama_pos>(position_), static_cast<llama_pos>(-discard));
    position_ -= discard;
  }

  const llama_vocab* vocab_;
  Session& session_;
  const std::vector<llama_token>* trace_;
  const bool rolling_;
  const std::int64_t window_;
  const std::int64_t prompt_count_;
  std::int64_t position_;
  const std::int32_t vocabulary_size_;
  // Index of the next recorded token to replay; trace_consumed compares it with the trace length.
  std::size_t trace_index_ = 0;
  std::vector<llama_token_data> candidates_;
  // Holds the bytes of a character that is not yet complete, from one piece to the next.
  Utf8Stream text_;
};

}  // namespace

// A live generation: with no trace, tokens are sampled and each is reported through on_token.
GenerationOutcome LlamaEngine::generate(const ipc::Json& prompt, const ipc::Json& sampling,
                                        const std::atomic<bool>& cancel, const TextFunction& on_state,
                                        const TextFunction& on_delta, const TokenFunction& on_token) {
  return generate_or_verify(prompt, sampling, cancel, on_state, on_delta, on_token, nullptr);
}

GenerationOutcome LlamaEngine::verify_generation(const ipc::Json& prompt, const ipc::Json& sampling,
                                                 const std::vector<llama_token>& trace,
                                                 const std::atomic<bool>& cancel, const TextFunction& on_delta) {
  // A replay reports no state changes and no tokens; only the text deltas reach the caller.
  const TextFunction no_state = [](const std::string&) {};
  return generate_or_verify(prompt, sampling, cancel, no_state, on_delta, TokenFunction(), &trace);
}

GenerationOutcome LlamaEngine::generate_or_verify(const ipc::Json& prompt, const ipc::Json& sampling,
                                                  const std::atomic<bool>& cancel, const TextFunction& on_state,
                                                  const TextFunction& on_delta, const TokenFunction& on_token,
                                                  const std::vector<llama_token>* trace) {
  // Checked first, because with no model there is no plan either.
  if (model_ == nullptr) throw std::runtime_error("no model is loaded");
  const AdmittedPlan plan{plan_context_tokens_, plan_output_tokens_, plan_output_reserve_band_,
                          plan_placement_profile_};
  // The plan and trace are checked before any prompt work, so a replay with an out-of-range trace
  // fails before rendering or tokenizing.
  check_plan(plan, trace);
  AdmittedPrompt admitted = admit_prompt(model_, plan, prompt, sampling);

  GenerationOutcome outcome;
  // The hash covers the rendered text, so it changes with the template as well as with the
  // content.
  outcome.rendered_prompt_sha256 = sha256_hex(admitted.rendered);
  outcome.prompt_tokens = static_cast<std::int32_t>(admitted.tokens.size());
  // The plan's output count doubles as the rolling marker: only the value kRollingOutputTokens
  // selects the rolling window.
  const bool rolling = plan.output_tokens == kRollingOutputTokens;
  const std::uint32_t context_size = context_size_for(rolling, plan.context_tokens, plan.output_tokens,
                                                      admitted.training_context, outcome.prompt_tokens);
  Session session = open_session(model_, context_size, rolling, thread_count(admitted_cpu_threads_), cancel);
  // The chain is filled only after the session exists, and the returned greedy flag is kept on the
  // session for the replay's token check.
  session.greedy = add_policy_samplers(session.chain.get(), admitted.envelope.sampling_policy_id,
                                       admitted.profile, trace != nullptr);

  // A replay cancelled in prefill has checked nothing, which is a failure like any other
  // cancelled replay, not a cancelled outcome.
  if (!prefill(session, admitted.tokens, cancel, on_state)) {
    if (trace) throw std::runtime_error(kTraceIncomplete);
    outcome.stop_reason = StopReason::Cancelled;
    return outcome;
  }

  // The context size also serves as the rolling window, so keep_inside_window works on the same
  // number the policy chose.
  TokenLoop loop(model_, session, trace, rolling, context_size, outcome.prompt_tokens);
  loop.run(outcome, plan.output_tokens, cancel, on_delta, on_token);
  // Pending bytes are flushed after every kind of stop, so an unfinished character at end of
  // generation throws even after earlier text went out.
  loop.flush_text(outcome.stop_reason, on_delta);
  // A replay succeeds only if it stopped without cancellation and checked every recorded token.
  if (trace && (!loop.trace_consumed() || outcome.stop_reason == StopReason::Cancelled)) {
    throw std::runtime_error(kTraceIncomplete);
  }
  return outcome;
}

}  // namespace vorlune::inference
