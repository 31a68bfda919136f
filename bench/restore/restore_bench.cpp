// restore_bench [--mib N] [--dir FOLDER] [--pairs P] [--only NAME] [--record-mib M] [--binary PROGRAM]
//               [--pieces KIB,KIB,...]
//
// Generates archives of about N MiB (default 256) of model-like bytes and restores each with 1 and 8 workers through
// the real program, beside its peer on the same data and disk: `zstd -d` of the same contents compressed by zstd -3
// record by record (for zstd archives, the archive's own payloads) into a file, `sync` of that file and
// `openssl dgst -sha256` of it, which is what a restore does with plain tools. The program and the peer alternate
// (A B A B) for P pairs (default 5); each line gives the medians of the program's and the peer's times (wall, user,
// system), the peer's three steps, and the median of the pairs' ratios program / peer, with the child's peak resident
// memory and page faults. --only keeps the archives whose name starts with NAME, --record-mib the record size M;
// --binary restores with another build of the program (an older one, to compare). The archives: zstd and raw records
// of 1, 4 and 16 MiB; nibble-ans-v1 and nibble-range-v1 records of 4 MiB (F16-like bytes); float-field-ans-v1 and
// float-field-range-v1 records of 4 MiB of BF16 weights with grouped-zstd residuals.
//
// --pieces compares sizes of the output file's write() pieces: each archive is also restored in-process (in a forked
// child) with every size in turn, P rounds, and the medians per size are printed. The load average and the CPUs the
// benchmark may run on are printed at the start and the end: pin it with taskset on a shared machine.
#include <malloc.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/files/file_system.h"
#include "restorer/allocator_tuning.h"
#include "restorer/file_system.h"
#include "restorer/restore_driver.h"
#include "tests/restorer/archive_writer.h"
#include "tests/restorer/codec_writer.h"
#include "tests/restorer/every_codec_archive.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;
namespace platform = vorlune::platform;

namespace {

constexpr std::uint64_t kMiB = 1 << 20;

// One run of a child: wall time, its CPU times, peak resident memory and page faults from wait4.
struct ChildRun {
  int status = -1;
  double seconds = 0;
  double user = 0;
  double system = 0;
  double peak_mib = 0;
  long page_faults = 0;  // minor and major
};

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// Waits for `pid`, started at `start`.
ChildRun wait_for(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.user = seconds_of(usage.ru_utime);
  run.system = seconds_of(usage.ru_stime);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.page_faults = usage.ru_minflt + usage.ru_majflt;
  return run;
}

// Runs a program found on PATH with stdout and stderr to /dev/null.
ChildRun run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return wait_for(pid, start);
}

// Runs `work` (true on success) in a forked copy of this process. A child's peak memory starts from
// its parent's (the kernel carries it across fork and exec), so everything that needs memory here -
// the generator, the in-process restores - runs in a child and the parent stays small.
template <typename Work>
ChildRun in_child(Work work) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = work();
    std::fflush(stdout);
    _exit(ok ? 0 : 1);
  }
  return wait_for(pid, start);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Medians over runs of one kind.
struct Runs {
  std::vector<double> seconds, user, system;
  double peak_mib = 0;
  long page_faults = 0;
  void add(const ChildRun& run) {
    seconds.push_back(run.seconds);
    user.push_back(run.user);
    system.push_back(run.system);
    peak_mib = std::max(peak_mib, run.peak_mib);
    page_faults = std::max(page_faults, run.page_faults);
  }
};

std::string load_and_cpus() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
  }
  return "load average " + one + " " + five + " " + fifteen + ", CPUs " + cpus;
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

