#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::inference {

inline constexpr std::size_t kMaxLibraryDevices = 64;

// "metal-registry:" + 16 lower-case hex digits; registry id 0 means none ("").
std::string metal_resource_id(std::uint64_t registry_id);
// "nvidia-uuid:gpu-" + 8-4-4-4-12 lower-case hex; the all-zero UUID means none ("").
std::string cuda_resource_id(const std::array<std::uint8_t, 16>& uuid);

// The one physical GPU a worker process may use, named by its resource id; the empty id
// means unbound. Fixed at construction.
class PhysicalDeviceBinding {
 public:
  // backend_class is "metal" for every engine of this program; "cuda" is understood only
  // so that its id form can be checked. A malformed non-empty id raises
  // PhysicalDeviceUnavailable.
  PhysicalDeviceBinding(std::string resource_id, std::string_view backend_class);

  // Index of the single listed id equal to the bound one; PhysicalDeviceUnavailable when
  // unbound, when the list is empty or longer than 64, or when there are zero or several.
  std::size_t select(const std::vector<std::string>& resource_ids) const;

  const std::string& resource_id() const { return resource_id_; }

 private:
  std::string resource_id_;
};

// What one library device reports about itself.
struct DeviceRecord {
  std::string device_class;  // "cpu", "gpu", "integrated-gpu", "accelerator", "meta", "unknown"
  std::string name;
  std::string description;
  std::uint64_t memory_free_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::string resource_id;  // "" when the device has none
};

// Class name for a ggml device type value.
std::string device_class_name(int ggml_device_type);

// The resource id of every device of the inference library's registry, in index order.
// More than 64 devices raise PhysicalDeviceUnavailable.
std::vector<std::string> physical_device_ids();

// Every device of the registry with its properties, in index order (same limit).
std::vector<DeviceRecord> library_devices();

}  // namespace vorlune::inference
