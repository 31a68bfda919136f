// GGML's own quantizer and dequantizer as an independent oracle of the block layouts, and a real
// GGUF file with quantized tensors packed with the codecs and restored through the program.
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

#include "restorer/codecs/ggml_blocks.h"
#include "tests/restorer/codec_writer.h"
#include "tests/restorer/test_support.h"

namespace vorlune::restorer::testing {
namespace {

struct TypeCase {
  const char* dtype;
  ggml_type type;
};

// The block types compared against ggml, each with its ggml enum value.
constexpr TypeCase kTypes[] = {
    {"Q8_0", GGML_TYPE_Q8_0}, {"Q5_0", GGML_TYPE_Q5_0}, {"Q5_1", GGML_TYPE_Q5_1},
    {"Q4_K", GGML_TYPE_Q4_K}, {"Q5_K", GGML_TYPE_Q5_K}, {"Q6_K", GGML_TYPE_Q6_K},
};

// Normal weights with mean 0 and standard deviation 0.02, repeatable for a given seed.
std::vector<float> weights(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::vector<float> out(n);
  for (float& w : out) w = normal(rng);
  return out;
}

// Only whole rows are quantized; per_row must be a multiple of the block length (256 for K types),
// and the null pointer passes no importance weights.
Bytes quantize(ggml_type type, const std::vector<float>& values, std::int64_t per_row) {
  const std::int64_t rows = static_cast<std::int64_t>(values.size()) / per_row;
  Bytes out(ggml_row_size(type, per_row) * rows);
  ggml_quantize_chunk(type, values.data(), out.data(), 0, rows, per_row, nullptr);
  return out;
}

// Reads a little-endian half-precision value and widens it to float.
float half(const std::uint8_t* p) { return ggml_fp16_to_fp32(static_cast<ggml_fp16_t>(p[0] | p[1] << 8)); }

// The value of every element, from the symbols and auxiliary bytes of the split blocks, written
// from the quantization formats' definitions.
std::vector<float> dequantize_split(const SplitBlocks& split, std::string_view dtype) {
  std::vector<float> out;
  // K blocks hold 256 elements, the others 32.
  const bool k_type = dtype.back() == 'K';
  const std::size_t per_block = k_type ? 256 : 32;
  // Auxiliary bytes per block: 4 for Q5_1, 18 for Q6_K, 16 for the other K types, 2 otherwise.
  const std::size_t aux_bytes = dtype == "Q5_1" ? 4 : dtype == "Q6_K" ? 18 : k_type ? 16 : 2;
  const std::size_t blocks = split.symbols.size() / per_block;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::uint8_t* q = split.symbols.data() + b * per_block;
    const std::uint8_t* a = split.auxiliary.data() + b * aux_bytes;
    for (std::size_t i = 0; i < per_block; ++i) {
      float value = 0;
      if (dtype == "Q8_0") {
        // Q8_0 symbols are signed bytes times the scale.
        value = half(a) * static_cast<std::int8_t>(q[i]);
      } else if (dtype == "Q5_0") {
        // Q5_0 symbols are offset by 16.
        value = half(a) * (static_cast<int>(q[i]) - 16);
      } else if (dtype == "Q5_1") {
        // Q5_1 adds a second half-precision value as an offset.
        value = half(a) * q[i] + half(a + 2);
      } else if (dtype == "Q6_K") {
        // Q6_K: the scale d sits after the 16 signed sub-scales, one per 16 elements, and symbols
        // are offset by 32.
        value = half(a + 16) * static_cast<std::int8_t>(a[i / 16]) * (static_cast<int>(q[i]) - 32);
      } else {
        // Q4_K and Q5_K: d and dmin first, then 12 bytes packing a 6-bit scale and min for each
        // 32-element segment.
        const std::uint8_t* s = a + 4;
        const std::size_t j = i / 32;
        // Segments 0 to 3 take the low 6 bits of s[j] and s[j + 4]; segments 4 to 7 take a nibble
        // of s[j + 4] plus the top 2 bits of s[j − 4] for the scale or s[j] for the min.
        const int sc = j < 4 ? s[j] & 63 : (s[j + 4] & 15) | (s[j - 4] >> 6) << 4;
        const int mn = j < 4 ? s[j + 4] & 63 : (s[j + 4] >> 4) | (s[j] >> 6) << 4;
        // The same formula serves Q5_K, whose symbols run up to 31.
        value = half(a) * sc * q[i] - half(a + 2) * mn;
      }
      out.push_back(value);
    }
  }
  return out;
}

TEST(GgmlOracle, SplitBlocksDequantizeLikeGgml) {
  for (const TypeCase& t : kTypes) {
    // 1536 values in 6 rows of 256, so 48 Q8_0 blocks or 6 K blocks.
    const std::vector<float> values = weights(256 * 6, 42);
    const Bytes blocks = quantize(t.type, values, 256);
    std::vector<float> reference(values.size());
    // ggml's own dequantizer gives the reference values.
    ggml_get_type_traits(t.type)->to_float(blocks.data(), reference.data(), static_cast<std::int64_t>(values.size()));
    const std::vector<float> mine = dequantize_split(split_ggml_blocks(blocks, t.dtype), t.dtype);
    ASSERT_EQ(mine.size(), reference.size()) << t.dtype;
    for (std::size_t i = 0; i < mine.size(); ++i) {
      // The tolerance allows float rounding: 1e-6 absolute plus 1e-5 relative.
      ASSERT_NEAR(mine[i], reference[i], 1e-6f + 1e-5f * std::fabs(reference[i])) << t.dtype << " element " << i;
    }
    // And the decoder's join puts ggml's own bytes back.
    const SplitBlocks split = split_ggml_blocks(blocks, t.dtype);
    // Block count from the type's block size.
    const std::uint64_t count = blocks.size() / find_ggml_block_type(t.dtype)->block_bytes;
    auto joined = join_ggml_blocks(split.symbols, split.auxiliary, count, t.dtype);
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    EXPECT_EQ(joined.value(), blocks) << t.dtype;
  }
}

// A small GGUF model: metadata and five tensors, three of them quantized by ggml.
struct TensorSpec {
  const char* name;
  ggml_type type;
  std::int64_t per_row;
  std::int64_t rows;
};

// Quantized widths are multiples of 256 to hold whole K blocks; 257 and 129 give unaligned float
// tensors.
constexpr TensorSpec kTensors[] = {
    {"token_embd.weight", GGML_TYPE_Q8_0, 256, 24},     {"blk.0.attn_q.weight", GGML_TYPE_Q4_K, 512, 8},
    {"blk.0.ffn_down.weight", GGML_TYPE_Q6_K, 256, 12}, {"blk.0.attn_norm.weight", GGML_TYPE_F32, 257, 1},
    {"output_norm.weight", GGML_TYPE_F16, 129, 1},
};

Bytes tensor_data(const TensorSpec& spec, std::uint32_t seed) {
  const std::vector<float> values = weights(static_cast<std::size_t>(spec.per_row * spec.rows), seed);
  if (spec.type == GGML_TYPE_F32) {
    Bytes out(values.size() * 4);
    // F32 data is copied in memory order.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
  }
  // F16 values are stored low byte first.
  if (spec.type == GGML_TYPE_F16) {
    Bytes out;
    for (float v : values) {
      const ggml_fp16_t h = ggml_fp32_to_fp16(v);
      out.push_back(static_cast<std::uint8_t>(h));
      out.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    return out;
  }
  return quantize(spec.type, values, spec.per_row);
}

Bytes write_model(const std::string& path) {
  // A 64 MiB context with allocation enabled, so every tensor gets a data buffer to fill.
  ggml_init_params params{64 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  gguf_context* gguf = gguf_init_empty();
  gguf_set_val_str(gguf, "general.architecture", "llama");
  gguf_set_val_str(gguf, "general.name", "vorlune-restorer-test");
  std::uint32_t seed = 7;
  for (const TensorSpec& spec : kTensors) {
    ggml_tensor* tensor = ggml_new_tensor_2d(ctx, spec.type, spec.per_row, spec.rows);
    ggml_set_name(tensor, spec.name);
    // Each tensor gets its own seed, 7 onward.
    const Bytes data = tensor_data(spec, seed++);
    // Checks the produced bytes match what ggml expects for the tensor's shape before copying.
    if (data.size() != ggml_nbytes(tensor)) throw std::logic_error("tensor size mismatch");
    std::memcpy(tensor->data, data.data(), data.size());
    gguf_add_tensor(gguf, tensor);
  }
  // Writes metadata and tensor data; both contexts are freed before any throw.
  const bool written = gguf_write_to_file(gguf, path.c_str(), false);
  gguf_free(gguf);
  ggml_free(ctx);
  if (!written) throw std::runtime_error("cannot write GGUF");
  // Returns the file as written, with header, metadata and alignment padding.
  return read_file(path);
}

// Packs the model: tensors with the codecs their types call for, everything else as zstd.
ArchiveWriter pack_model(const std::string& path, const Bytes& file) {
  // Reads only the metadata to find each tensor's offset, size and type.
  gguf_init_params params{true, nullptr};
  gguf_context* gguf = gguf_init_from_file(path.c_str(), params);
  if (gguf == nullptr) throw std::runtime_error("cannot read GGUF");
  ArchiveWriter writer;
  std::uint64_t cursor = 0;
  auto add = [&](const EncodedRecord& encoded, ByteView content) {
    writer.add_encoded(encoded.codec, content, encoded.payload, encoded.details, encoded.dtype);
  };
  // Tensor offsets are relative to the start of the data section.
  const std::uint64_t data_offset = gguf_get_data_offset(gguf);
  for (std::int64_t t = 0; t < gguf_get_n_tensors(gguf); ++t) {
    const std::uint64_t begin = data_offset + gguf_get_tensor_offset(gguf, t);
    const std::uint64_t size = gguf_get_tensor_size(gguf, t);
    // Bytes between the cursor and the next tensor, such as header, metadata and padding, go in as
    // a zstd record.
    if (begin > cursor) writer.add_zstd(ByteView(file).subspan(cursor, begin - cursor));
    const ByteView content = ByteView(file).subspan(begin, size);
    // Each tensor type gets its own codec, family and auxiliary choice, so one archive exercises
    // several decoders.
    switch (gguf_get_tensor_type(gguf, t)) {
      case GGML_TYPE_Q8_0:
        add(encode_q8_anchor(content, "ans", {"byte-shuffle-zstd", "raw"}), content);
        break;
      case GGML_TYPE_Q4_K:
        add(encode_k_group_anchor(content, "Q4_K", "range", {"k-scale", "zstd"}), content);
        break;
      case GGML_TYPE_Q6_K:
        add(encode_ggml_quant(content, "Q6_K", "ans", {"k-scale", "raw"}), content);
        break;
      case GGML_TYPE_F32:
        add(encode_float_field(content, "F32", "range", "zstd"), content);
        break;
      case GGML_TYPE_F16:
        add(encode_float_field(content, "F16", "ans", "raw"), content);
        break;
      default:
        writer.add_zstd(content);
    }
    // The cursor moves past the tensor just added.
    cursor = begin + size;
  }
  gguf_free(gguf);
  // Whatever follows the last tensor goes in as zstd.
  if (cursor < file.size()) writer.add_zstd(ByteView(file).subspan(cursor));
  return writer;
}

class GgufModel : public RestorerTest {};

TEST_F(GgufModel, QuantizedModelIsPackedAndRestoredByteExactly) {
  const std::string model = dir_ / "tiny.gguf";
  const Bytes file = write_model(model);
  const ArchiveWriter writer = pack_model(model, file);
  // The records must cover the whole file, gaps included, before the archive is built.
  ASSERT_EQ(writer.content(), file);
  const std::string archive = write_archive(writer.build());
  // Restored with 1 and 8 workers; each result must equal the original file.
  for (int workers : {1, 8}) {
    const std::string destination = dir_ / ("restored-" + std::to_string(workers) + ".gguf");
    const ProgramResult result = restore(archive, destination, workers);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(destination), file);
  }
}

}  // namespace
}  // namespace vorlune::restorer::testing
