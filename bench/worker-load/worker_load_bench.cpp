// Model load benchmark.
//
//   bench_worker_load [runs]
//
// Makes a random-weight model of a few hundred MiB (make-tiny-gguf, F16), then times, in
// turns, LOAD "cpu-v0" through the built worker (from the LOAD frame to its ACK, tensor
// checks on) and a plain llama.cpp load of the same file with the same parameters
// (llama_model_load_from_file, CPU only, check_tensors on). Prints the best time of each
// and the ratio. The first round warms the page cache and is not counted.
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "frame_client.h"
#include "tiny_model.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace kind = vorlune::testing::kind;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double worker_load(const std::string& path) {
  auto worker = vorlune::testing::start_initialized_worker(WORKER_BINARY);
  const json plan = {{"profile", "auto-text-v0"},
                     {"context_tokens", 1024},
                     {"output_tokens", 64},
                     {"output_reserve_band", "instant-short-v0"},
                     {"placement_profile", "cpu-v0"}};
  const auto start = Clock::now();
  worker->send_next(kind::kLoad, 1, json{{"model_files", {path}}, {"plan", plan}});
  for (;;) {
    const auto frame = worker->read_frame(std::chrono::minutes(10));
    if (!frame || frame->kind == kind::kError) {
      std::fprintf(stderr, "worker LOAD failed\n");
      std::exit(1);
    }
    if (frame->kind == kind::kAck) break;
  }
  const double elapsed = seconds_since(start);
  worker->close_input();
  worker->wait();
  return elapsed;
}

double plain_load(const std::string& path) {
  ggml_backend_dev_t no_devices[] = {nullptr};
  llama_model_params params = llama_model_default_params();
  params.devices = no_devices;
  params.n_gpu_layers = 0;
  params.check_tensors = true;
  const auto start = Clock::now();
  llama_model* model = llama_model_load_from_file(path.c_str(), params);
  const double elapsed = seconds_since(start);
  if (!model) {
    std::fprintf(stderr, "plain load failed\n");
    std::exit(1);
  }
  llama_model_free(model);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();

  vorlune::testing::TempDir dir;
  const std::string path = vorlune::testing::make_tiny_model(
      dir.file("bench.gguf"),
      {"--embedding", "512", "--heads", "8", "--feed-forward", "1408", "--layers", "4", "--f16", "--seed", "3"})[0];
  const double mib = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);

  worker_load(path);  // page cache
  plain_load(path);
  double worker_best = std::numeric_limits<double>::max(), plain_best = worker_best;
  for (int i = 0; i < runs; ++i) {
    worker_best = std::min(worker_best, worker_load(path));
    plain_best = std::min(plain_best, plain_load(path));
  }
  std::printf("model: %.1f MiB, F16, check_tensors on, best of %d\n", mib, runs);
  std::printf("worker LOAD (frames, process already started): %.3f s\n", worker_best);
  std::printf("plain llama_model_load_from_file:              %.3f s\n", plain_best);
  std::printf("ratio worker/plain: %.3f\n", worker_best / plain_best);
  llama_backend_free();
  return 0;
}
