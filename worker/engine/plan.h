#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlune::inference {

// Field checks shared by the plan and the prompt envelope. Each raises std::runtime_error
// with a text built from `what`, the subject the caller names.
void require_exact_keys(const nlohmann::json& value, const std::vector<std::string>& keys, std::string_view what);
std::int64_t planned_integer(const nlohmann::json& value, std::string_view what, std::int64_t min, std::int64_t max);
std::string bounded_string(const nlohmann::json& value, std::string_view what, std::size_t max);

// Output tokens reserved by a named band; "output reserve band is unsupported" otherwise.
std::uint32_t output_tokens_for_band(std::string_view band);

inline constexpr std::uint32_t kRollingOutputTokens = 16384;

// The bands of a fixed output reserve and the output tokens each reserves; the only ones an
// installed text job may name. Rolling plans reserve "rolling-text-16k-v1" besides.
inline constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kFixedOutputBands{{
    {"instant-short-v0", 64},
    {"interactive-medium-v0", 256},
    {"deliberate-long-v0", 512},
    {"deep-reasoning-v0", 1024},
    {"extended-text-2k-v1", 2048},
    {"extended-text-4k-v1", 4096},
    {"extended-text-6k-v1", 6144},
    {"extended-text-7k-v1", 7168},
}};
inline constexpr std::string_view kRollingOutputBand = "rolling-text-16k-v1";

inline constexpr std::string_view kPlacementMetal = "metal-full-v0";
inline constexpr std::string_view kPlacementCpu = "cpu-v0";
inline constexpr std::string_view kPlacementCuda = "cuda-full-v0";

// An admitted automatic execution plan.
struct AutomaticPlan {
  bool rolling = false;
  std::uint32_t context_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::string output_reserve_band;
  std::string placement_profile;  // one of the placements above, never CUDA
};

// Checks every rule of the plan object, in order, without touching files or devices.
AutomaticPlan admit_plan(const nlohmann::json& plan);

}  // namespace vorlune::inference
