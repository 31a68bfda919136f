#pragma once

#include <cstdint>

#include "ggml-backend.h"

// A Metal device's registry id, read from the Metal backend's own device record; 0 when
// the device is not a Metal device, has no unified memory, or there is no Metal at all.
extern "C" {
std::uint64_t vorlune_ggml_metal_registry_id_v1(ggml_backend_dev_t device);
std::uint64_t vorlune_metal_retained_registry_id_v1(void* metal_device_context);
}
