/*
 * Validates the automatic execution plan JSON into an AutomaticPlan and provides field checkers
 * that the prompt code reuses. admit_plan requires exactly five keys, then checks the profile,
 * context size, output size against its reserve band, and placement, in that order. Each failure
 * throws std::runtime_error with its own text, so the first rule that fails decides the message.
 * Nothing beyond the JSON value is consulted.
 */
#include "worker/engine/plan.h"

#include <array>
#include <stdexcept>
#include <utility>

#include "common/text.h"

namespace vorlune::inference {

namespace {

// The message is the subject followed by the tail; for example, "planned context" with " must be
// an integer".
std::runtime_error fault(std::string_view what, std::string_view tail) {
  return std::runtime_error(std::string(what) + std::string(tail));
}

}  // namespace

void require_exact_keys(const nlohmann::json& value, const std::vector<std::string>& keys, std::string_view what) {
  // Requiring the size to equal the key count and then requiring each key means that both an extra
  // key and a missing key are refused. A repeated name in `keys` would make every object fail.
  if (!value.is_object() || value.size() != keys.size()) throw fault(what, " does not match its contract");
  for (const auto& key : keys) {
    if (!value.contains(key)) throw fault(what, " is missing a field");
  }
}

std::int64_t planned_integer(const nlohmann::json& value, std::string_view what, std::int64_t min, std::int64_t max) {
  if (!value.is_number_integer()) throw fault(what, " must be an integer");
  std::int64_t number = 0;
  // nlohmann::json stores non-negative parsed integers as unsigned. Those values are therefore
  // read as uint64 and refused above INT64_MAX before conversion, rather than wrapping to a
  // negative number.
  if (value.is_number_unsigned()) {
    const auto unsigned_number = value.get<std::uint64_t>();
    if (unsigned_number > static_cast<std::uint64_t>(INT64_MAX)) throw fault(what, " is outside its bound");
    number = static_cast<std::int64_t>(unsigned_number);
  } else {
    number = value.get<std::int64_t>();
  }
  if (number < min || number > max) throw fault(what, " is outside its bound");
  return number;
}

std::string bounded_string(const nlohmann::json& value, std::string_view what, std::size_t max) {
  if (!value.is_string()) throw fault(what, " must be text");
  const auto& text = value.get_ref<const std::string&>();
  // Empty text, text longer than `max` bytes, and text with an embedded NUL all get the same bound
  // refusal.
  if (text.empty() || text.size() > max || contains_nul(text)) {
    throw fault(what, " is outside its bound");
  }
  return text;
}

std::uint32_t output_tokens_for_band(std::string_view band) {
  // The fixed bands are searched first and the rolling band is checked last, so both kinds of band
  // resolve through this one function.
  for (const auto& [name, tokens] : kFixedOutputBands) {
    if (name == band) return tokens;
  }
  if (band == kRollingOutputBand) return kRollingOutputTokens;
  throw std::runtime_error("output reserve band is unsupported");
}

AutomaticPlan admit_plan(const nlohmann::json& plan) {
  require_exact_keys(plan, {"profile", "context_tokens", "output_tokens", "output_reserve_band", "placement_profile"},
                     "automatic execution plan");
  AutomaticPlan admitted;
  const auto& profile = plan.at("profile");
  // `rolling` is settled before the numeric checks because the output rule below differs for the
  // two profiles.
  admitted.rolling = profile == "auto-text-rolling-v1";
  if (!admitted.rolling && profile != "auto-text-v0") {
    throw std::runtime_error("automatic execution plan profile is unsupported");
  }

  const auto context = planned_integer(plan.at("context_tokens"), "planned context", 512, 8192);
  // x & (x-1) is zero only for powers of two, so within 512..8192 this leaves 512, 1024, 2048,
  // 4096 and 8192; for example, 3000 & 2999 is nonzero and is refused.
  if ((context & (context - 1)) != 0) throw std::runtime_error("planned context must be a power-of-two bucket");
  const auto output = planned_integer(plan.at("output_tokens"), "planned output", 1, 16384);
  admitted.output_reserve_band = bounded_string(plan.at("output_reserve_band"), "planned output reserve band", 128);
  const auto band_tokens = output_tokens_for_band(admitted.output_reserve_band);
  // The output must equal the band's tokens. A rolling plan additionally needs 16384 output tokens
  // and a context of at least 2048, so its output may exceed its context. A fixed plan needs
  // output below context: a 512-token band is refused with context 512 but accepted with context
  // 1024.
  if (band_tokens != output || (admitted.rolling && (output != kRollingOutputTokens || context < 2048)) ||
      (!admitted.rolling && output >= context)) {
    throw std::runtime_error("planned output does not match its reserve band");
  }
  // The range checks above keep both values within uint32 range before these casts.
  admitted.context_tokens = static_cast<std::uint32_t>(context);
  admitted.output_tokens = static_cast<std::uint32_t>(output);

  admitted.placement_profile = bounded_string(plan.at("placement_profile"), "planned placement profile", 128);
  // CUDA placement gets its own message ahead of the general refusal for unknown profiles.
  if (admitted.placement_profile == kPlacementCuda) throw std::runtime_error("planned CUDA placement is unsupported");
  if (admitted.placement_profile != kPlacementMetal && admitted.placement_profile != kPlacementCpu) {
    throw std::runtime_error("planned placement profile is unsupported");
  }
  return admitted;
}

}  // namespace vorlune::inference
