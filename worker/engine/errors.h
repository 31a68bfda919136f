#pragma once

#include <stdexcept>

namespace vorlune::inference {

// The bound GPU cannot be used: a malformed binding id, no matching device, an ambiguous
// match, or a device list too long to trust. Maps to "physical_device_unavailable".
class PhysicalDeviceUnavailable : public std::runtime_error {
 public:
  PhysicalDeviceUnavailable() : std::runtime_error("the bound physical GPU is unavailable or ambiguous") {}
};

// The bound GPU does not have room for the model. Maps to "resource_exhausted".
class AcceleratorResourceExhausted : public std::runtime_error {
 public:
  AcceleratorResourceExhausted() : std::runtime_error("accelerator resource headroom is exhausted") {}
};

}  // namespace vorlune::inference
