// The memory test of a GPU placement, through the test build of the worker whose registry
// holds GPU devices that report memory but cannot compute. Sparse files stand in for large
// models: the test reads only their sizes, and llama.cpp refuses their empty contents.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "worker_host.h"

namespace vorlune::testing {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;
const std::string kFakeGpuWorker = FAKE_GPU_WORKER_BINARY;
const std::string kBoundId = "metal-registry:000000000000001a";

json metal_plan() {
  json plan = cpu_plan();
  plan["placement_profile"] = "metal-full-v0";
  return plan;
}

class GpuMemory : public ::testing::Test {
 protected:
  std::string sparse(const std::string& name, std::uint64_t bytes) {
    const std::string path = dir_.file(name);
    std::ofstream(path).close();
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    return path;
  }
  static Worker worker_with(const std::string& devices, const std::optional<std::string>& binding = kBoundId) {
    return Worker(kFakeGpuWorker, {{"VORLUNE_TEST_FAKE_GPUS", devices}, {"VORLUNE_PHYSICAL_GPU_ID", binding}});
  }
  static void expect_not_loadable(Worker& worker, const Reply& reply) {
    // The memory test passed; the library then refuses the empty file.
    EXPECT_EQ(reply.error_code(), "operation_failed");
    EXPECT_NE(worker.stderr_text().find("worker operation failed: llama.cpp could not load the GGUF model\n"),
              std::string::npos);
  }
  TempDir dir_;
};

TEST_F(GpuMemory, SixGibFreeTakesThreeGibButNotThreeAndAHalf) {
  const std::string six_free = "gpu:1a:" + std::to_string(6 * GiB) + ":" + std::to_string(8 * GiB);
  Worker worker = worker_with(six_free);
  expect_not_loadable(worker, worker.load({sparse("three.gguf", 3 * GiB)}, metal_plan()));
  EXPECT_EQ(worker.load({sparse("more.gguf", 3 * GiB + GiB / 2)}, metal_plan()).error_code(), "resource_exhausted");
  // A split bundle counts all its members: 3.25 GiB + 0.75 + 2 is exactly the 6 GiB free.
  expect_not_loadable(worker,
                      worker.load({sparse("a.gguf", 3 * GiB / 2), sparse("b.gguf", 7 * GiB / 4)}, metal_plan()));
  EXPECT_EQ(worker.load({sparse("c.gguf", 3 * GiB / 2), sparse("d.gguf", 7 * GiB / 4 + 1)}, metal_plan()).error_code(),
            "resource_exhausted");
  // Large models need a tenth of their size as margin, not 768 MiB: 40 + 4 + 2 > 45.
  Worker large = worker_with("igpu:1a:" + std::to_string(45 * GiB) + ":" + std::to_string(64 * GiB));
  EXPECT_EQ(large.load({sparse("forty.gguf", 40 * GiB)}, metal_plan()).error_code(), "resource_exhausted");
  expect_not_loadable(large, large.load({sparse("thirty-eight.gguf", 38 * GiB)}, metal_plan()));
}

TEST_F(GpuMemory, DeviceKindsAndFiguresThatNeverPass) {
  const std::string small = sparse("small.gguf", GiB);
  // The accelerator is bound; the GPU beside it only makes offloading available.
  for (const std::string& devices : {"gpu:2b:1:1;accel:1a:" + std::to_string(64 * GiB) + ":" + std::to_string(64 * GiB),
                                     "gpu:1a:" + std::to_string(64 * GiB) + ":" + std::to_string(32 * GiB)}) {
    Worker worker = worker_with(devices);
    EXPECT_EQ(worker.load({small}, metal_plan()).error_code(), "resource_exhausted") << devices;
  }
}

TEST_F(GpuMemory, UnboundOrUnknownGpuIsUnavailable) {
  const std::string devices = "gpu:1a:" + std::to_string(64 * GiB) + ":" + std::to_string(64 * GiB);
  const std::string small = sparse("small.gguf", GiB);
  for (const std::optional<std::string>& binding :
       {std::optional<std::string>(), std::optional<std::string>("metal-registry:00000000000000ff")}) {
    Worker worker = worker_with(devices, binding);
    EXPECT_EQ(worker.load({small}, metal_plan()).error_code(), "physical_device_unavailable");
  }
}

TEST_F(GpuMemory, ExhaustedLoadLeavesNoModelButCpuPlacementIgnoresTheGpu) {
  const std::string model = make_tiny_model(dir_.file("tiny.gguf"), {"--chat-template-file", stock_template_path()})[0];
  Worker worker = worker_with("gpu:1a:1024:2048");
  // The CPU placement loads beside a GPU without memory.
  ASSERT_EQ(worker.load({model}, cpu_plan()).last().kind, kind::kAck);
  EXPECT_EQ(worker.load({model}, metal_plan()).error_code(), "resource_exhausted");
  const Reply generated = worker.generate(envelope("Hi"), reproducible());
  EXPECT_EQ(generated.error_code(), "generation_failed");
  EXPECT_NE(worker.stderr_text().find("generation failed: no model is loaded\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlune::testing
