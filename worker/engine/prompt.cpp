/*
 * Admits the prompt envelope and the sampling document, and renders the single user message
 * through the model's chat template with llama_chat_apply_template. admit_prompt_envelope checks
 * the fixed header values first. It then checks the template digest and that the template is
 * byte-identical to the loaded model's template, then the single user message, and finally the
 * output reserve, sampling and stop sub-objects. The template and content of the resulting
 * PromptEnvelope are what render_stock_chat_template takes. Every refusal throws
 * std::runtime_error.
 */
#include "worker/engine/prompt.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/text.h"
#include "common/sha256.h"
#include "llama.h"
#include "worker/engine/plan.h"

namespace vorlune::inference {

namespace {

// Cap on the rendered prompt length reported by the library, 1 MiB.
constexpr std::size_t kMaxRenderedBytes = 1048576;

[[noreturn]] void refuse(const char* text) { throw std::runtime_error(text); }

bool bounded_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && !contains_nul(text);
}

}  // namespace

std::string admit_sampling_document(const nlohmann::json& sampling) {
  require_exact_keys(sampling, {"profile"}, "sampling policy");
  // Only the type of the profile is checked here; its value is returned as is.
  if (!sampling.at("profile").is_string()) refuse("sampling policy is invalid");
  return sampling.at("profile").get<std::string>();
}

PromptEnvelope admit_prompt_envelope(const nlohmann::json& prompt, const char* model_template) {
  require_exact_keys(prompt,
                     {"format", "version", "profile", "add_generation_prompt", "response_parser", "template",
                      "messages", "output_reserve", "sampling", "stop"},
                     "PromptEnvelope v0");
  // The is_number test refuses a non-numeric version such as the string "0"; any JSON number that
  // compares equal to 0 passes. add_generation_prompt must be the boolean true.
  if (prompt.at("format") != "vorlune-prompt-envelope" || !prompt.at("version").is_number() ||
      prompt.at("version") != 0 || prompt.at("profile") != "stock-gguf-v0" ||
      prompt.at("add_generation_prompt") != true || prompt.at("response_parser") != "plain-text-v0") {
    refuse("unsupported PromptEnvelope v0 profile");
  }

  PromptEnvelope envelope;
  const auto& tmpl = prompt.at("template");
  require_exact_keys(tmpl, {"source", "text", "sha256"}, "prompt template");
  if (tmpl.at("source") != "gguf-embedded") refuse("prompt template is not GGUF-bound");
  envelope.template_text = bounded_string(tmpl.at("text"), "prompt template", kMaxTemplateBytes);
  const std::string digest = bounded_string(tmpl.at("sha256"), "prompt template digest", 64);
  // The digest must be exactly 64 characters and equal sha256_hex of the template text byte for
  // byte, so its letter case must match what sha256_hex produces.
  if (digest.size() != 64 || digest != sha256_hex(envelope.template_text)) {
    refuse("prompt template digest does not match");
  }
  // A model with no embedded template (null) is refused. This comparison runs after the digest
  // check, so a digest error is reported first.
  if (model_template == nullptr || envelope.template_text != model_template) {
    refuse("loaded model chat template differs from the capsule");
  }

  const auto& messages = prompt.at("messages");
  // Exactly one message is allowed; zero messages or several are both refused.
  if (!messages.is_array() || messages.size() != 1) refuse("stock prompt requires exactly one message");
  const auto& message = messages.at(0);
  require_exact_keys(message, {"role", "content"}, "prompt message");
  if (message.at("role") != "user") refuse("stock prompt accepts only one user role");
  envelope.content = bounded_string(message.at("content"), "prompt content", kMaxContentBytes);

  const auto& reserve = prompt.at("output_reserve");
  require_exact_keys(reserve, {"band"}, "output reserve");
  const auto& sampling = prompt.at("sampling");
  require_exact_keys(sampling, {"policy_id"}, "prompt sampling");
  const auto& stop = prompt.at("stop");
  require_exact_keys(stop, {"policy_id"}, "prompt stop policy");
  // The sampling and stop objects are shape-checked before the band is read, so a malformed
  // sub-object is reported ahead of an unknown band, which output_tokens_for_band refuses.
  envelope.output_reserve_band = bounded_string(reserve.at("band"), "output reserve band", 128);
  envelope.output_tokens = output_tokens_for_band(envelope.output_reserve_band);
  if (stop.at("policy_id") != "model-eog-v0") refuse("prompt execution policy is unsupported");
  // The policy id is stored as raw JSON without a type check.
  envelope.sampling_policy_id = sampling.at("policy_id");
  return envelope;
}

std::string render_stock_chat_template(std::string_view template_text, std::string_view content) {
  // Applies the same limits as admission, so empty input and oversize input are both refused.
  if (!bounded_text(template_text, kMaxTemplateBytes) || !bounded_text(content, kMaxContentBytes)) {
    refuse("stock template input exceeds its bound");
  }
  // Owned copies supply NUL-terminated c_str() pointers that remain valid for as long as
  // `messages` refers to them.
  const std::string tmpl(template_text);
  const std::string user(content);
  const std::string system(kStockDefaultSystemSentence);
  std::vector<llama_chat_message> messages;
  // Only the exact stock template receives an explicit system message. A different template that
  // still contains the default sentence is refused instead of being rendered without it.
  if (template_text == kStockChatTemplate) {
    messages.push_back({"system", system.c_str()});
  } else if (template_text.find(kStockDefaultSystemSentence) != std::string_view::npos) {
    refuse("unqualified Qwen default-system template variant");
  }
  messages.push_back({"user", user.c_str()});

  // The initial buffer is at least 4096 bytes and grows with the content; for example, 10000 bytes
  // of content gives 21024.
  const std::size_t size = std::max<std::size_t>(4096, 2 * content.size() + 1024);
  std::vector<char> buffer(size, '\0');
  const int32_t first = llama_chat_apply_template(tmpl.c_str(), messages.data(), messages.size(), true, buffer.data(),
                                                  static_cast<int32_t>(size));
  // The library returns the full length the rendering needs, which may exceed the buffer, or a
  // negative value on failure; a length of 0 or over 1 MiB is refused.
  if (first < 1 || static_cast<std::size_t>(first) > kMaxRenderedBytes) {
    refuse("embedded chat template rendering is unsupported or unbounded");
  }
  std::size_t length = static_cast<std::size_t>(first);
  // A length larger than the buffer means the output was cut off, so the buffer is enlarged to at
  // least that length and the template is applied again; the second result must lie within
  // 1..first.
  if (length > size) {
    buffer.assign(std::max(length, 2 * size), '\0');
    const int32_t second =
        llama_chat_apply_template(tmpl.c_str(), messages.data(), messages.size(), true, buffer.data(), first);
    if (second < 1 || second > first) refuse("chat template rendering did not converge");
    length = static_cast<std::size_t>(second);
  }
  // The length comes from the return value, not from a terminator in the buffer.
  return std::string(buffer.data(), length);
}

}  // namespace vorlune::inference
