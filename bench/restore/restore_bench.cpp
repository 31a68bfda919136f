// restore_bench [--mib N] [--dir FOLDER] [--repeat R]
//
// Generates archives of about N MiB (default 256) of model-like bytes, as zstd records and as
// raw records of 1, 4 and 16 MiB, and restores each with 1, 2, 4 and 8 workers through the real
// program (wall time, MB/s, peak resident memory of the child) and once in-process (time per
// phase). Beside each zstd archive it times the peer on the same data and disk: `zstd -d` of the
// archive's payloads (a multi-frame .zst file) followed by `sha256sum` of the result, and prints
// the ratio restore / peer. Every timing is the best of R runs (default 3): the disk and the page
// cache are shared with whatever else the machine does.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "restorer/allocator_tuning.h"
#include "restorer/file_system.h"
#include "restorer/restore_driver.h"
#include "tests/restorer/archive_writer.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
extern "C" char** environ;

struct ChildRun {
  int status = -1;
  double seconds = 0;
  double peak_mib = 0;
};

// Runs a program with stdout/stderr to /dev/null; wall time and peak RSS from wait4.
ChildRun run_child(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return {};
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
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

struct GeneratedArchive {
  std::string path;
  std::string payload_path;  // the payloads alone: a multi-frame zstd file for zstd archives
  std::uint64_t bytes = 0;
};

GeneratedArchive generate(const std::string& dir, const std::string& codec, std::uint64_t record_bytes,
                          std::uint64_t total_bytes) {
  ArchiveWriter writer;
  const std::uint64_t records = std::max<std::uint64_t>(1, total_bytes / record_bytes);
  Bytes payloads;
  for (std::uint64_t i = 0; i < records; ++i) {
    const Bytes content = model_bytes(record_bytes, static_cast<std::uint32_t>(i + 1));
    if (codec == "zstd") {
      Bytes payload = zstd_compress(content, 3);
      payloads.insert(payloads.end(), payload.begin(), payload.end());
      writer.add_encoded("zstd", content, std::move(payload), {}, "F16");
    } else {
      writer.add_raw(content);
    }
  }
  GeneratedArchive archive;
  archive.path = dir + "/" + codec + "-" + std::to_string(record_bytes / kMiB) + "MiB.archive";
  archive.bytes = writer.content().size();
  write_file(archive.path, writer.build());
  if (codec == "zstd") {
    archive.payload_path = archive.path + ".zst";
    write_file(archive.payload_path, payloads);
  }
  return archive;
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
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--mib") total_mib = std::stoull(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
  }
  std::string owned_dir;
  if (dir.empty()) {
    owned_dir = (std::filesystem::temp_directory_path() / "vorlune-restore-bench").string();
    std::filesystem::create_directories(owned_dir);
    dir = owned_dir;
  }
  const std::string binary = VORLUNE_RESTORER_BINARY;
  std::printf("restore benchmark: %llu MiB per archive in %s\n", static_cast<unsigned long long>(total_mib),
              dir.c_str());
  std::printf("batch bound: at most 24 MiB of payloads and 24 MiB of output per batch, 8 MiB hash buffer\n\n");
  std::printf("%-16s %7s %9s %9s %9s %9s\n", "archive", "workers", "seconds", "MB/s", "peak MiB", "vs peer");

  for (const std::string codec : {"zstd", "raw"}) {
    for (std::uint64_t record_mib : {1, 4, 16}) {
      GeneratedArchive archive;
      archive.path = dir + "/" + codec + "-" + std::to_string(record_mib) + "MiB.archive";
      if (codec == "zstd") archive.payload_path = archive.path + ".zst";
      archive.bytes = std::max<std::uint64_t>(1, total_mib / record_mib) * record_mib * kMiB;
      in_child([&] { generate(dir, codec, record_mib * kMiB, total_mib * kMiB); });
      const std::string label = codec + " " + std::to_string(record_mib) + " MiB";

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
        std::printf("%-16s %7s %9.3f %9.1f %9s %9s   (zstd -d %.3f s + sha256sum %.3f s)\n", label.c_str(), "peer",
                    peer_seconds, mb_per_s(archive.bytes, peer_seconds), "-", "-", unzstd.seconds, sum.seconds);
      }
      for (int workers : {1, 2, 4, 8}) {
        const std::string out = dir + "/restored.out";
        ChildRun run;
        for (int r = 0; r < repeat; ++r) {
          drop_file(out);
          const ChildRun attempt = run_child({binary, "restore", archive.path, out, "--workers", std::to_string(workers)});
          if (r == 0 || attempt.status != 0 || attempt.seconds < run.seconds) {
            const double peak = std::max(run.peak_mib, attempt.peak_mib);
            run = attempt;
            run.peak_mib = peak;
          }
          if (attempt.status != 0) break;
        }
        drop_file(out);
        if (run.status != 0) {
          std::printf("%-16s %7d restore failed (status %d)\n", label.c_str(), workers, run.status);
          continue;
        }
        char ratio[32] = "-";
        if (peer_seconds > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", run.seconds / peer_seconds);
        std::printf("%-16s %7d %9.3f %9.1f %9.1f %9s\n", label.c_str(), workers, run.seconds,
                    mb_per_s(archive.bytes, run.seconds), run.peak_mib, ratio);
      }
      // Phases, in-process, at 1 and 8 workers.
      for (int workers : {1, 8}) in_child([&] {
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
        std::printf("  phases at %d worker(s): index %.3f  read %.3f  decode+verify %.3f  write %.3f  sync %.3f  "
                    "hash %.3f  link %.3f\n",
                    workers, phases.index, phases.read, phases.decode, phases.write, phases.sync, phases.hash,
                    phases.link);
      });
      drop_file(archive.path);
      if (!archive.payload_path.empty()) drop_file(archive.payload_path);
    }
  }
  if (!owned_dir.empty()) std::filesystem::remove_all(owned_dir);
  return 0;
}
