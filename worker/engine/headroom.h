#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ggml-backend.h"

namespace vorlune::inference {

class RetainedModelPaths;

// What the memory test reads from a device.
struct DeviceMemory {
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_CPU;
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Bytes a GPU must have free to take a model of `model_bytes`: the model, a working margin
// of a tenth of it but at least 768 MiB, and 2 GiB for the rest of the system.
// "accelerator memory estimate overflowed" when the sum does not fit 64 bits.
std::uint64_t required_accelerator_bytes(std::uint64_t model_bytes);

// The memory test on plain numbers: only a GPU (discrete or integrated) that reports
// consistent figures and has the required bytes free passes.
bool device_has_headroom(const std::optional<DeviceMemory>& device, std::uint64_t model_bytes);

// The memory test for a placement: anything but the Metal placement passes; the Metal
// placement needs the bound device to pass device_has_headroom for the bundle's size.
bool accelerator_has_headroom(ggml_backend_dev_t device, const RetainedModelPaths& bundle, std::uint32_t context_tokens,
                              std::string_view placement);

}  // namespace vorlune::inference
