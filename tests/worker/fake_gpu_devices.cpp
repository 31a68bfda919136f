// Test-only GPU devices for a build of the worker, registered with ggml's device registry
// from the environment at start:
//
//   VORLUNE_TEST_FAKE_GPUS="TYPE:REGISTRY_ID_HEX:FREE_BYTES:TOTAL_BYTES[:no-unified-memory];..."
//
// TYPE is gpu, igpu or accel. The devices report names, memory and a registry id, and stand
// behind the same two registry-id functions that the Metal backend provides on macOS; they
// cannot compute anything (no backend, no buffers), so they serve the binding, PROBE and
// memory rules only. The shipped worker never links this file.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml-backend-impl.h"
#include "worker/engine/metal_registry_id.h"

namespace {

struct FakeGpu {
  std::string name;
  std::string description;
  enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
  std::uint64_t registry_id = 0;
  bool unified_memory = true;
  std::size_t free_bytes = 0;
  std::size_t total_bytes = 0;
};

// Stable addresses: ggml keeps pointers to the device records.
std::deque<FakeGpu> fake_gpus;
std::deque<ggml_backend_device> fake_devices;

FakeGpu& record_of(ggml_backend_dev_t device) { return *static_cast<FakeGpu*>(device->context); }

const char* fake_name(ggml_backend_dev_t device) { return record_of(device).name.c_str(); }
const char* fake_description(ggml_backend_dev_t device) { return record_of(device).description.c_str(); }
void fake_memory(ggml_backend_dev_t device, size_t* free_bytes, size_t* total_bytes) {
  *free_bytes = record_of(device).free_bytes;
  *total_bytes = record_of(device).total_bytes;
}
enum ggml_backend_dev_type fake_type(ggml_backend_dev_t device) { return record_of(device).type; }
void fake_props(ggml_backend_dev_t device, ggml_backend_dev_props* props) {
  props->name = fake_name(device);
  props->description = fake_description(device);
  fake_memory(device, &props->memory_free, &props->memory_total);
  props->type = fake_type(device);
  props->device_id = nullptr;
  props->caps = {};
}
ggml_backend_t fake_init_backend(ggml_backend_dev_t, const char*) { return nullptr; }
ggml_backend_buffer_type_t fake_buffer_type(ggml_backend_dev_t) { return nullptr; }
bool fake_supports_op(ggml_backend_dev_t, const ggml_tensor*) { return false; }
bool fake_supports_buft(ggml_backend_dev_t, ggml_backend_buffer_type_t) { return false; }

const ggml_backend_device_i kFakeDeviceInterface = {
    /*get_name=*/fake_name,
    /*get_description=*/fake_description,
    /*get_memory=*/fake_memory,
    /*get_type=*/fake_type,
    /*get_props=*/fake_props,
    /*init_backend=*/fake_init_backend,
    /*get_buffer_type=*/fake_buffer_type,
    /*get_host_buffer_type=*/nullptr,
    /*buffer_from_host_ptr=*/nullptr,
    /*supports_op=*/fake_supports_op,
    /*supports_buft=*/fake_supports_buft,
    /*offload_op=*/nullptr,
    /*event_new=*/nullptr,
    /*event_free=*/nullptr,
    /*event_synchronize=*/nullptr,
};

const char* fake_reg_name(ggml_backend_reg_t) { return "VorluneTestGPU"; }
size_t fake_reg_device_count(ggml_backend_reg_t) { return fake_devices.size(); }
ggml_backend_dev_t fake_reg_device(ggml_backend_reg_t, size_t index) { return &fake_devices.at(index); }

ggml_backend_reg fake_registration = {
    /*api_version=*/GGML_BACKEND_API_VERSION,
    /*iface=*/{fake_reg_name, fake_reg_device_count, fake_reg_device, nullptr},
    /*context=*/nullptr,
};

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

FakeGpu parse_fake_gpu(const std::string& entry, std::size_t index) {
  const std::vector<std::string> fields = split(entry, ':');
  if (fields.size() != 4 && !(fields.size() == 5 && fields[4] == "no-unified-memory")) {
    throw std::invalid_argument("bad VORLUNE_TEST_FAKE_GPUS entry: " + entry);
  }
  FakeGpu gpu;
  if (fields[0] == "gpu") {
    gpu.type = GGML_BACKEND_DEVICE_TYPE_GPU;
  } else if (fields[0] == "igpu") {
    gpu.type = GGML_BACKEND_DEVICE_TYPE_IGPU;
  } else if (fields[0] == "accel") {
    gpu.type = GGML_BACKEND_DEVICE_TYPE_ACCEL;
  } else {
    throw std::invalid_argument("bad VORLUNE_TEST_FAKE_GPUS type: " + fields[0]);
  }
  gpu.registry_id = std::stoull(fields[1], nullptr, 16);
  gpu.free_bytes = std::stoull(fields[2]);
  gpu.total_bytes = std::stoull(fields[3]);
  gpu.unified_memory = fields.size() == 4;
  gpu.name = "FakeGPU" + std::to_string(index);
  gpu.description = "test GPU without compute";
  return gpu;
}

// Runs before main: the registry must hold the devices before the worker reads it.
[[maybe_unused]] const bool registered = [] {
  const char* listing = std::getenv("VORLUNE_TEST_FAKE_GPUS");
  if (listing == nullptr || *listing == '\0') return false;
  for (const std::string& entry : split(listing, ';')) {
    fake_gpus.push_back(parse_fake_gpu(entry, fake_gpus.size()));
    fake_devices.push_back(ggml_backend_device{kFakeDeviceInterface, &fake_registration, &fake_gpus.back()});
  }
  ggml_backend_register(&fake_registration);
  return true;
}();

}  // namespace

// The same contract as the Metal backend's functions, for the fake devices.
extern "C" std::uint64_t vorlune_ggml_metal_registry_id_v1(ggml_backend_dev_t device) {
  if (device == nullptr) return 0;
  if (ggml_backend_dev_backend_reg(device) != &fake_registration) return 0;
  return vorlune_metal_retained_registry_id_v1(device->context);
}

extern "C" std::uint64_t vorlune_metal_retained_registry_id_v1(void* metal_device_context) {
  if (metal_device_context == nullptr) return 0;
  const FakeGpu& gpu = *static_cast<const FakeGpu*>(metal_device_context);
  return gpu.unified_memory ? gpu.registry_id : 0;
}
