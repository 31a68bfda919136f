// Archives of every codec restored through the built program, with one and with eight workers,
// and codec failures as the program reports them.
#include <gtest/gtest.h>

#include <random>

#include "tests/restorer/codec_writer.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

// The encoder's payload and Details go in unchanged, with the decoded content as the record's
// bytes; a record without dtype is added as u8.
std::size_t add(ArchiveWriter& writer, const EncodedRecord& encoded, ByteView content) {
  return writer.add_encoded(encoded.codec, content, encoded.payload, encoded.details,
                            encoded.dtype.empty() ? "u8" : encoded.dtype);
}

// Float values with zeros, subnormals, infinities and NaN payloads among ordinary weights.
Bytes float_values(std::string_view dtype, std::size_t n, std::uint32_t seed) {
  // Each value gets a random sign and mantissa with an exponent in a narrow band (F32 and BF16
  // 120..135, F16 12..19); indices 1 to 5 of every 17 are then replaced by special values, and
  // bytes are stored little-endian.
  std::mt19937 rng(seed);
  const std::size_t width = dtype == "F32" ? 4 : 2;
  Bytes out(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t v = rng();
    if (dtype == "F32") v = (v & 0x807FFFFF) | (0x3C000000 + (rng() % 16) * 0x00800000);
    if (dtype == "BF16") v = (v & 0x807F) | (0x3C00 + (rng() % 16) * 0x80);
    if (dtype == "F16") v = (v & 0x83FF) | (0x3000 + (rng() % 8) * 0x400);
    if (i % 17 == 1) v = 0;                                                               // +0
    if (i % 17 == 2) v = width == 4 ? 0x80000000 : 0x8000;                                // -0
    if (i % 17 == 3) v = 1;                                                               // smallest subnormal
    if (i % 17 == 4) v = dtype == "F32" ? 0x7F800000 : dtype == "F16" ? 0x7C00 : 0x7F80;  // +inf
    if (i % 17 == 5) v = dtype == "F32" ? 0xFFC00123 : dtype == "F16" ? 0xFE01 : 0xFFC1;  // NaN payload
    for (std::size_t k = 0; k < width; ++k) out[i * width + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
  return out;
}

// One record of every codec (and for the GGML codecs every dtype, family and auxiliary kind).
ArchiveWriter every_codec_archive() {
  ArchiveWriter writer;
  std::uint32_t seed = 1;
  // Every content takes its own seed, so no two records carry the same bytes.
  const Bytes plain = sample_bytes(5000, seed++);
  add(writer, encode_nibble_zstd(plain), plain);
  for (const char* family : {"ans", "range"}) add(writer, encode_nibble_entropy(plain, family), plain);
  add(writer, encode_bitplane_zstd(plain), plain);
  add(writer, encode_byte_shuffle_zstd(plain, 4), plain);
  const Bytes q8_blocks = make_blocks("Q8_0", 40, seed++, false);
  add(writer, encode_ggml_block_shuffle_zstd(q8_blocks, 34), q8_blocks);

  for (const char* family : {"ans", "range"}) {
    for (const char* dtype : {"F16", "BF16", "F32"}) {
      for (const char* residual : {"raw", "zstd", "grouped-zstd"}) {
        // grouped-zstd is built only for BF16, whose residual is one byte per element.
        if (std::string_view(residual) == "grouped-zstd" && std::string_view(dtype) != "BF16") continue;
        // 1001 F16 values give 11011 residual bits, so the packed residual ends part way into its
        // 1377th byte, where 1000 would fill 1375 bytes exactly.
        const Bytes values = float_values(dtype, std::string_view(dtype) == "F16" ? 1001 : 1000, seed++);
        add(writer, encode_float_field(values, dtype, family, residual), values);
      }
    }
    for (const char* dtype : {"Q8_0", "Q5_0", "Q5_1", "Q4_K", "Q5_K", "Q6_K"}) {
      const bool k_type = std::string_view(dtype).back() == 'K';
      // K types hold 256 quants per block, so six blocks suffice; the 32-quant types get fifty.
      const Bytes blocks = make_blocks(dtype, k_type ? 6 : 50, seed++, true);
      add(writer, encode_ggml_quant(blocks, dtype, family, {"byte-shuffle-zstd", "raw"}), blocks);
      if (k_type) add(writer, encode_ggml_quant(blocks, dtype, family, {"k-scale", "zstd"}), blocks);
      if (std::string_view(dtype) == "Q8_0") add(writer, encode_q8_anchor(blocks, family, {"zstd", "raw"}), blocks);
      // A '5' in second place and no K in fourth picks Q5_0 and Q5_1 but not Q5_K.
      if (dtype[1] == '5' && dtype[3] != 'K')
        add(writer, encode_q5_anchor(blocks, dtype, family, {"raw", "raw"}), blocks);
      if (std::string_view(dtype) == "Q4_K" || std::string_view(dtype) == "Q5_K") {
        add(writer, encode_k_group_anchor(blocks, dtype, family, {"k-scale", "byte-shuffle-zstd"}), blocks);
      }
    }
  }
  return writer;
}

class CodecRestore : public RestorerTest {};

// The archive is built once and restored into a separate file per run, so both worker counts are
// compared with the same content.
TEST_F(CodecRestore, EveryCodecRestoresByteExactlyWithOneAndEightWorkers) {
  const ArchiveWriter writer = every_codec_archive();
  const std::string archive = write_archive(writer.build());
  for (int workers : {1, 8}) {
    const std::string destination = dir_ / ("out-" + std::to_string(workers) + ".gguf");
    const ProgramResult result = restore(archive, destination, workers);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(destination), writer.content()) << workers << " workers";
  }
}

// Each case builds a fresh four-record archive and spoils one record counted from the first; the
// eight-worker run must exit 1 with exactly that codec's failure line on stderr and nothing on
// stdout.
TEST_F(CodecRestore, CodecFailuresEndTheRunWithTheirMessage) {
  struct Case {
    const char* name;
    void (*spoil)(ArchiveWriter&, std::size_t);
    std::string message;
  };
  const Bytes plain = sample_bytes(64, 3);
  const Bytes bf16 = float_values("BF16", 64, 4);
  const Bytes blocks = make_blocks("Q8_0", 4, 5, true);
  const std::vector<Case> cases = {
      {"nibble alphabet", [](ArchiveWriter& w, std::size_t i) { w.record(i).details.alphabet = 15; },
       "nibble record dimensions are inconsistent"},
      {"float dtype", [](ArchiveWriter& w, std::size_t i) { w.record(i + 1).dtype = "bf16"; },
       "float-field record uses an unsupported dtype"},
      {"q8 anchor dtype", [](ArchiveWriter& w, std::size_t i) { w.record(i + 2).dtype = "Q8_1"; },
       "Q8 anchor identity is malformed"},
      {"range trailing word",
       [](ArchiveWriter& w, std::size_t i) {
         // Four more bytes in the payload: the range stream has a word it never reads.
         Bytes& payload = w.payload(i + 3);
         // The four zero bytes grow this payload, so its payload_size and the payload_offset of
         // every later record are recomputed from the record before, keeping the index in step
         // with the payloads so that only the range stream is at fault.
         payload.insert(payload.end(), 4, 0);
         for (std::size_t k = i + 3; k < w.manifest().records.size(); ++k) {
           w.record(k).payload_size = w.payload(k).size();
           if (k > 0) w.record(k).payload_offset = w.record(k - 1).payload_offset + w.record(k - 1).payload_size;
         }
       },
       "range payload has trailing or inconsistent state"},
  };
  for (const Case& c : cases) {
    ArchiveWriter writer;
    const std::size_t first = add(writer, encode_nibble_entropy(plain, "ans"), plain);
    add(writer, encode_float_field(bf16, "BF16", "ans", "grouped-zstd"), bf16);
    add(writer, encode_q8_anchor(blocks, "range", {}), blocks);
    add(writer, encode_nibble_entropy(plain, "range"), plain);
    c.spoil(writer, first);
    const std::string destination = dir_ / (std::string(c.name) + ".gguf");
    const ProgramResult result =
        restore(write_archive(writer.build(), std::string(c.name) + ".archive"), destination, 8);
    EXPECT_EQ(result.exit_status, 1) << c.name;
    EXPECT_EQ(result.err, failure_line(c.message)) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
  }
}

// A q8-anchor record of 34 bytes whose Details claim 2^24 blocks must fail with the size message
// and never size its streams from the claim (31 x 2^24 residual bytes alone exceed 512 MiB).
TEST_F(CodecRestore, AnchorRecordClaimingMillionsOfBlocksFailsWithinAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit allows";
#else
  const Bytes block = make_blocks("Q8_0", 1, 7, true);
  ArchiveWriter writer;
  const std::size_t index = add(writer, encode_q8_anchor(block, "ans", {}), block);
  // The record keeps its 34-byte size while Details claims 2^24 blocks.
  writer.record(index).details.blocks = 16'777'216;
  ASSERT_EQ(writer.record(index).size, 34u);
  const std::string archive = write_archive(writer.build());
  const std::string destination = dir_ / "out.gguf";
  for (int workers : {1, 8}) {
    // sh sets a 524288 KiB (512 MiB) virtual memory limit and then execs the restorer, which
    // receives kRestorerBinary as $0 and the remaining words as its arguments, so the limit binds
    // the restorer itself.
    const ProgramResult result =
        run_program("/bin/sh", {"-c", "ulimit -v 524288 && exec \"$0\" \"$@\"", kRestorerBinary, "restore", archive,
                                destination, "--workers", std::to_string(workers)});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, failure_line("record restored the wrong size"));
  }
  // Neither run leaves a destination file behind: the directory holds only the archive.
  EXPECT_EQ(dir_.list(), (std::vector<std::string>{"model.archive"}));
#endif
}

}  // namespace
}  // namespace vorlune::restorer::testing
