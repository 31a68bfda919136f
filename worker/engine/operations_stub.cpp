// Stand-ins for the model operations until inspection, loading and generation are built.
// Each refuses as an unsupported operation; the command loop reports it as
// "operation_failed".
#include <stdexcept>

#include "worker/engine/llama_engine.h"

namespace vorlune::inference {

RetainedModelPaths::RetainedModelPaths(std::vector<std::string> paths) : paths_(std::move(paths)) {
    throw std::runtime_error("model bundles are not supported by this build");
}

ipc::Json LlamaEngine::inspect(const ipc::Json& /*capsule*/) const {
    throw std::runtime_error("INSPECT is not supported by this build");
}

void LlamaEngine::load(const std::vector<std::string>& /*model_paths*/, const ipc::Json& /*plan*/,
                       const ProgressFunction& /*progress*/) {
    throw std::runtime_error("LOAD is not supported by this build");
}

GenerationOutcome LlamaEngine::generate(const ipc::Json& /*prompt*/, const ipc::Json& /*sampling*/,
                                        const std::atomic<bool>& /*cancel*/, const TextFunction& /*on_state*/,
                                        const TextFunction& /*on_delta*/, const TokenFunction& /*on_token*/) {
    throw std::runtime_error("GENERATE is not supported by this build");
}

GenerationOutcome LlamaEngine::verify_generation(const ipc::Json& /*prompt*/, const ipc::Json& /*sampling*/,
                                                 const std::vector<llama_token>& /*trace*/,
                                                 const std::atomic<bool>& /*cancel*/,
                                                 const TextFunction& /*on_delta*/) {
    throw std::runtime_error("generation replay is not supported by this build");
}

}  // namespace vorlune::inference