double mb_per_s(std::uint64_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

struct Options {
  std::uint64_t total_mib = 256;
  std::string dir;
  int pairs = 5;
  std::string only;
  std::uint64_t record_mib = 0;  // 0: every size of the kind
  std::string binary = VORLUNE_RESTORER_BINARY;
  std::vector<std::size_t> pieces_kib;
};

// The peer once: zstd -d into `out`, sync of `out`, openssl dgst -sha256 of `out`.
struct PeerRun {
  ChildRun unzstd, sync, digest;
  double seconds() const { return unzstd.seconds + sync.seconds + digest.seconds; }
};

PeerRun run_peer(const GeneratedArchive& archive, const std::string& out) {
  drop_file(out);
  PeerRun run;
  run.unzstd = run_child({"zstd", "-q", "-d", "-f", archive.payload_path, "-o", out});
  run.sync = run_child({"sync", out});
  run.digest = run_child({"openssl", "dgst", "-sha256", out});
  drop_file(out);
  return run;
}

ChildRun run_program(const Options& options, const GeneratedArchive& archive, int workers) {
  const std::string out = options.dir + "/restored.out";
  drop_file(out);
  const ChildRun run = run_child({options.binary, "restore", archive.path, out, "--workers", std::to_string(workers)});
  drop_file(out);
  return run;
}

// The program beside its peer, A B A B; one line per worker count.
void compare_with_peer(const Options& options, const GeneratedArchive& archive, const std::string& label) {
  for (int workers : {1, 8}) {
    Runs program, unzstd, sync, digest;
    std::vector<double> peer_seconds, ratios;
    for (int pair = 0; pair < options.pairs; ++pair) {
      PeerRun peer;
      if (!archive.payload_path.empty()) peer = run_peer(archive, options.dir + "/peer.out");
      const ChildRun run = run_program(options, archive, workers);
      if (run.status != 0) {
        std::printf("%-16s %2d  restore failed (status %d)\n", label.c_str(), workers, run.status);
        return;
      }
      program.add(run);
      if (archive.payload_path.empty()) continue;
      unzstd.add(peer.unzstd);
      sync.add(peer.sync);
      digest.add(peer.digest);
      peer_seconds.push_back(peer.seconds());
      ratios.push_back(run.seconds / peer.seconds());
    }
    const double seconds = median(program.seconds);
    std::printf("%-16s %2d %7.3f %7.3f %7.3f %8.1f %8.1f %8ld", label.c_str(), workers, seconds, median(program.user),
                median(program.system), mb_per_s(archive.bytes, seconds), program.peak_mib, program.page_faults);
    if (ratios.empty()) {
      std::printf("\n");
      continue;
    }
    std::printf("  %6.2fx [%.2f..%.2f]  peer %.3f s = zstd -d %.3f (user %.3f sys %.3f) + sync %.3f + openssl %.3f\n",
                median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), median(peer_seconds), median(unzstd.seconds),
                median(unzstd.user), median(unzstd.system), median(sync.seconds), median(digest.seconds));
  }
}

// One restore in-process with output writes of at most `piece` bytes; phases when `phases` is set.
bool restore_in_process(const Options& options, const GeneratedArchive& archive, int workers, std::size_t piece,
                        RestorePhaseTimes* phases) {
  const std::string out = options.dir + "/restored.out";
  drop_file(out);
  bool created = false;
  RestoreRequest request;
  request.archive_path = archive.path;
  request.archive_length = std::filesystem::file_size(archive.path);
  request.temporary_path = options.dir + "/.restored.out.bench.native-restoring";
  request.workers = static_cast<std::uint64_t>(workers);
  request.destination = out;
  request.started = std::chrono::steady_clock::now();
  request.temporary_created = &created;
  request.phase_times = phases;
  std::unique_ptr<FileSystem> file_system = restorer_view_of(platform::posixFileSystem(), piece);
  Result<RestoreReport> report = restore_archive(*file_system, request);
  if (created) drop_file(request.temporary_path);
  drop_file(out);
  if (!report) std::printf("  in-process restore failed: %s\n", report.error().message().c_str());
  return report.ok();
}

// Write piece sizes in turn, round after round; the medians per size.
void compare_pieces(const Options& options, const GeneratedArchive& archive) {
  for (int workers : {1, 8}) {
    std::vector<Runs> runs(options.pieces_kib.size());
    for (int round = 0; round < options.pairs; ++round) {
      for (std::size_t k = 0; k < options.pieces_kib.size(); ++k) {
        runs[k].add(in_child([&] {
          // Named by its piece size, so that a profile of the whole benchmark can tell the runs apart.
          const std::string name = "pieces-" + std::to_string(options.pieces_kib[k]) + "k";
          prctl(PR_SET_NAME, name.c_str());
          tune_allocator_for_restore();
          return restore_in_process(options, archive, workers, options.pieces_kib[k] << 10, nullptr);
        }));
      }
    }
    for (std::size_t k = 0; k < options.pieces_kib.size(); ++k) {
      std::printf("  pieces of %5zu KiB at %d worker(s): %7.3f s  user %.3f  sys %.3f  peak %.1f MiB\n",
                  options.pieces_kib[k], workers, median(runs[k].seconds), median(runs[k].user), median(runs[k].system),
                  runs[k].peak_mib);
    }
  }
}

