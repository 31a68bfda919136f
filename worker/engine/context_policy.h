#pragma once

#include <cstdint>

namespace vorlune::inference {

inline constexpr std::uint32_t kRollingHeadroomTokens = 256;

// Size of the inference context for one generation. A rolling plan uses its whole window
// (the plan's context, capped by the model's training context), which must be 2048, 4096 or
// 8192 tokens and leave 256 tokens after the prompt. Any other plan takes the smallest
// power-of-two bucket (at least 512) holding the prompt and the output reserve, which must
// fit the plan, the training context and 8192 tokens. Refusals raise std::runtime_error.
std::uint32_t context_size_for(bool rolling, std::uint32_t plan_context_tokens, std::uint32_t plan_output_tokens,
                               std::int64_t training_context, std::int64_t prompt_tokens);

// True when a rolling window still admits the prompt.
bool rolling_window_admits(std::int64_t window, std::int64_t prompt_tokens);

}  // namespace vorlune::inference
