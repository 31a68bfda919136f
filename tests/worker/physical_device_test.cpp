// Resource ids, GPU binding, device selection and the PROBE document.
#include "worker/engine/physical_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "worker/engine/errors.h"
#include "worker/engine/llama_engine.h"

namespace {

using vorlune::inference::cuda_resource_id;
using vorlune::inference::device_class_name;
using vorlune::inference::DeviceRecord;
using vorlune::inference::LlamaEngine;
using vorlune::inference::metal_resource_id;
using vorlune::inference::PhysicalDeviceBinding;
using vorlune::inference::PhysicalDeviceUnavailable;
using vorlune::inference::probe_document;

TEST(ResourceId, MetalFormIsSixteenLowerCaseDigits) {
  // A registry id of 0 gives no resource id; others are written as 16 zero-padded lowercase hex
  // digits, so 0x1000000A1 becomes 00000001000000a1.
  EXPECT_EQ(metal_resource_id(0), "");
  EXPECT_EQ(metal_resource_id(1), "metal-registry:0000000000000001");
  EXPECT_EQ(metal_resource_id(0x1000000A1ull), "metal-registry:00000001000000a1");
  EXPECT_EQ(metal_resource_id(0xFEDCBA9876543210ull), "metal-registry:fedcba9876543210");
}

TEST(ResourceId, CudaFormIsAHyphenatedUuid) {
  EXPECT_EQ(cuda_resource_id({}), "");
  // The 16 bytes are printed as lowercase hex in groups of 8, 4, 4, 4 and 12 digits.
  EXPECT_EQ(cuda_resource_id(
                {0x01, 0x23, 0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}),
            "nvidia-uuid:gpu-0123abcd-ef01-4567-89ab-0123456789ab");
  std::array<std::uint8_t, 16> last_only{};
  last_only[15] = 1;
  // A single nonzero final byte is enough for a non-empty id.
  EXPECT_EQ(cuda_resource_id(last_only), "nvidia-uuid:gpu-00000000-0000-0000-0000-000000000001");
}

TEST(Binding, WellFormedIdsPerClass) {
  struct Case {
    std::string id;
    const char* backend_class;
    bool accepted;
  };
  const std::string cuda_good = "nvidia-uuid:gpu-0123abcd-ef01-4567-89ab-0123456789ab";
  // An empty id is accepted for any class. Otherwise the table requires a prefix that matches the
  // class, lowercase hex, the exact digit count, a hyphen at each group boundary and a nonzero
  // value; class "cpu" refuses even a well-formed metal id.
  const std::vector<Case> cases = {
      {"", "metal", true},
      {"", "anything", true},
      {"metal-registry:00000001000000a1", "metal", true},
      {"metal-registry:0000000000000000", "metal", false},
      {"metal-registry:00000001000000A1", "metal", false},
      {"metal-registry:00000001000000a", "metal", false},
      {"metal-registry:00000001000000a10", "metal", false},
      {"metal-registry:00000001000000g1", "metal", false},
      {"Metal-registry:00000001000000a1", "metal", false},
      {" metal-registry:00000001000000a1", "metal", false},
      {cuda_good, "metal", false},
      {"metal-registry:00000001000000a1", "cuda", false},
      {cuda_good, "cuda", true},
      {"nvidia-uuid:gpu-00000000-0000-0000-0000-000000000000", "cuda", false},
      {"nvidia-uuid:gpu-0123abcd0ef01-4567-89ab-0123456789ab", "cuda", false},
      {"nvidia-uuid:gpu-0123abcd-ef01-4567-89ab-0123456789AB", "cuda", false},
      {"nvidia-uuid:gpu-0123abcd-ef01-4567-89ab-0123456789a", "cuda", false},
      {"metal-registry:00000001000000a1", "cpu", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.backend_class);
    if (c.accepted) {
      // An accepted binding keeps the id text unchanged.
      EXPECT_EQ(PhysicalDeviceBinding(c.id, c.backend_class).resource_id(), c.id);
    } else {
      EXPECT_THROW(PhysicalDeviceBinding(c.id, c.backend_class), PhysicalDeviceUnavailable);
    }
  }
}

TEST(Binding, SelectFindsExactlyOneMatch) {
  const std::string a = "metal-registry:00000000000000aa";
  const std::string b = "metal-registry:00000000000000bb";
  const PhysicalDeviceBinding bound(a, "metal");
  // select returns the index of the one entry equal to the bound id, 1 for {"", a}; no match, an
  // empty list or a second equal entry all throw.
  EXPECT_EQ(bound.select({"", a}), 1u);
  EXPECT_EQ(bound.select({a, b, ""}), 0u);
  EXPECT_THROW(bound.select({}), PhysicalDeviceUnavailable);
  EXPECT_THROW(bound.select({b, ""}), PhysicalDeviceUnavailable);
  EXPECT_THROW(bound.select({a, b, a}), PhysicalDeviceUnavailable) << "ambiguous";

  // 64 entries are accepted with the match at index 63; adding a 65th entry throws even though the
  // match is still unique.
  std::vector<std::string> sixty_four(64, "");
  sixty_four[63] = a;
  EXPECT_EQ(bound.select(sixty_four), 63u);
  sixty_four.push_back(b);
  EXPECT_THROW(bound.select(sixty_four), PhysicalDeviceUnavailable) << "more than 64 devices";

  const PhysicalDeviceBinding unbound("", "metal");
  // A binding with an empty id never selects, not even an entry whose id is also empty.
  EXPECT_THROW(unbound.select({"", a}), PhysicalDeviceUnavailable);
  EXPECT_THROW(unbound.select({""}), PhysicalDeviceUnavailable) << "unbound never matches a device without id";
}

TEST(DeviceClass, NamesForGgmlDeviceTypes) {
  const std::vector<std::string> expected = {"cpu", "gpu", "integrated-gpu", "accelerator", "meta", "unknown"};
  // Integers 0 to 5 map to these names in order; anything outside, such as -1, gives "unknown".
  for (int type = 0; type < 6; ++type) EXPECT_EQ(device_class_name(type), expected[type]);
  EXPECT_EQ(device_class_name(-1), "unknown");
}

DeviceRecord record(const std::string& device_class, const std::string& id) {
  // The probe output below shows the 6 as memory_free_bytes and the 8 as memory_total_bytes.
  return DeviceRecord{device_class, device_class + "-name", device_class + " description", 6, 8, id};
}

std::vector<bool> bound_flags(const vorlune::inference::ipc::Json& document) {
  std::vector<bool> flags;
  // One flag per device, in probe order, taken from physical_resource_bound.
  for (const auto& device : document["devices"]) flags.push_back(device["physical_resource_bound"].get<bool>());
  return flags;
}

TEST(Probe, MarksOnlyAnUnambiguousMatch) {
  const std::string a = "metal-registry:00000000000000aa";
  const std::string b = "metal-registry:00000000000000bb";
  const PhysicalDeviceBinding bound(a, "metal");
  const PhysicalDeviceBinding unbound("", "metal");

  // Only the one gpu whose id equals the bound id is marked.
  EXPECT_EQ(bound_flags(probe_document({record("cpu", ""), record("gpu", a), record("gpu", b)}, bound)),
            (std::vector<bool>{false, true, false}));
  EXPECT_EQ(bound_flags(probe_document({record("gpu", a), record("integrated-gpu", a)}, bound)),
            (std::vector<bool>{false, false}))
      << "two devices with the same id: none is bound";
  // A bound id that no device has marks nothing, and so does an unbound binding; probe_document
  // does not throw in these cases, unlike select.
  EXPECT_EQ(bound_flags(probe_document({record("cpu", ""), record("gpu", b)}, bound)),
            (std::vector<bool>{false, false}));
  EXPECT_EQ(bound_flags(probe_document({record("cpu", ""), record("gpu", a)}, unbound)),
            (std::vector<bool>{false, false}));
  // With no devices the document is just an empty devices array.
  EXPECT_EQ(probe_document({}, bound),
            (vorlune::inference::ipc::Json{{"devices", vorlune::inference::ipc::Json::array()}}));
}

TEST(Probe, DeviceObjectHasExactlyItsSevenMembers) {
  const std::string a = "metal-registry:00000000000000aa";
  const auto document = probe_document({record("cpu", ""), record("gpu", a)}, PhysicalDeviceBinding(a, "metal"));
  // Canonical output shows each device's seven members in sorted order, with an empty resource id
  // written as null rather than as an empty string.
  EXPECT_EQ(vorlune::inference::ipc::canonical_control_json(document),
            "{\"devices\":[{\"class\":\"cpu\",\"description\":\"cpu description\",\"memory_free_bytes\":6,"
            "\"memory_total_bytes\":8,\"name\":\"cpu-name\",\"physical_resource_bound\":false,"
            "\"physical_resource_id\":null},{\"class\":\"gpu\",\"description\":\"gpu description\","
            "\"memory_free_bytes\":6,\"memory_total_bytes\":8,\"name\":\"gpu-name\",\"physical_resource_bound\":true,"
            "\"physical_resource_id\":\"metal-registry:00000000000000aa\"}]}\n");
}

TEST(Probe, LibraryDevicesHereHaveNoResourceId) {
  // In this environment the library reports at least one device, and none of them carries a
  // resource id.
  const auto ids = vorlune::inference::physical_device_ids();
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) EXPECT_EQ(id, "");
}

