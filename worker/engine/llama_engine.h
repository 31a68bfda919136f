#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llama.h"
#include "worker/engine/errors.h"
#include "worker/engine/physical_device.h"
#include "worker/engine/retained_model_paths.h"
#include "worker/ipc/json.h"

namespace vorlune::inference {

inline constexpr std::uint32_t kMaxAdmittedCpuThreads = 4096;

// Why a generation stopped.
enum class StopReason { OutputLimit, EndOfGeneration, Cancelled };

constexpr std::string_view stop_reason_word(StopReason reason) {
    switch (reason) {
        case StopReason::OutputLimit: return "output_limit";
        case StopReason::EndOfGeneration: return "end_of_generation";
        case StopReason::Cancelled: return "cancelled";
    }
    return "";
}

// What one generation (or the replay of a recorded one) amounted to.
struct GenerationOutcome {
    std::int32_t prompt_tokens = 0;
    std::int32_t output_tokens = 0;
    std::string rendered_prompt_sha256;
    StopReason stop_reason = StopReason::OutputLimit;
};

// The model engine over llama.cpp: the GPU binding of this process, the loaded model and
// its admitted plan. Not synchronised: its owner runs one operation at a time.
class LlamaEngine {
public:
    using ProgressFunction = std::function<void()>;
    using TextFunction = std::function<void(const std::string&)>;
    using TokenFunction = std::function<void(llama_token)>;

    // Does not touch the inference library, so it may run before llama_backend_init.
    // A malformed binding id raises PhysicalDeviceUnavailable; more than 4096 threads
    // raise std::runtime_error.
    LlamaEngine(std::string gpu_binding_id, std::uint32_t admitted_cpu_threads);
    ~LlamaEngine();
    LlamaEngine(const LlamaEngine&) = delete;
    LlamaEngine& operator=(const LlamaEngine&) = delete;

    // Frees the model and forgets the plan; harmless when nothing is loaded.
    void unload();

    // {"devices": [...]} for every device of the inference library.
    ipc::Json probe() const;

    // Model operations.
    ipc::Json inspect(const ipc::Json& capsule) const;
    void load(const std::vector<std::string>& model_paths, const ipc::Json& plan,
              const ProgressFunction& progress);
    GenerationOutcome generate(const ipc::Json& prompt, const ipc::Json& sampling,
                               const std::atomic<bool>& cancel, const TextFunction& on_state,
                               const TextFunction& on_delta, const TokenFunction& on_token);
    GenerationOutcome verify_generation(const ipc::Json& prompt, const ipc::Json& sampling,
                                        const std::vector<llama_token>& trace,
                                        const std::atomic<bool>& cancel, const TextFunction& on_delta);

    const PhysicalDeviceBinding& binding() const { return binding_; }
    std::uint32_t admitted_cpu_threads() const { return admitted_cpu_threads_; }
    bool loaded() const { return model_ != nullptr; }

private:
    // generate and verify_generation in one: with a trace, each recorded token is checked
    // against the sampling policy instead of being sampled.
    GenerationOutcome generate_or_verify(const ipc::Json& prompt, const ipc::Json& sampling,
                                         const std::atomic<bool>& cancel, const TextFunction& on_state,
                                         const TextFunction& on_delta, const TokenFunction& on_token,
                                         const std::vector<llama_token>* trace);

    PhysicalDeviceBinding binding_;
    std::uint32_t admitted_cpu_threads_ = 0;  // 0: none admitted, the engine chooses
    llama_model* model_ = nullptr;
    std::vector<std::string> model_files_;
    std::optional<RetainedModelPaths> retained_paths_;
    std::uint32_t plan_context_tokens_ = 0;
    std::uint32_t plan_output_tokens_ = 0;
    std::string plan_output_reserve_band_;
    std::string plan_placement_profile_;
};

// The PROBE document for the given devices: each device listed in order, the one the
// binding selects (if exactly one) marked as bound.
ipc::Json probe_document(const std::vector<DeviceRecord>& devices, const PhysicalDeviceBinding& binding);

}  // namespace vorlune::inference
