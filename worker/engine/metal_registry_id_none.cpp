// Builds without the Metal backend: no device has a registry id, so every device is
// reported without a resource id and no binding can ever select one.
#include "worker/engine/metal_registry_id.h"

extern "C" std::uint64_t vorlune_ggml_metal_registry_id_v1(ggml_backend_dev_t /*device*/) { return 0; }

extern "C" std::uint64_t vorlune_metal_retained_registry_id_v1(void* /*metal_device_context*/) { return 0; }
