#pragma once

#include <cstdint>
#include <vector>

#include "llama.h"

namespace vorlune::inference {

// Replay check of one recorded token: the chain, applied to the logits of the last decoded
// position, must admit `token` (greedy: as its selection; otherwise among the candidates it
// keeps). The token is then accepted into the chain so that stateful samplers advance as in
// generation. `scratch` is reused between calls. Refusals raise std::runtime_error.
void verify_sampling_token(llama_sampler* chain, bool greedy, const float* logits, std::int32_t vocabulary_size,
                           llama_token token, std::vector<llama_token_data>& scratch);

// The inference library's abort callback; `cancel_flag` is a std::atomic<bool>.
bool abort_decode(void* cancel_flag);

}  // namespace vorlune::inference
