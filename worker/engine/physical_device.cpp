/*
 * Turns the inference library's device registry into resource ids and device records, and checks a
 * worker's bound id against them. A device's id comes from its Metal registry id through
 * metal_resource_id. cuda_resource_id only builds the UUID form that well_formed can check.
 * PhysicalDeviceBinding validates its id at construction, and select matches it against a list
 * like the one physical_device_ids returns, which follows the same index order as library_devices.
 * Both enumerations go through checked_device_count, so a registry with more than
 * kMaxLibraryDevices devices raises PhysicalDeviceUnavailable before any device is read.
 */
#include "worker/engine/physical_device.h"

#include <cstdio>

#include "common/text.h"
#include "ggml-backend.h"
#include "worker/engine/errors.h"
#include "worker/engine/metal_registry_id.h"

namespace vorlune::inference {

namespace {

constexpr std::string_view kMetalPrefix = "metal-registry:";
constexpr std::string_view kCudaPrefix = "nvidia-uuid:gpu-";

// Accepts only the exact shape that metal_resource_id or cuda_resource_id produce. Metal needs the
// prefix plus 16 hex digits; cuda needs 36 characters with dashes at body positions 8, 13, 18 and
// 23. Upper-case hex is refused, and so is a body with no nonzero digit, because the producers
// return "" in that case instead of an id.
bool well_formed(std::string_view id, std::string_view backend_class) {
    std::string_view prefix;
    std::size_t digits = 0;
    const bool cuda = backend_class == "cuda";
    if (backend_class == "metal") {
        prefix = kMetalPrefix;
        digits = 16;
    } else if (cuda) {
        prefix = kCudaPrefix;
        digits = 36;
    } else {
        return false;
    }
    if (id.size() != prefix.size() + digits || id.substr(0, prefix.size()) != prefix) return false;
    const std::string_view body = id.substr(prefix.size());
    bool any_nonzero = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // In the cuda form the dash positions are handled before the hex check, so they count
        // toward neither the digit check nor any_nonzero.
        if (cuda && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (body[i] != '-') return false;
            continue;
        }
        if (!is_lower_hex_digit(body[i])) return false;
        if (body[i] != '0') any_nonzero = true;
    }
    return any_nonzero;
}

std::size_t checked_device_count() {
    const std::size_t count = ggml_backend_dev_count();
    // The count is checked before any device is fetched, so neither enumeration can build a list
    // longer than select will accept.
    if (count > kMaxLibraryDevices) throw PhysicalDeviceUnavailable();
    return count;
}

std::string device_resource_id(ggml_backend_dev_t device) {
    // A device for which the Metal query yields 0 gets "" here; in a build without Metal this is
    // every device.
    return metal_resource_id(vorlune_ggml_metal_registry_id_v1(device));
}

}  // namespace

std::string metal_resource_id(std::uint64_t registry_id) {
    if (registry_id == 0) return "";
    char digits[17];
    // %016llx zero-pads to exactly 16 lower-case digits, the fixed width well_formed demands; for
    // example, registry id 0x1a gives "000000000000001a". The 17-byte buffer holds those digits
    // plus the terminator.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(registry_id));
    return std::string(kMetalPrefix) + digits;
}

std::string cuda_resource_id(const std::array<std::uint8_t, 16>& uuid) {
    bool any_nonzero = false;
    std::string id(kCudaPrefix);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, and each byte adds two digits, which gives the
        // 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id += to_hex(std::span<const std::uint8_t>(&uuid[i], 1));
        any_nonzero = any_nonzero || uuid[i] != 0;
    }
    return any_nonzero ? id : "";
}

PhysicalDeviceBinding::PhysicalDeviceBinding(std::string resource_id, std::string_view backend_class)
    : resource_id_(std::move(resource_id)) {
    // An empty id skips validation, so an unbound binding can always be constructed; only select
    // refuses it.
    if (!resource_id_.empty() && !well_formed(resource_id_, backend_class)) throw PhysicalDeviceUnavailable();
}

std::size_t PhysicalDeviceBinding::select(const std::vector<std::string>& resource_ids) const {
    if (resource_id_.empty() || resource_ids.empty() || resource_ids.size() > kMaxLibraryDevices) {
        throw PhysicalDeviceUnavailable();
    }
    std::size_t matches = 0;
    std::size_t index = 0;
    // Every match is counted instead of stopping at the first, so two devices reporting the same
    // id are refused as ambiguous rather than one being picked.
    for (std::size_t i = 0; i < resource_ids.size(); ++i) {
        if (resource_ids[i] == resource_id_) {
            ++matches;
            index = i;
        }
    }
    if (matches != 1) throw PhysicalDeviceUnavailable();
    return index;
}

std::string device_class_name(int ggml_device_type) {
    switch (ggml_device_type) {
        case GGML_BACKEND_DEVICE_TYPE_CPU: return "cpu";
        case GGML_BACKEND_DEVICE_TYPE_GPU: return "gpu";
        case GGML_BACKEND_DEVICE_TYPE_IGPU: return "integrated-gpu";
        case GGML_BACKEND_DEVICE_TYPE_ACCEL: return "accelerator";
        case GGML_BACKEND_DEVICE_TYPE_META: return "meta";
        // Any type value outside the five known ones maps to "unknown".
        default: return "unknown";
    }
}

std::vector<std::string> physical_device_ids() {
    const std::size_t count = checked_device_count();
    std::vector<std::string> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(device_resource_id(ggml_backend_dev_get(i)));
    return ids;
}

std::vector<DeviceRecord> library_devices() {
    const std::size_t count = checked_device_count();
    std::vector<DeviceRecord> devices;
    devices.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        ggml_backend_dev_t device = ggml_backend_dev_get(i);
        size_t free_bytes = 0;
        size_t total_bytes = 0;
        // Both values start at 0, so the record holds 0 for any value the backend leaves
        // unwritten.
        ggml_backend_dev_memory(device, &free_bytes, &total_bytes);
        const char* name = ggml_backend_dev_name(device);
        const char* description = ggml_backend_dev_description(device);
        // A null name or description becomes "", since a std::string cannot be built from a null
        // pointer.
        devices.push_back(DeviceRecord{
            .device_class = device_class_name(static_cast<int>(ggml_backend_dev_type(device))),
            .name = name ? name : "",
            .description = description ? description : "",
            .memory_free_bytes = free_bytes,
            .memory_total_bytes = total_bytes,
            .resource_id = device_resource_id(device),
        });
    }
    return devices;
}

}  // namespace vorlune::inference
