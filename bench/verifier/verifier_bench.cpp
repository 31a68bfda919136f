// Verifier throughput over the largest job it accepts (four objects of 67,108,848 bytes), beside
// sha256sum of the same object bytes in the same run. Prints both times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/sha256.h"

namespace {

using json = nlohmann::json;
constexpr std::size_t kObjectBytes = 67'108'848;

std::string digest(const std::string& text) { return vorlune::sha256_hex(text); }

// Runs the command through the shell three times and returns the fastest wall-clock time, so one
// slow round from cache or scheduling noise does not count. Any nonzero exit status ends the whole
// benchmark with status 1, so a failing command never produces a timing.
double seconds_of(const std::string& command) {
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "command failed: %s\n", command.c_str());
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s VERIFIER\n", argv[0]);
    return 2;
  }
  // The directory name is fixed, so each run overwrites the previous files; it is removed only at
  // the end of a successful run.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vorlune-verifier-bench";
  std::filesystem::create_directories(dir);
  const auto objects_path = dir / "objects.bin";
  const auto job_path = dir / "job.bin";

  // Objects 0 and 1 become inputs and objects 2 and 3 become outputs, and only the outputs also
  // appear in expected_outputs.
  json inputs = json::array(), outputs = json::array(), expected = json::array();
  std::string objects;
  // Reserving all four objects up front avoids repeated reallocation while the buffer grows to
  // about 256 MiB.
  objects.reserve(4 * kObjectBytes);
  for (int i = 0; i < 4; ++i) {
    std::string bytes(kObjectBytes, '\0');
    // Each object gets its own seed, so the four objects hold different bytes that are the same on
    // every run.
    std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(i + 1);
    for (auto& c : bytes) {
      // A shift-and-xor step updates the state, and each byte keeps only its low 8 bits.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    // The hash is taken over exactly the bytes that are appended next, so plaintext_sha256 matches
    // the bytes that follow the request in the job.
    const std::string sha = digest(bytes);
    objects += bytes;
    if (i < 2) {
      inputs.push_back({{"object_id", digest("in" + std::to_string(i))},
                        {"role", "inference.input"},
                        {"media_type", "application/octet-stream"},
                        {"plaintext_bytes", kObjectBytes},
                        {"plaintext_sha256", sha}});
    } else {
      const json e{{"role", "inference.output"},
                   {"media_type", "text/plain"},
                   {"plaintext_bytes", kObjectBytes},
                   {"plaintext_sha256", sha}};
      expected.push_back(e);
      // Each output entry is a copy of its expected entry plus an object_id, so role, media type,
      // size and hash agree between the two lists.
      json d = e;
      d["object_id"] = digest("out" + std::to_string(i));
      outputs.push_back(d);
    }
  }
  const json profile{{"format", "vorlune-ai-compute-exact-result-profile"},
                     {"version", 1},
                     {"product_namespace", "ai"},
                     {"workload_kind", "inference.text"},
                     {"algorithm", "sha256-ordered-object-set-v1"},
                     {"producer_platform", "linux-x86_64"},
                     {"requester_platform", "linux-x86_64"},
                     {"producer_runner_revision_sha256", digest("a")},
                     {"model_profile_sha256", digest("b")},
                     {"target_pack_manifest_sha256", digest("c")},
                     {"consumer_revision_sha256", digest("d")},
                     {"input_root_sha256", digest("e")},
                     {"expected_outputs", expected},
                     {"consumer_resources",
                      {{"format", "vorlune-ravave-dozized-runner-resources"},
                       {"version", 1},
                       {"backend", "cpu"},
                       {"cpu_threads", 1},
                       {"runner_ram_bytes", 1}}}};
  const json request{{"format", "vorlune-ai-compute-exact-consumer-request"},
                     {"version", 1},
                     {"job_id", "3b2f6c1e-8a4d-4f7b-9c2e-1d5a6b7c8d9e"},
                     {"execution_spec_sha256", digest("f")},
                     {"output_contract_sha256", digest(profile.dump() + "\n")},
                     {"verification_profile", profile},
                     {"inputs", inputs},
                     {"outputs", outputs}};
  // The job is a 4-byte big-endian length of the JSON text, then the text with its newline, then
  // the four objects in order. For example, a 300-byte text gives the prefix bytes 00 00 01 2C.
  const std::string text = request.dump() + "\n";
  const auto n = static_cast<std::uint32_t>(text.size());
  const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  // sha256sum reads only the object bytes, so both commands process the same payload.
  std::ofstream(objects_path, std::ios::binary).write(objects.data(), static_cast<std::streamsize>(objects.size()));
  {
    // The inner scope closes the stream, which flushes the job file before any timing starts.
    std::ofstream job(job_path, std::ios::binary);
    job.write(prefix, 4);
    job.write(text.data(), static_cast<std::streamsize>(text.size()));
    job.write(objects.data(), static_cast<std::streamsize>(objects.size()));
  }
  // Frees the roughly 256 MiB buffer so it is not held while the commands are timed.
  objects.clear();
  objects.shrink_to_fit();

  const double peer = seconds_of("sha256sum '" + objects_path.string() + "' >/dev/null");
  const double ours = seconds_of("'" + std::string(argv[1]) + "' ravave-dozized-remote-consumer-v1 <'" +
                                 job_path.string() + "' >/dev/null");
  // 4 × 67,108,848 / 1,048,576 gives just under 256 MiB, which is used for both MiB/s figures.
  const double mib = 4.0 * kObjectBytes / (1024.0 * 1024.0);
  std::printf("sha256sum: %.3f s (%.0f MiB/s)\n", peer, mib / peer);
  std::printf("verifier:  %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  // A ratio above 1 means the verifier took longer than sha256sum.
  std::printf("ratio verifier/sha256sum: %.2f (target at most 1.20)\n", ours / peer);
  std::filesystem::remove_all(dir);
  return 0;
}
