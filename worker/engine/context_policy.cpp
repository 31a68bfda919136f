/*
 * Chooses the inference context size from the plan and the model's training context. A rolling
 * context takes the whole limit when that limit is an admitted window. Otherwise it is the
 * smallest power of two from 512 that holds prompt plus output, capped at 8192.
 */
#include "worker/engine/context_policy.h"

#include <algorithm>
#include <stdexcept>

namespace vorlune::inference {

bool rolling_window_admits(std::int64_t window, std::int64_t prompt_tokens) {
  // The window must be one of three sizes and still leave kRollingHeadroomTokens after the prompt.
  return (window == 2048 || window == 4096 || window == 8192) && window - kRollingHeadroomTokens >= prompt_tokens;
}

std::uint32_t context_size_for(bool rolling, std::uint32_t plan_context_tokens, std::uint32_t plan_output_tokens,
                               std::int64_t training_context, std::int64_t prompt_tokens) {
  const std::int64_t limit = std::min<std::int64_t>(plan_context_tokens, training_context);
  if (rolling) {
    if (!rolling_window_admits(limit, prompt_tokens)) {
      throw std::runtime_error("rolling context is outside its admitted window");
    }
    return static_cast<std::uint32_t>(limit);
  }
  const std::int64_t need = static_cast<std::int64_t>(plan_output_tokens) + prompt_tokens;
  const std::int64_t cap = std::min<std::int64_t>(limit, 8192);
  const std::int64_t wanted = std::min<std::int64_t>(need, 8192);
  std::int64_t bucket = 512;
  while (bucket < wanted) bucket *= 2;
  if (need > cap || bucket > cap) throw std::runtime_error("prompt does not fit the CPU bootstrap context policy");
  return static_cast<std::uint32_t>(bucket);
}

}  // namespace vorlune::inference
