// Two measurements of the worker's runner modes, each beside its peer in the same run:
//  1. the model-object check (hashing every object of the model pack) against sha256sum of the
//     same file;
//  2. runner mode against consumer mode on the same job of a small scripted model.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "installation_fixture.h"
#include "tiny_model.h"
#include "worker/compute/installed_files.h"
#include "worker/compute/job_documents.h"

namespace {

namespace fs = std::filesystem;
// One GiB; written in 1 MiB pieces this is 1024 writes, and the MiB/s figures below divide 1024
// MiB by the time taken.
constexpr std::size_t kObjectBytes = std::size_t{1} << 30;

// Runs `run` three times and keeps the shortest wall time on the steady clock; the 1e9-second
// start is replaced by the first real round.
double best_seconds(const std::function<void()>& run) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Any non-zero status ends the whole bench with exit code 1, so a failed command never reports a
// time.
void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", command.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Takes exactly one argument, the worker executable. It is made absolute because the job commands
// change into the installation's bin folder before running it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORKER\n", argv[0]);
    return 2;
  }
  const std::string worker = fs::absolute(argv[1]).string();
  vorlune::testing::TempDir dir;
  const std::string tmpl = "{% for message in messages %}<|im_start|>{{ message.role }}{% endfor %}";

  // 1. Model-object check.
  {
    const std::string object = dir.file("large.gguf");
    {
      std::ofstream out(object, std::ios::binary);
      // The object is filled 1 MiB at a time with bytes from a shift-and-xor generator, so its
      // content is not one repeated byte.
      std::string piece(1 << 20, '\0');
      std::uint64_t x = 0x9e3779b97f4a7c15ULL;
      for (std::size_t written = 0; written < kObjectBytes; written += piece.size()) {
        for (auto& c : piece) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      }
    }
    vorlune::testing::InstallationSpec spec;
    spec.model_sources = {object};
    spec.chat_template = tmpl;
    const vorlune::testing::Installation installation(dir.path() / "hash-root", spec);
    // The source file goes once the installation is built; sha256sum reads the installed object at
    // object_path(0), not this file.
    fs::remove(object);
    const auto profile = vorlune::inference::compute::parse_profile(read_file(installation.profile_path()));
    const std::string root = fs::canonical(installation.root()).string();
    const std::string installed = installation.object_path(0).string();

    // Both sides take the best of three rounds over the same object; sha256sum's output is thrown
    // away, so only the hashing is timed.
    const double peer = best_seconds([&] { shell("sha256sum '" + installed + "' >/dev/null"); });
    const double ours = best_seconds([&] { vorlune::inference::compute::verify_model_pack(root, profile); });
    // Ratio example: 1024 MiB checked in 1.0 s against 0.9 s for sha256sum gives 1.11, within the
    // printed target.
    const double mib = kObjectBytes / (1024.0 * 1024.0);
    std::printf("model-object check: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
    std::printf("sha256sum:          %.3f s (%.0f MiB/s)\n", peer, mib / peer);
    std::printf("ratio check/sha256sum: %.2f (target at most 1.20)\n\n", ours / peer);
  }

  // 2. Runner against consumer on one job.
  {
    const auto model = vorlune::testing::make_tiny_model(
        dir.file("chain.gguf"), {"--chat-template", tmpl, "--chain", "198,1234,5678,42,151645"})[0];
    vorlune::testing::InstallationSpec spec;
    spec.model_sources = {model};
    spec.chat_template = tmpl;
    const vorlune::testing::Installation installation(dir.path() / "job-root", spec);
    const fs::path request = dir.path() / "request.bin";
    const fs::path response = dir.path() / "response.bin";
    // The request is written once, and both modes read the same bytes.
    std::ofstream(request, std::ios::binary) << installation.request_stream();
    // The variable is placed in front of the worker command, so it holds only for that command.
    const std::string env = "VORLUNE_WORKER_SHA256=" + installation.worker_identity + " ";
    const std::string in_bin = "cd '" + installation.bin().string() + "' && ";
    const double runner = best_seconds([&] {
      shell(in_bin + env + "'" + worker + "' ravave-dozized-runner-v1 <'" + request.string() + "' >'" +
            response.string() + "' 2>/dev/null");
    });
    // The consumer reads the request followed by the runner's response on its standard input, so
    // it depends on the response file the runner's last round left behind; the runner must be
    // measured first.
    const double consumer = best_seconds([&] {
      shell(in_bin + "cat '" + request.string() + "' '" + response.string() + "' | " + env + "'" + worker +
            "' ravave-dozized-consumer-v1 >/dev/null 2>/dev/null");
    });
    std::printf("runner:   %.3f s\nconsumer: %.3f s\nratio consumer/runner: %.2f\n", runner, consumer,
                consumer / runner);
  }
  return 0;
}
