// Model operations driven by a "script" member of their input, linked into a test build of
// the worker in place of the real ones. They let the tests reach every reply, error code and
// thread interaction of the command loop without a model.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "worker/engine/llama_engine.h"

namespace vorlune::inference {

namespace {

std::string script_of(const ipc::Json& value) {
    if (!value.is_object() || !value.contains("script") || !value["script"].is_string()) return "";
    return value["script"].get<std::string>();
}

// Raises the error a script names; does nothing for any other script.
void raise_scripted(const std::string& script) {
    if (script == "protocol_error") throw ipc::ProtocolError("scripted protocol error");
    if (script == "device_unavailable") throw PhysicalDeviceUnavailable();
    if (script == "resource_exhausted") throw AcceleratorResourceExhausted();
    if (script == "runtime_error") throw std::runtime_error("scripted failure");
}

GenerationOutcome outcome(std::int32_t output_tokens, StopReason stop_reason) {
    return GenerationOutcome{3, output_tokens, std::string(64, 'a'), stop_reason};
}

}  // namespace

RetainedModelPaths::RetainedModelPaths(std::vector<std::string> paths) : paths_(std::move(paths)) {}

ipc::Json LlamaEngine::inspect(const ipc::Json& capsule) const {
    raise_scripted(script_of(capsule));
    return ipc::Json{{"compatible", true}, {"details", {{"profile", "scripted"}}}, {"capsule", capsule}};
}

void LlamaEngine::load(const std::vector<std::string>& model_paths, const ipc::Json& plan,
                       const ProgressFunction& progress) {
    raise_scripted(script_of(plan));
    if (plan.contains("progress_steps")) {
        for (int step = 0; step < plan["progress_steps"].get<int>(); ++step) progress();
    }
    retained_paths_.emplace(model_paths);
    model_files_ = model_paths;
    plan_placement_profile_ = "cpu-v0";
}

GenerationOutcome LlamaEngine::generate(const ipc::Json& prompt, const ipc::Json& /*sampling*/,
                                        const std::atomic<bool>& cancel, const TextFunction& on_state,
                                        const TextFunction& on_delta, const TokenFunction& /*on_token*/) {
    const std::string script = script_of(prompt);
    raise_scripted(script);
    on_state("generating");
    if (script == "until_cancel") {
        // Runs until cancelled, the way a long generation does.
        std::int32_t tokens = 0;
        while (!cancel.load(std::memory_order_relaxed)) {
            on_delta("tick");
            ++tokens;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return outcome(tokens, StopReason::Cancelled);
    }
    std::int32_t tokens = 0;
    for (const auto& delta : prompt.value("deltas", ipc::Json::array())) {
        if (cancel.load(std::memory_order_relaxed)) return outcome(tokens, StopReason::Cancelled);
        on_delta(delta.get<std::string>());
        ++tokens;
    }
    return outcome(tokens, StopReason::EndOfGeneration);
}

GenerationOutcome LlamaEngine::verify_generation(const ipc::Json& /*prompt*/, const ipc::Json& /*sampling*/,
                                                 const std::vector<llama_token>& /*trace*/,
                                                 const std::atomic<bool>& /*cancel*/,
                                                 const TextFunction& /*on_delta*/) {
    throw std::runtime_error("replay is not scripted");
}

}  // namespace vorlune::inference
