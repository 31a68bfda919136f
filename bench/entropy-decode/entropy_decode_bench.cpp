// entropy_decode_bench [--symbols N] [--repeat R] [--alphabet 2|16|256] [--family ans|range]
//
// Times entropy_decode on one stream of N symbols (default 16 Mi) for each family (ANS, range)
// and alphabet size (2, 16, 256). The symbols are skewed the way model data is (a discretised
// exponential: a few symbols carry most of the mass, the tail reaches the top of the alphabet),
// coded by the test encoders under the codebook of their own counts. Each decode is checked
// against the symbols. The peer is zstd (level 3, in-process) decompressing the same symbols
// stored one per byte: the ratio is entropy_decode time / zstd time. Every timing is the
// thread's CPU time, the best of R runs (default 5). The header shows the machine's load, which
// the ratio still depends on where CPUs share their cores. --alphabet and --family run one size
// or one family alone, for counting instructions under callgrind.
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "restorer/codecs/entropy_stream.h"
#include "tests/restorer/codec_writer.h"
#include "tests/restorer/entropy_writer.h"

using namespace vorlune::restorer;
using namespace vorlune::restorer::testing;

namespace {

// Symbol s has probability proportional to 2^(-8s/n): the same shape for every alphabet size, the
// last symbol about 2^-8 as likely as the first (2^-4 for n = 2).
Bytes skewed_symbols(std::size_t count, std::uint64_t alphabet, std::uint64_t seed) {
  std::vector<double> cumulative(alphabet);
  double total = 0;
  for (std::uint64_t s = 0; s < alphabet; ++s) {
    total += std::exp2(-8.0 * static_cast<double>(s) / static_cast<double>(alphabet));
    cumulative[s] = total;
  }
  Bytes out(count);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < count; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0 * total;
    std::uint64_t s = 0;
    while (s + 1 < alphabet && cumulative[s] <= u) ++s;
    out[i] = static_cast<std::uint8_t>(s);
  }
  return out;
}

double entropy_bits(const Codebook& codebook, std::size_t count) {
  double bits = 0;
  for (const CodebookEntry& entry : codebook) {
    const double p = static_cast<double>(entry.count) / static_cast<double>(count);
    bits -= p * std::log2(p);
  }
  return bits;
}

// The thread's own CPU time: on a shared machine the wall clock also counts the slices other
// processes get on the same CPU, which is noise to both sides of the ratio.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The 1, 5 and 15 minute load averages, as the kernel gives them.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "unknown";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return "unknown";
  std::string fields(text);
  std::size_t end = 0;
  for (int spaces = 0; end < fields.size() && spaces < 3; ++end) spaces += fields[end] == ' ';
  return fields.substr(0, end > 0 ? end - 1 : 0);
}

template <typename Work>
double best_seconds(int repeat, Work work) {
  double best = 0;
  for (int r = 0; r < repeat; ++r) {
    const double start = thread_seconds();
    work();
    const double seconds = thread_seconds() - start;
    if (r == 0 || seconds < best) best = seconds;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = std::size_t{16} << 20;
  int repeat = 5;
  std::vector<std::uint64_t> alphabets = {2, 16, 256};
  std::vector<const char*> codecs = {"nibble-ans-v1", "nibble-range-v1"};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--symbols") count = std::stoull(argv[i + 1]);
    if (option == "--repeat") repeat = std::max(1, std::stoi(argv[i + 1]));
    if (option == "--alphabet") alphabets = {std::stoull(argv[i + 1])};
    if (option == "--family") codecs = {argv[i + 1] == std::string("ans") ? "nibble-ans-v1" : "nibble-range-v1"};
  }
  std::printf("entropy_decode benchmark: %zu symbols per stream, best of %d, load average %s\n\n", count, repeat,
              load_average().c_str());
  std::printf("%-7s %8s %9s %9s %11s %11s %9s\n", "family", "alphabet", "entropy", "bits/sym", "Msym/s", "zstd Msym/s",
              "vs zstd");

  bool all_exact = true;
  for (const std::uint64_t alphabet : alphabets) {
    const Bytes symbols = skewed_symbols(count, alphabet, alphabet);
    const Codebook codebook = codebook_of(symbols, alphabet);

    const Bytes zstd_frame = zstd_compress(symbols, 3);
    Bytes zstd_out(count);
    const double zstd_seconds = best_seconds(repeat, [&] {
      const std::size_t written =
          ZSTD_decompress(zstd_out.data(), zstd_out.size(), zstd_frame.data(), zstd_frame.size());
      if (ZSTD_isError(written) || written != count) all_exact = false;
    });
    if (zstd_out != symbols) all_exact = false;

    for (const char* codec : codecs) {
      const Bytes stream = entropy_encode(codec, symbols, codebook, alphabet);
      Result<Bytes> decoded = Bytes{};
      const double seconds =
          best_seconds(repeat, [&] { decoded = entropy_decode(codec, stream, codebook, "codebook", alphabet, count); });
      const bool exact = decoded.ok() && decoded.value() == symbols;
      all_exact = all_exact && exact;
      const double n = static_cast<double>(count);
      std::printf("%-7s %8llu %9.3f %9.3f %11.1f %11.1f %8.2fx%s\n",
                  std::string(codec).find("-ans-") != std::string::npos ? "ANS" : "range",
                  static_cast<unsigned long long>(alphabet), entropy_bits(codebook, count),
                  8.0 * static_cast<double>(stream.size()) / n, n / seconds / 1e6, n / zstd_seconds / 1e6,
                  seconds / zstd_seconds, exact ? "" : "   DECODE MISMATCH");
      if (!decoded.ok()) std::printf("  %s\n", decoded.error().message().c_str());
    }
  }
  return all_exact ? 0 : 1;
}
