// restore_bench [--mib N] [--dir FOLDER] [--repeat R] [--only NAME] [--binary PROGRAM]
//
// Generates archives of about N MiB (default 256) of model-like bytes and restores each with 1
// and 8 workers through the real program (wall time, MB/s, peak resident memory and page faults
// of the child) and once in-process (time per phase). --only keeps the archives whose name starts
// with NAME; --binary restores with another build of the program (an older one, to compare). The archives: zstd and raw
// records of 1, 4 and 16 MiB; nibble-ans-v1 and nibble-range-v1 records of 4 MiB (F16-like bytes); float-field-ans-v1
// and float-field-range-v1 records of 4 MiB of BF16 weights with grouped-zstd residuals. Beside every archive but raw
// it times the peer on the same data and disk: `zstd -d` of the archive's payloads (for the other codecs, of the same
// contents compressed by zstd -3 record by record) into a file, followed by `sha256sum` of the result, and prints the
// ratio restore / peer and both sizes. Every timing is the best of R runs (default 3): the disk and the page cache are
// shared with whatever else the machine does.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "restorer/allocator_tuning.h"
#include "restorer/file_system.h"
#include "platform/process/launcher.h"
#include "restorer/restore_driver.h"
#include "tests/restorer/archive_writer.h"
#include "tests/restorer/codec_writer.h"
#include "tests/restorer/every_codec_archive.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;
namespace platform = vorlune::platform;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

struct ChildRun {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
  long page_faults = 0;  // minor and major
};

// A bare program name as the shell finds it on PATH; a name with a slash as it is.
std::string program_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string folder(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// Runs a program with stdout/stderr to /dev/null; wall time, and peak RSS and page faults from
// the child's resource usage.
ChildRun run_child(const std::vector<std::string>& argv) {
  platform::LaunchSpec spec;
  spec.program = program_path(argv[0]);
  spec.arguments = argv;
  spec.environment = platform::currentEnvironment();
  spec.streams = {platform::StreamSetup::inherit(), platform::StreamSetup::null(), platform::StreamSetup::null()};
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::posixLauncher().launch(spec);
  if (!child) return {};
  const auto status = (*child)->wait();
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!status) return run;
  run.status = status->exited ? status->code : -1;
  run.peak_mib = static_cast<double>(status->peakMemoryKib) / 1024.0;
  run.page_faults = status->pageFaults;
  return run;
}

// Model-like content: small-magnitude F16-ish values with some structure, compressible by ~2x.
Bytes model_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint16_t mantissa = static_cast<std::uint16_t>(state & 0x3ff);
    const std::uint16_t exponent = static_cast<std::uint16_t>(10 + ((state >> 10) % 5));
    const std::uint16_t sign = static_cast<std::uint16_t>((state >> 20) & 1);
    const std::uint16_t half = static_cast<std::uint16_t>((sign << 15) | (exponent << 10) | mantissa);
    out[i] = static_cast<std::uint8_t>(half & 0xff);
    out[i + 1] = static_cast<std::uint8_t>(half >> 8);
  }
  return out;
}

// BF16 weights roughly normal around 0 with spread 0.02 (a sum of four uniforms), truncated from
// binary32: exponents cluster on a few values, sign and mantissa bits are noise.
Bytes bf16_bytes(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 7;
  auto next_unit = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
  };
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const float value = (next_unit() + next_unit() + next_unit() + next_unit() - 2.0f) * 0.035f;
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    out[i] = static_cast<std::uint8_t>(bits >> 16);
    out[i + 1] = static_cast<std::uint8_t>(bits >> 24);
  }
  return out;
}

// One kind of archive: every record is coded by `codec`.
struct ArchiveKind {
  std::string name;  // label and file-name prefix
  std::string codec;
  std::vector<std::uint64_t> record_mib;
  bool peer;  // whether the zstd -d + sha256sum peer is timed beside it
};

const std::vector<ArchiveKind>& archive_kinds() {
  static const std::vector<ArchiveKind> kinds = {
      {"zstd", "zstd", {1, 4, 16}, true},
      {"raw", "raw", {1, 4, 16}, false},
      {"nibble-ans", "nibble-ans-v1", {4}, true},
      {"nibble-range", "nibble-range-v1", {4}, true},
      {"bf16-ans", "float-field-ans-v1", {4}, true},
      {"bf16-range", "float-field-range-v1", {4}, true},
  };
  return kinds;
}

