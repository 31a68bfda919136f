/*
 * Replays a sampler chain over stored logits to confirm that a recorded token is one the policy
 * allows, then advances the chain with that token. It also supplies the decode abort callback,
 * which reads a cancellation flag.
 */
#include "worker/engine/sampling_check.h"

#include <atomic>
#include <cmath>
#include <stdexcept>

namespace vorlune::inference {

namespace {

constexpr std::int32_t kMaxVocabulary = 1048576;

}  // namespace

bool abort_decode(void* cancel_flag) {
  // A relaxed load is used because the callback only reads the flag value and orders no other data
  // by it.
  return static_cast<const std::atomic<bool>*>(cancel_flag)->load(std::memory_order_relaxed);
}

void verify_sampling_token(llama_sampler* chain, bool greedy, const float* logits, std::int32_t vocabulary_size,
                           llama_token token, std::vector<llama_token_data>& scratch) {
  // The token range check guarantees that the token indexes a slot filled below.
  if (chain == nullptr || logits == nullptr || vocabulary_size < 1 || vocabulary_size > kMaxVocabulary || token < 0 ||
      token >= vocabulary_size) {
    throw std::runtime_error("generation trace token or vocabulary is invalid");
  }
  scratch.resize(static_cast<std::size_t>(vocabulary_size));
  for (llama_token id = 0; id < vocabulary_size; ++id) {
    const float logit = logits[id];
    // NaN and +inf are refused; -inf is allowed, as it is the usual value for a masked token.
    if (std::isnan(logit) || (std::isinf(logit) && logit > 0))
      throw std::runtime_error("verification logits are invalid");
    scratch[static_cast<std::size_t>(id)] = llama_token_data{id, logit, 0.0f};
  }
  // selected starts at -1 and sorted at false, so the chain sees a fresh, unsorted candidate set.
  llama_token_data_array candidates{scratch.data(), scratch.size(), -1, false};
  llama_sampler_apply(chain, &candidates);

  bool admitted = false;
  // Under greedy, the index that the chain selected must fall within the array, which the chain
  // may have shrunk, and must name the recorded token.
  if (greedy) {
    admitted = candidates.selected >= 0 && static_cast<std::size_t>(candidates.selected) < candidates.size &&
               candidates.data[candidates.selected].id == token &&
               std::isfinite(candidates.data[candidates.selected].logit);
  } else {
    // Otherwise the token only has to survive with a finite logit, so a token the chain masked to
    // -inf does not count.
    for (std::size_t i = 0; i < candidates.size && !admitted; ++i) {
      admitted = candidates.data[i].id == token && std::isfinite(candidates.data[i].logit);
    }
  }
  if (!admitted) throw std::runtime_error("generation token is outside the sampling policy");
  // The token is accepted only after admission, so a refused token never advances sampler state.
  llama_sampler_accept(chain, token);
}

}  // namespace vorlune::inference
