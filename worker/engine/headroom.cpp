/*
 * Decides whether a GPU can take a model bundle. The bytes needed are the model size, plus a
 * margin, plus a fixed system reserve, and overflow raises an error instead of wrapping. A device
 * passes only as a discrete or integrated GPU whose reported free memory covers that sum.
 * accelerator_has_headroom reads the bound device's type and memory from ggml and applies the same
 * test, but only for the Metal placement.
 */
#include "worker/engine/headroom.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "worker/engine/plan.h"
#include "worker/engine/retained_model_paths.h"

namespace vorlune::inference {

namespace {

constexpr std::uint64_t kMinimumMargin = 805306368;   // 768 MiB
constexpr std::uint64_t kSystemReserve = 2147483648;  // 2 GiB

// Throws instead of wrapping when a + b would exceed the largest 64-bit value.
std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) {
    throw std::runtime_error("accelerator memory estimate overflowed");
  }
  return a + b;
}

}  // namespace

std::uint64_t required_accelerator_bytes(std::uint64_t model_bytes) {
  // Example: for a 4 GiB model a tenth is about 410 MiB, so the margin is 768 MiB and 6.75 GiB are
  // needed in all; a 20 GiB model gets a 2 GiB margin and needs 24 GiB.
  const std::uint64_t margin = std::max(model_bytes / 10, kMinimumMargin);
  return checked_add(checked_add(model_bytes, margin), kSystemReserve);
}

bool device_has_headroom(const std::optional<DeviceMemory>& device, std::uint64_t model_bytes) {
  if (!device) return false;
  if (device->type != GGML_BACKEND_DEVICE_TYPE_GPU && device->type != GGML_BACKEND_DEVICE_TYPE_IGPU) return false;
  // Free memory above total means the figures cannot be trusted, so the device fails.
  if (device->total_bytes < device->free_bytes) return false;
  return device->free_bytes >= required_accelerator_bytes(model_bytes);
}

bool accelerator_has_headroom(ggml_backend_dev_t device, const RetainedModelPaths& bundle,
                              std::uint32_t /*context_tokens: not part of the estimate*/, std::string_view placement) {
  if (placement != kPlacementMetal) return true;
  std::optional<DeviceMemory> memory;
  // A null device leaves memory empty, which fails the test below.
  if (device != nullptr) {
    memory.emplace();
    memory->type = ggml_backend_dev_type(device);
    std::size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    memory->free_bytes = free;
    memory->total_bytes = total;
  }
  // The device is judged before the files are summed, so a device that can never pass
  // does not depend on the bundle's size.
  if (!memory || (memory->type != GGML_BACKEND_DEVICE_TYPE_GPU && memory->type != GGML_BACKEND_DEVICE_TYPE_IGPU) ||
      memory->total_bytes < memory->free_bytes) {
    return false;
  }
  return device_has_headroom(memory, bundle.total_bytes());
}

}  // namespace vorlune::inference