struct GeneratedArchive {
  std::string path;
  std::string payload_path;  // the peer's input: a multi-frame zstd file of the same contents
  std::uint64_t bytes = 0;   // restored bytes
};

GeneratedArchive archive_paths(const std::string& dir, const ArchiveKind& kind, std::uint64_t record_mib,
                               std::uint64_t total_mib) {
  GeneratedArchive archive;
  archive.path = dir + "/" + kind.name + "-" + std::to_string(record_mib) + "MiB.archive";
  if (kind.peer) archive.payload_path = archive.path + ".zst";
  archive.bytes = std::max<std::uint64_t>(1, total_mib / record_mib) * record_mib * kMiB;
  return archive;
}

void generate(const GeneratedArchive& archive, const ArchiveKind& kind, std::uint64_t record_bytes) {
  ArchiveWriter writer;
  const std::uint64_t records = archive.bytes / record_bytes;
  Bytes peer_payloads;
  for (std::uint64_t i = 0; i < records; ++i) {
    const auto seed = static_cast<std::uint32_t>(i + 1);
    const bool bf16 = kind.codec.starts_with("float-field-");
    const Bytes content = bf16 ? bf16_bytes(record_bytes, seed) : model_bytes(record_bytes, seed);
    if (kind.codec == "zstd") {
      Bytes payload = zstd_compress(content, 3);
      peer_payloads.insert(peer_payloads.end(), payload.begin(), payload.end());
      writer.add_encoded("zstd", content, std::move(payload), {}, "F16");
      continue;
    }
    if (kind.codec == "raw") {
      writer.add_raw(content);
    } else if (kind.codec == "nibble-ans-v1" || kind.codec == "nibble-range-v1") {
      add_encoded_record(writer, encode_nibble_entropy(content, kind.codec == "nibble-ans-v1" ? "ans" : "range"),
                         content);
    } else {
      const std::string_view family = kind.codec == "float-field-ans-v1" ? "ans" : "range";
      add_encoded_record(writer, encode_float_field(content, "BF16", family, "grouped-zstd"), content);
    }
    if (kind.peer) {
      const Bytes payload = zstd_compress(content, 3);
      peer_payloads.insert(peer_payloads.end(), payload.begin(), payload.end());
    }
  }
  write_file(archive.path, writer.build());
  if (kind.peer) write_file(archive.payload_path, peer_payloads);
}

void drop_file(const std::string& path) { std::filesystem::remove(path); }

// Runs `work` in a forked copy of this process. A child's peak memory starts from its parent's
// (the kernel carries it across fork and exec), so everything that needs memory here - the
// generator, the in-process restore - runs in a child and the parent stays small.
template <typename Work>
void in_child(Work work) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    work();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

}  // namespace

