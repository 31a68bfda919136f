#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorlune::inference {

extern const std::string_view kStockChatTemplate;
extern const std::string_view kStockDefaultSystemSentence;

inline constexpr std::size_t kMaxTemplateBytes = 524288;
inline constexpr std::size_t kMaxContentBytes = 196608;

// A prompt envelope that passed every check that does not need the tokenizer.
struct PromptEnvelope {
  std::string template_text;
  std::string content;
  std::string output_reserve_band;
  std::uint32_t output_tokens = 0;
  nlohmann::json sampling_policy_id;  // read as text only when the sampler is built
};

// The sampling document: exactly {"profile": text}. Returns the profile.
std::string admit_sampling_document(const nlohmann::json& sampling);

// Checks the envelope in order; `model_template` is the loaded model's own chat template
// (null when it has none), which must equal the envelope's template byte for byte.
PromptEnvelope admit_prompt_envelope(const nlohmann::json& prompt, const char* model_template);

// The chat template applied to the one user message, with the assistant prompt opened.
// The stock template gets its default system sentence as an explicit system message, since
// llama.cpp's built-in renderer does not run the template's own logic.
std::string render_stock_chat_template(std::string_view template_text, std::string_view content);

}  // namespace vorlune::inference
