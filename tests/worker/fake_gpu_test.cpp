// GPU binding and PROBE with test-only GPU devices in the worker's device registry.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame_client.h"

namespace {

using nlohmann::json;
using vorlune::testing::RawFrame;
using vorlune::testing::start_initialized_worker;
namespace kind = vorlune::testing::kind;

const std::string kBinary = FAKE_GPU_WORKER_BINARY;

// Starts a worker with the given fake GPU listing and sets VORLUNE_PHYSICAL_GPU_ID, or removes it
// when binding is nullopt. It then sends one PROBE and returns its devices array. wait() closes
// the worker's input, which is expected to end the worker with status 0.
json probe(const std::string& fake_gpus, const std::optional<std::string>& binding) {
  auto worker =
      start_initialized_worker(kBinary, {{"VORLUNE_TEST_FAKE_GPUS", fake_gpus}, {"VORLUNE_PHYSICAL_GPU_ID", binding}});
  worker->send_next(kind::kProbe, 1, json::object());
  const std::optional<RawFrame> result = worker->read_frame();
  if (!result || result->kind != kind::kProbeResult) throw std::runtime_error("no PROBE_RESULT");
  EXPECT_EQ(worker->wait(), 0);
  return result->json()["devices"];
}

// Gives one flag per device in report order, with the CPU device included.
std::vector<bool> bound_flags(const json& devices) {
  std::vector<bool> flags;
  for (const json& device : devices) flags.push_back(device["physical_resource_bound"].get<bool>());
  return flags;
}

TEST(FakeGpuProbe, ReportsDevicesWithTheirIdsAndMemory) {
  const json devices =
      probe("igpu:1a:6442450944:8589934592;gpu:fedcba9876543210:1:2;gpu:77:3:4:no-unified-memory", std::nullopt);
  // The CPU device comes first, then the three fake GPUs in listing order.
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0]["class"], "cpu");
  EXPECT_TRUE(devices[0]["physical_resource_id"].is_null());
  // The registry id 1a is printed as 16 zero-padded hex digits after the metal-registry: prefix,
  // and the name FakeGPU0 counts fake devices from zero.
  EXPECT_EQ(devices[1], json::parse(R"({"class":"integrated-gpu","description":"test GPU without compute",
        "memory_free_bytes":6442450944,"memory_total_bytes":8589934592,"name":"FakeGPU0",
        "physical_resource_bound":false,"physical_resource_id":"metal-registry:000000000000001a"})"));
  EXPECT_EQ(devices[2]["class"], "gpu");
  EXPECT_EQ(devices[2]["physical_resource_id"], "metal-registry:fedcba9876543210");
  EXPECT_TRUE(devices[3]["physical_resource_id"].is_null()) << "a GPU without unified memory has no id";
  EXPECT_EQ(bound_flags(devices), (std::vector<bool>{false, false, false, false}));
}

TEST(FakeGpuProbe, BindingMarksExactlyOneMatchingDevice) {
  const std::string two = "igpu:1a:10:20;gpu:2b:30:40";
  // Index 0 is the CPU, so a match on the second listed GPU sets the third flag.
  EXPECT_EQ(bound_flags(probe(two, "metal-registry:000000000000002b")), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(bound_flags(probe(two, "metal-registry:000000000000001a")), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(bound_flags(probe(two, "metal-registry:000000000000003c")), (std::vector<bool>{false, false, false}))
      << "an id that matches no device binds nothing";
  EXPECT_EQ(bound_flags(probe("igpu:1a:10:20;igpu:1a:10:20", "metal-registry:000000000000001a")),
            (std::vector<bool>{false, false, false}))
      << "two devices with one id make the binding ambiguous";
  // A device without unified memory reports no registry id, so the id it was listed with cannot
  // bind it.
  EXPECT_EQ(bound_flags(probe("igpu:1a:10:20:no-unified-memory", "metal-registry:000000000000001a")),
            (std::vector<bool>{false, false}));
}

// Builds ids from the decimal numbers 1..count, which the device parser reads as hex; that keeps
// them distinct. For example, a count of 2 gives igpu:1:1:2;igpu:2:1:2.
std::string fake_gpu_list(int count) {
  std::string list;
  for (int i = 1; i <= count; ++i) list += (i > 1 ? ";" : "") + std::string("igpu:") + std::to_string(i) + ":1:2";
  return list;
}

TEST(FakeGpuProbe, MoreThanSixtyFourDevicesFailProbe) {
  // The CPU device plus 63 test GPUs is the most a worker accepts.
  EXPECT_EQ(probe(fake_gpu_list(63), std::nullopt).size(), 64u);

  auto worker = start_initialized_worker(kBinary, {{"VORLUNE_TEST_FAKE_GPUS", fake_gpu_list(64)}});
  worker->send_next(kind::kProbe, 5, json::object());
  const std::optional<RawFrame> reply = worker->read_frame();
  ASSERT_TRUE(reply.has_value());
  // The worker answers the over-limit PROBE with an ERROR under the same request id and stays up.
  // The PING after it still gets a PONG, and the worker exits 0 without writing to stderr.
  EXPECT_EQ(reply->kind, kind::kError);
  EXPECT_EQ(reply->request_id, 5u);
  EXPECT_EQ(reply->payload, "{\"code\":\"physical_device_unavailable\"}\n");
  worker->send_next(kind::kPing, 6, json::object());
  EXPECT_EQ(worker->read_frame()->kind, kind::kPong);
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->stderr_text(), "");
}

}  // namespace
