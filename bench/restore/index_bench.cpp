// index_bench [--records N] [--dir FOLDER] [--pairs P]
//
// Writes an archive whose index lists N records (default 2,000,000, the most an index may hold)
// and measures reading it: read_archive_index in a fresh child process (wall time, CPU time, peak
// resident memory of the child), beside its peer on the same index bytes, nlohmann-json's accept()
// (a syntax check that builds nothing), reading the index the same way. The records are one byte
// each, as small as a record gets, so the index is as dense as the format allows: raw records with
// a tensor name shared by runs of 1,000, and every 16th a reference record with its source offset.
// Reader and peer alternate (A B A B) for P pairs (default 5); the figures are medians, the ratios
// the medians of the pairs' ratios.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "restorer/archive_index.h"
#include "restorer/file_system.h"

using namespace vorlune::restorer;

namespace {

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user and system
  double peak_mib = 0;
};

double seconds_of(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs `work` (true on success) in a forked child; wall time and the child's peak RSS from wait4.
template <typename Work>
ChildRun in_child(Work work) {
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpu_seconds = seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// Medians over the runs of one side.
struct Side {
  std::vector<double> seconds, cpu_seconds, peak_mib;
  void add(const ChildRun& run) {
    seconds.push_back(run.seconds);
    cpu_seconds.push_back(run.cpu_seconds);
    peak_mib.push_back(run.peak_mib);
  }
  void print(const char* name) const {
    std::printf("%-34s %9.3f %9.3f %9.1f\n", name, median(seconds), median(cpu_seconds), median(peak_mib));
  }
};

// The archive: header, index (array form, records one byte each), then the one-byte payloads.
// Returns the index length.
std::uint64_t write_archive(const std::string& path, std::uint64_t records) {
  std::string digests[256];
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    digests[b] = vorlune::sha256_hex(std::span<const std::uint8_t>(&byte, 1));
  }
  std::string index = "[65536,\"vorlune-intramodel-experiment\",[";
  std::string content;
  std::uint64_t payload = 0;
  vorlune::Sha256 whole;
  for (std::uint64_t i = 0; i < records; ++i) {
    const bool reference = i % 16 == 15;
    const std::uint8_t byte =
        reference ? static_cast<std::uint8_t>(content.back()) : static_cast<std::uint8_t>((i * 7) & 0xff);
    if (i > 0) index += ',';
    index += reference ? "[\"reference-v1\",{\"source_offset\":" + std::to_string(i - 1) + "},\"u8\","
                       : std::string("[\"raw\",[],\"u8\",");
    index += std::to_string(i) + "," + std::to_string(payload) + "," + (reference ? "0" : "1") + ",\"" + digests[byte] +
             "\",1,\"blk." + std::to_string(i / 1000) + ".weight\"]";
    content += static_cast<char>(byte);
    if (!reference) payload += 1;
  }
  whole.update(content);
  index += "],[" + std::to_string(records) + ",\"gguf\",\"bench.gguf\",\"" + whole.finish_hex() + "\"],1,3]";

  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(kArchiveMagic.data(), 8);
  std::uint64_t length = index.size();
  for (int i = 0; i < 8; ++i) file.put(static_cast<char>(length >> (8 * i)));
  file << index;
  for (std::uint64_t i = 0; i < records; ++i) {
    if (i % 16 != 15) file.put(content[i]);
  }
  return length;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t records = kMaxRecords;
  std::string dir;
  int pairs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--records") records = std::stoull(argv[i + 1]);
    if (option == "--dir") dir = argv[i + 1];
    if (option == "--pairs" || option == "--repeat") pairs = std::max(1, std::stoi(argv[i + 1]));
  }
  if (dir.empty()) dir = std::filesystem::temp_directory_path().string();
  const std::string path = dir + "/vorlune-index-bench.archive";

  std::uint64_t index_length = 0;
  const ChildRun generated = in_child([&] { return write_archive(path, records) > 0; });
  if (!generated.ok) {
    std::printf("cannot write %s\n", path.c_str());
    return 1;
  }
  const std::uint64_t archive_length = std::filesystem::file_size(path);
  {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[16];
    file.read(reinterpret_cast<char*>(header), 16);
    for (int i = 7; i >= 0; --i) index_length = (index_length << 8) | header[8 + i];
  }
  std::printf("index of %llu records, %.1f MiB of JSON\n", static_cast<unsigned long long>(records),
              static_cast<double>(index_length) / (1 << 20));

  const auto read_with_reader = [&] {
    Result<std::unique_ptr<ReadableFile>> archive = posix_file_system().open_for_reading(path);
    if (!archive) return false;
    Result<ArchiveIndex> index = read_archive_index(*archive.value(), archive_length);
    if (!index) std::printf("read_archive_index failed: %s\n", index.error().message().c_str());
    return index.ok();
  };
  const auto accept_with_peer = [&] {
    std::ifstream file(path, std::ios::binary);
    std::string text(index_length, '\0');
    file.seekg(16);
    file.read(text.data(), static_cast<std::streamsize>(index_length));
    return nlohmann::json::accept(text);
  };
  Side reader, peer;
  std::vector<double> time_ratios, cpu_ratios, memory_ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    const ChildRun a = in_child(read_with_reader);
    const ChildRun b = in_child(accept_with_peer);
    if (!a.ok || !b.ok) {
      std::filesystem::remove(path);
      std::printf("a run failed (reader %s, peer %s)\n", a.ok ? "ok" : "failed", b.ok ? "ok" : "failed");
      return 1;
    }
    reader.add(a);
    peer.add(b);
    time_ratios.push_back(a.seconds / b.seconds);
    cpu_ratios.push_back(a.cpu_seconds / b.cpu_seconds);
    memory_ratios.push_back(a.peak_mib / b.peak_mib);
  }
  std::filesystem::remove(path);
  std::printf("%-34s %9s %9s %9s\n", "", "seconds", "CPU s", "peak MiB");
  reader.print("read_archive_index");
  peer.print("peer: nlohmann::json::accept");
  std::printf("ratio reader / peer (median of %d pairs): time %.2fx [%.2f..%.2f], CPU time %.2fx, peak memory %.2fx\n",
              pairs, median(time_ratios), *std::min_element(time_ratios.begin(), time_ratios.end()),
              *std::max_element(time_ratios.begin(), time_ratios.end()), median(cpu_ratios), median(memory_ratios));
  return 0;
}