void print_phases(const Options& options, const GeneratedArchive& archive) {
  for (int workers : {1, 8})
    in_child([&] {
      tune_allocator_for_restore();  // as the program does
      RestorePhaseTimes phases;
      if (!restore_in_process(options, archive, workers, kOutputWritePieceBytes, &phases)) return false;
      // The heap is never trimmed (as in the program), so its size now is the most it held.
      const struct mallinfo2 heap = mallinfo2();
      std::printf(
          "  phases at %d worker(s): index %.3f  read %.3f  decode+verify %.3f  write %.3f  sync %.3f  "
          "hash %.3f  link %.3f  (heap %.1f MiB)\n",
          workers, phases.index, phases.read, phases.decode, phases.write, phases.sync, phases.hash, phases.link,
          static_cast<double>(heap.arena + heap.hblkhd) / kMiB);
      return true;
    });
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--mib") options.total_mib = std::stoull(value);
    if (option == "--dir") options.dir = value;
    if (option == "--pairs" || option == "--repeat") options.pairs = std::max(1, std::stoi(value));
    if (option == "--only") options.only = value;
    if (option == "--record-mib") options.record_mib = std::stoull(value);
    if (option == "--binary") options.binary = value;
    if (option == "--pieces") {
      std::size_t at = 0;
      while (at < value.size()) {
        std::size_t used = 0;
        options.pieces_kib.push_back(std::stoull(value.substr(at), &used));
        at += used + 1;
      }
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  std::string owned_dir;
  if (options.dir.empty()) {
    owned_dir = (std::filesystem::temp_directory_path() / "vorlune-restore-bench").string();
    options.dir = owned_dir;
  }
  std::filesystem::create_directories(options.dir);
  std::printf("restore benchmark: %llu MiB per archive in %s, %d pairs (program, peer) per line\n",
              static_cast<unsigned long long>(options.total_mib), options.dir.c_str(), options.pairs);
  std::printf("start: %s\n", load_and_cpus().c_str());
  std::printf("batch bound: at most 24 MiB of payloads and 24 MiB of output per batch, 8 MiB hash buffer\n");
  std::printf("output writes in pieces of at most %zu KiB\n\n", kOutputWritePieceBytes >> 10);
  std::printf("%-16s %2s %7s %7s %7s %8s %8s %8s  %s\n", "archive", "w", "median", "user", "sys", "MB/s", "peak MiB",
              "faults", "vs peer (median [min..max]) and the peer's medians");

  for (const ArchiveKind& kind : archive_kinds()) {
    if (!kind.name.starts_with(options.only)) continue;
    for (std::uint64_t record_mib : kind.record_mib) {
      if (options.record_mib != 0 && record_mib != options.record_mib) continue;
      const GeneratedArchive archive = archive_paths(options.dir, kind, record_mib, options.total_mib);
      in_child([&] {
        generate(archive, kind, record_mib * kMiB);
        return true;
      });
      if (!std::filesystem::exists(archive.path)) {
        std::printf("cannot generate %s\n", archive.path.c_str());
        return 1;
      }
      const std::string label = kind.name + " " + std::to_string(record_mib) + " MiB";
      const auto mib_of = [](std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; };
      std::printf("%-16s size: archive %.1f MiB for %.1f MiB restored", label.c_str(),
                  mib_of(std::filesystem::file_size(archive.path)), mib_of(archive.bytes));
      if (!archive.payload_path.empty())
        std::printf(", zstd -3 payloads %.1f MiB", mib_of(std::filesystem::file_size(archive.payload_path)));
      std::printf("\n");
      compare_with_peer(options, archive, label);
      if (!options.pieces_kib.empty()) compare_pieces(options, archive);
      print_phases(options, archive);
      drop_file(archive.path);
      if (!archive.payload_path.empty()) drop_file(archive.payload_path);
    }
  }
  std::printf("\nend: %s\n", load_and_cpus().c_str());
  if (!owned_dir.empty()) std::filesystem::remove_all(owned_dir);
  return 0;
}
