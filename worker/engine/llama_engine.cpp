/*
 * Builds the engine with its GPU binding tied to the Metal kind, releases the loaded model and
 * plan, and produces the PROBE document. probe_document lists every device in order and matches
 * the binding against their resource ids. It marks at most the one index the binding selects, and
 * a binding that selects nothing is shown as no bound device rather than as an error.
 */
#include "worker/engine/llama_engine.h"

#include <stdexcept>

namespace vorlune::inference {

namespace {

PhysicalDeviceBinding metal_binding(std::string gpu_binding_id) {
  return PhysicalDeviceBinding(std::move(gpu_binding_id), "metal");
}

}  // namespace

LlamaEngine::LlamaEngine(std::string gpu_binding_id, std::uint32_t admitted_cpu_threads)
    : binding_(metal_binding(std::move(gpu_binding_id))), admitted_cpu_threads_(admitted_cpu_threads) {
  // Zero passes this check and later lets thread_count choose from the affinity mask.
  if (admitted_cpu_threads_ > kMaxAdmittedCpuThreads) {
    throw std::runtime_error("invalid admitted CPU thread count");
  }
}

// The destructor goes through unload, so a loaded llama_model is freed with the engine.
LlamaEngine::~LlamaEngine() { unload(); }

void LlamaEngine::unload() {
  if (model_ != nullptr) {
    llama_model_free(model_);
    model_ = nullptr;
  }
  model_files_.clear();
  retained_paths_.reset();
  // Zeroed plan fields make check_plan refuse any generation until the next load sets a plan.
  plan_context_tokens_ = 0;
  plan_output_tokens_ = 0;
  plan_output_reserve_band_.clear();
  plan_placement_profile_.clear();
}

ipc::Json LlamaEngine::probe() const { return probe_document(library_devices(), binding_); }

ipc::Json probe_document(const std::vector<DeviceRecord>& devices, const PhysicalDeviceBinding& binding) {
  std::vector<std::string> ids;
  ids.reserve(devices.size());
  for (const auto& device : devices) ids.push_back(device.resource_id);

  std::optional<std::size_t> bound_index;
  // bound_index stays empty when select throws, so no device is marked bound.
  try {
    bound_index = binding.select(ids);
  } catch (const PhysicalDeviceUnavailable&) {
    // Unbound, unknown or ambiguous: PROBE shows no bound device rather than failing.
  }

  ipc::Json listed = ipc::Json::array();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const DeviceRecord& device = devices[i];
    listed.push_back(ipc::Json{
        {"class", device.device_class},
        {"name", device.name},
        {"description", device.description},
        {"memory_free_bytes", device.memory_free_bytes},
        {"memory_total_bytes", device.memory_total_bytes},
        {"physical_resource_id", device.resource_id.empty() ? ipc::Json(nullptr) : ipc::Json(device.resource_id)},
        {"physical_resource_bound", bound_index.has_value() && *bound_index == i},
    });
  }
  return ipc::Json{{"devices", std::move(listed)}};
}

}  // namespace vorlune::inference
