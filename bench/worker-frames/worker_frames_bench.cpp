// Worker frame benchmark.
//
//   bench_worker_frames [round_trips] [frames]
//
// 1. PING round trips per second through the built worker, beside the same frame bytes echoed
//    back by `cat` over the same kind of pipes (the cost of the pipes and processes alone).
// 2. Frame write throughput of the codec (canonical control payloads and token deltas) into
//    /dev/null, beside writing the identical pre-encoded bytes with one flush per frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame_client.h"
#include "worker/ipc/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorlune::inference::ipc::Frame;
using vorlune::inference::ipc::Json;
using vorlune::inference::ipc::Kind;
using vorlune::testing::WorkerProcess;
namespace kind = vorlune::testing::kind;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double worker_ping_rate(int round_trips) {
  auto worker = vorlune::testing::start_initialized_worker(WORKER_BINARY);
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    worker->send_next(kind::kPing, static_cast<std::uint64_t>(i), Json::object());
    const auto pong = worker->read_frame();
    if (!pong || pong->kind != kind::kPong) {
      std::fprintf(stderr, "worker did not answer PING %d\n", i);
      std::exit(1);
    }
  }
  const double rate = round_trips / seconds_since(start);
  worker->wait();
  return rate;
}

// The same request bytes through `cat`, reading back as many bytes as a PONG frame has.
double cat_echo_rate(int round_trips) {
  WorkerProcess cat("/bin/cat", {}, {});
  const std::string request = vorlune::testing::encode_frame(kind::kPing, 1, 1, "{}\n");
  const auto start = Clock::now();
  for (int i = 0; i < round_trips; ++i) {
    cat.write_raw(request);
    const auto echoed = cat.read_frame();
    if (!echoed) std::exit(1);
  }
  const double rate = round_trips / seconds_since(start);
  cat.wait();
  return rate;
}

struct Throughput {
  double codec_mb_s;
  double raw_mb_s;
};

Throughput write_throughput(const Frame& frame, int count) {
  std::ofstream sink("/dev/null", std::ios::binary);
  std::string encoded;
  {
    std::ostringstream once;
    vorlune::inference::ipc::write_frame(once, frame);
    encoded = once.str();
  }
  const double megabytes = static_cast<double>(encoded.size()) * count / 1e6;

  auto start = Clock::now();
  for (int i = 0; i < count; ++i) vorlune::inference::ipc::write_frame(sink, frame);
  const double codec = megabytes / seconds_since(start);

  start = Clock::now();
  for (int i = 0; i < count; ++i) {
    sink.write(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    sink.flush();
  }
  const double raw = megabytes / seconds_since(start);
  return {codec, raw};
}

}  // namespace

int main(int argc, char** argv) {
  const int round_trips = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 200000;

  const double worker_rate = worker_ping_rate(round_trips);
  const double cat_rate = cat_echo_rate(round_trips);
  std::printf("ping round trips: worker %.0f/s, cat echo %.0f/s, ratio %.2f\n", worker_rate, cat_rate,
              worker_rate / cat_rate);

  Frame delta;
  delta.kind = Kind::TokenDelta;
  delta.payload = std::string(64, 't');
  Frame control;
  control.kind = Kind::State;
  control.payload = Json{{"state", std::string(1000, 's')}, {"detail", Json::array({1, 2, 3, "x"})}};
  Frame large;
  large.kind = Kind::ProbeResult;
  large.payload = Json{{"blob", std::string(256 * 1024, 'b')}};

  struct Row {
    const char* name;
    const Frame* frame;
    int count;
  };
  for (const Row& row : {Row{"token delta 64 B", &delta, frames}, Row{"control ~1 KiB", &control, frames},
                         Row{"control 256 KiB", &large, std::max(1, frames / 200)}}) {
    const Throughput t = write_throughput(*row.frame, row.count);
    std::printf("frame writes, %s: codec %.1f MB/s, raw write %.1f MB/s, ratio %.2f\n", row.name, t.codec_mb_s,
                t.raw_mb_s, t.codec_mb_s / t.raw_mb_s);
  }
  return 0;
}
