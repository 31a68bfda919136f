// INSPECT and LOAD: whether a capsule describes a runnable model, and loading a model
// bundle under an admitted automatic execution plan.
#include <algorithm>
#include <exception>
#include <stdexcept>

#include "ggml-backend.h"
#include "llama.h"
#include "worker/engine/headroom.h"
#include "worker/engine/llama_engine.h"
#include "worker/engine/plan.h"

namespace vorlune::inference {

namespace {

constexpr std::size_t kMaxLoadPaths = 128;
constexpr int kProgressSteps = 20;  // one report per 5 %

bool member_equals(const ipc::Json& object, const char* key, const ipc::Json& expected) {
  return object.is_object() && object.contains(key) && object.at(key) == expected;
}

bool member_is_string(const ipc::Json& object, const char* key) {
  return object.is_object() && object.contains(key) && object.at(key).is_string();
}

bool compatible_capsule(const ipc::Json& capsule) {
  if (!member_equals(capsule, "format", "vorlune-text-capsule")) return false;
  if (!capsule.at("version").is_number() || capsule.at("version") != 0) return false;
  if (!member_equals(capsule, "dialogue_profile", "stock-gguf-v0")) return false;
  if (!capsule.contains("gguf") || !member_is_string(capsule.at("gguf"), "architecture")) return false;
  if (!capsule.contains("dialogue") || !member_is_string(capsule.at("dialogue"), "template_sha256")) return false;
  return true;
}

// Reports each new 5 % step of the library's loading to the caller's progress function.
// Loading is never aborted from here: a failing progress function (the host's pipe went
// away) is remembered and raised once the library has returned.
struct LoadProgress {
  const LlamaEngine::ProgressFunction* report = nullptr;
  int last_step = -1;
  std::exception_ptr failure;
};

bool model_load_progress(float fraction, void* user_data) {
  auto* progress = static_cast<LoadProgress*>(user_data);
  int step = static_cast<int>(fraction * kProgressSteps);
  if (!(fraction * kProgressSteps >= 0)) step = 0;  // NaN or negative
  step = std::min(std::max(step, 0), kProgressSteps);
  if (step > progress->last_step) {
    progress->last_step = step;
    if (!progress->failure) {
      try {
        (*progress->report)();
      } catch (...) {
        progress->failure = std::current_exception();
      }
    }
  }
  return true;
}

bool decoder_only_text_model(const llama_model* model) {
  return !llama_model_has_encoder(model) && llama_model_has_decoder(model) && !llama_model_is_diffusion(model);
}

}  // namespace

ipc::Json LlamaEngine::inspect(const ipc::Json& capsule) const {
  bool compatible = false;
  try {
    compatible = compatible_capsule(capsule);
  } catch (const std::exception&) {
    compatible = false;  // a lookup into a value of the wrong kind ends the tests
  }
  return ipc::Json{{"compatible", compatible},
                   {"details", {{"profile", compatible ? "stock_gguf_v0" : "invalid_capsule"}}}};
}

void LlamaEngine::load(const std::vector<std::string>& model_paths, const ipc::Json& plan,
                       const ProgressFunction& progress) {
  // Everything up to the reuse test leaves a loaded model as it is.
  if (model_paths.empty() || model_paths.size() > kMaxLoadPaths) {
    throw std::runtime_error("model bundle member count is invalid");
  }
  const AutomaticPlan admitted = admit_plan(plan);

  ggml_backend_dev_t device = nullptr;
  int gpu_layers = 0;
  if (admitted.placement_profile == kPlacementMetal) {
    if (!llama_supports_gpu_offload()) throw std::runtime_error("planned Metal placement is unavailable");
    device = ggml_backend_dev_get(binding_.select(physical_device_ids()));
    gpu_layers = -1;
  }

  RetainedModelPaths bundle(model_paths);

  // The same files under the same placement keep the loaded weights. The files are compared
  // by identity as well as by name: a model replaced under its old path must be read again.
  if (model_ != nullptr && model_files_ == model_paths && plan_placement_profile_ == admitted.placement_profile &&
      retained_paths_ && retained_paths_->same_files_as(bundle)) {
    plan_context_tokens_ = admitted.context_tokens;
    plan_output_tokens_ = admitted.output_tokens;
    plan_output_reserve_band_ = admitted.output_reserve_band;
    return;
  }

  unload();
  if (!accelerator_has_headroom(device, bundle, admitted.context_tokens, admitted.placement_profile)) {
    throw AcceleratorResourceExhausted();
  }

  // A null device list would mean "every device"; the CPU placement passes an empty one.
  ggml_backend_dev_t devices[2] = {device, nullptr};
  LoadProgress load_progress;
  load_progress.report = &progress;
  llama_model_params params = llama_model_default_params();
  params.devices = devices;
  params.n_gpu_layers = gpu_layers;
  params.split_mode = LLAMA_SPLIT_MODE_NONE;
  params.main_gpu = 0;
  params.check_tensors = true;
  params.progress_callback = model_load_progress;
  params.progress_callback_user_data = &load_progress;

  llama_model* model = nullptr;
  if (bundle.paths().size() == 1) {
    model = llama_model_load_from_file(bundle.paths().front().c_str(), params);
  } else {
    std::vector<const char*> paths;
    for (const auto& path : bundle.paths()) paths.push_back(path.c_str());
    model = llama_model_load_from_splits(paths.data(), paths.size(), params);
  }
  if (model == nullptr) {
    if (!accelerator_has_headroom(device, bundle, admitted.context_tokens, admitted.placement_profile)) {
      throw AcceleratorResourceExhausted();
    }
    throw std::runtime_error("llama.cpp could not load the GGUF model");
  }
  if (!decoder_only_text_model(model)) {
    llama_model_free(model);
    throw std::runtime_error("CPU worker v0 requires a decoder-only text model");
  }

  model_ = model;
  model_files_ = model_paths;
  retained_paths_.emplace(std::move(bundle));
  plan_context_tokens_ = admitted.context_tokens;
  plan_output_tokens_ = admitted.output_tokens;
  plan_output_reserve_band_ = admitted.output_reserve_band;
  plan_placement_profile_ = admitted.placement_profile;
  if (load_progress.failure) std::rethrow_exception(load_progress.failure);
}

}  // namespace vorlune::inference