int main(int argc, char** argv) {
  tune_allocator_for_restore();  // as the program does, for the in-process phase runs
  std::uint64_t total_mib = 256;
  std::string dir;
  int repeat = 3;
  std::string only;
  std::string binary = VORLUNE_RESTORER_BINARY;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mib") total_mib = std::stoull(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
    if (option == "--only") only = argv[i + 1];
    if (option == "--binary") binary = argv[i + 1];
  }
  std::string owned_dir;
  if (dir.empty()) {
    owned_dir = (std::filesystem::temp_directory_path() / "vorlune-restore-bench").string();
    dir = owned_dir;
  }
  std::filesystem::create_directories(dir);
  std::printf("restore benchmark: %llu MiB per archive in %s\n", static_cast<unsigned long long>(total_mib),
              dir.c_str());
  std::printf("batch bound: at most 24 MiB of payloads and 24 MiB of output per batch, 8 MiB hash buffer\n\n");
  std::printf("%-20s %7s %9s %9s %9s %11s %9s\n", "archive", "workers", "seconds", "MB/s", "peak MiB", "page faults",
              "vs peer");

  for (const ArchiveKind& kind : archive_kinds()) {
    if (!kind.name.starts_with(only)) continue;
    for (std::uint64_t record_mib : kind.record_mib) {
      const GeneratedArchive archive = archive_paths(dir, kind, record_mib, total_mib);
      in_child([&] { generate(archive, kind, record_mib * kMiB); });
      if (!std::filesystem::exists(archive.path)) {
        std::printf("cannot generate %s\n", archive.path.c_str());
        return 1;
      }
      const std::string label = kind.name + " " + std::to_string(record_mib) + " MiB";
      const auto mib_of = [](std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; };
      std::printf("%-20s size: archive %.1f MiB for %.1f MiB restored", label.c_str(),
                  mib_of(std::filesystem::file_size(archive.path)), mib_of(archive.bytes));
      if (!archive.payload_path.empty())
        std::printf(", zstd -3 payloads %.1f MiB", mib_of(std::filesystem::file_size(archive.payload_path)));
      std::printf("\n");

      double peer_seconds = 0;
      if (!archive.payload_path.empty()) {
        const std::string out = dir + "/peer.out";
        drop_file(out);
        ChildRun unzstd, sum;
        for (int r = 0; r < repeat; ++r) {
          drop_file(out);
          const ChildRun u = run_child({"zstd", "-q", "-d", "-f", archive.payload_path, "-o", out});
          const ChildRun h = run_child({"sha256sum", out});
          if (r == 0 || u.seconds + h.seconds < peer_seconds) {
            unzstd = u;
            sum = h;
            peer_seconds = u.seconds + h.seconds;
          }
        }
        drop_file(out);
        std::printf("%-20s %7s %9.3f %9.1f %9.1f %11ld %9s   (zstd -d %.3f s + sha256sum %.3f s)\n", label.c_str(),
                    "peer", peer_seconds, mb_per_s(archive.bytes, peer_seconds),
                    std::max(unzstd.peak_mib, sum.peak_mib), unzstd.page_faults + sum.page_faults, "-", unzstd.seconds,
                    sum.seconds);
      }
      for (int workers : {1, 8}) {
        const std::string out = dir + "/restored.out";
        ChildRun run;
        for (int r = 0; r < repeat; ++r) {
          drop_file(out);
          const ChildRun attempt =
              run_child({binary, "restore", archive.path, out, "--workers", std::to_string(workers)});
          if (r == 0 || attempt.status != 0 || attempt.seconds < run.seconds) {
            const double peak = std::max(run.peak_mib, attempt.peak_mib);
            run = attempt;
            run.peak_mib = peak;
          }
          if (attempt.status != 0) break;
        }
        drop_file(out);
        if (run.status != 0) {
          std::printf("%-20s %7d restore failed (status %d)\n", label.c_str(), workers, run.status);
          continue;
        }
        char ratio[32] = "-";
        if (peer_seconds > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", run.seconds / peer_seconds);
        std::printf("%-20s %7d %9.3f %9.1f %9.1f %11ld %9s\n", label.c_str(), workers, run.seconds,
                    mb_per_s(archive.bytes, run.seconds), run.peak_mib, run.page_faults, ratio);
      }
      // Phases, in-process, at 1 and 8 workers.
      for (int workers : {1, 8})
        in_child([&] {
          const std::string out = dir + "/restored.out";
          drop_file(out);
          bool created = false;
          RestorePhaseTimes phases;
          RestoreRequest request;
          request.archive_path = archive.path;
          request.archive_length = std::filesystem::file_size(archive.path);
          request.temporary_path = dir + "/.restored.out.bench.native-restoring";
          request.workers = static_cast<std::uint64_t>(workers);
          request.destination = out;
          request.started = std::chrono::steady_clock::now();
          request.temporary_created = &created;
          request.phase_times = &phases;
          Result<RestoreReport> report = restore_archive(posix_file_system(), request);
          if (created) drop_file(request.temporary_path);
          drop_file(out);
          if (!report) {
            std::printf("  phases failed: %s\n", report.error().message().c_str());
            return;
          }
          // The heap is never trimmed (as in the program), so its size now is the most it held.
          const struct mallinfo2 heap = mallinfo2();
          std::printf(
              "  phases at %d worker(s): index %.3f  read %.3f  decode+verify %.3f  write %.3f  sync %.3f  "
              "hash %.3f  link %.3f  (heap %.1f MiB)\n",
              workers, phases.index, phases.read, phases.decode, phases.write, phases.sync, phases.hash, phases.link,
              static_cast<double>(heap.arena + heap.hblkhd) / kMiB);
        });
      drop_file(archive.path);
      if (!archive.payload_path.empty()) drop_file(archive.payload_path);
    }
  }
  if (!owned_dir.empty()) std::filesystem::remove_all(owned_dir);
  return 0;
}