TEST(Engine, ConstructionChecksBindingAndThreadCount) {
  // 0 and 4096 threads are admitted; 4097 is refused with a plain runtime_error carrying its own
  // message.
  EXPECT_NO_THROW(LlamaEngine("", 0));
  EXPECT_NO_THROW(LlamaEngine("metal-registry:00000000000000aa", 4096));
  try {
    LlamaEngine engine("", 4097);
    ADD_FAILURE() << "4097 threads admitted";
  } catch (const PhysicalDeviceUnavailable&) {
    ADD_FAILURE() << "wrong error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "invalid admitted CPU thread count");
  }
  // Uppercase hex is refused when the engine is constructed, before any model is loaded, and so is
  // this cuda-form id.
  EXPECT_THROW(LlamaEngine("metal-registry:00000000000000AA", 0), PhysicalDeviceUnavailable);
  EXPECT_THROW(LlamaEngine("nvidia-uuid:gpu-0123abcd-ef01-4567-89ab-0123456789ab", 0), PhysicalDeviceUnavailable);
}

TEST(Engine, UnloadWithoutModelIsHarmless) {
  LlamaEngine engine("", 0);
  // unload may be called with nothing loaded, and called again; loaded() stays false.
  engine.unload();
  engine.unload();
  EXPECT_FALSE(engine.loaded());
}

}  // namespace
