/*
 * Builds the EncodedRecords that the codec tests decode. Each encode_ function turns content into
 * symbol streams: nibble halves, bit planes, shuffled bytes, float exponents and residuals, or
 * GGML quants with their anchors. It codes them with zstd_compress, or with entropy_encode under a
 * codebook from codebook_of, and appends the parts to one payload in a fixed order. The Details
 * carry the sizes, alphabets and codebooks that let decode_record cut that payload apart again,
 * and finish gathers codec, dtype, Details, payload and restored size. The GGML encoders share
 * split_ggml_blocks, which reads each quant through place_of, and encode_auxiliary, whose part
 * always leads the payload; make_blocks makes random blocks with the anchors those encoders look
 * for.
 */
#include "tests/restorer/codec_writer.h"

#include <zstd.h>

#include <random>
#include <stdexcept>

#include "tests/restorer/entropy_writer.h"

namespace vorlune::restorer::testing {
namespace {

// Builds names such as nibble-ans-v1 or ggml-quant-range-v1; any family other than ans or range
// throws rather than yielding a name outside the catalogue.
std::string entropy_codec(std::string_view prefix, std::string_view family) {
  if (family != "ans" && family != "range") throw std::invalid_argument("family must be ans or range");
  return std::string(prefix) + "-" + std::string(family) + "-v1";
}

// A codebook for `symbols`; an empty stream still needs a valid model.
Codebook model_for(ByteView symbols, std::uint64_t alphabet) {
  Codebook codebook = codebook_of(symbols, alphabet);
  // Every codebook handed out thus has at least one entry, here symbol 0 with count 1.
  if (codebook.empty()) codebook.push_back({0, 1});
  return codebook;
}

// The coded bytes together with the codebook that made them; callers copy the codebook into
// Details so the decoder can rebuild the same model.
struct CodedStream {
  Bytes bytes;
  Codebook codebook;
};

CodedStream code_stream(std::string_view codec, ByteView symbols, std::uint64_t alphabet) {
  CodedStream out;
  // The codebook is made first because entropy_encode codes against it.
  out.codebook = model_for(symbols, alphabet);
  out.bytes = entropy_encode(codec, symbols, out.codebook, alphabet);
  return out;
}

void append(Bytes& to, ByteView from) { to.insert(to.end(), from.begin(), from.end()); }

// Layout of one GGML block: quants per block, bytes per block, bytes of non-quant data, whether
// those bytes sit at the end instead of the start, and bits per quant. The bytes add up, e.g. Q5_0
// is 2 auxiliary + 4 high-bit + 16 nibble bytes = 22, and Q6_K is 128 + 64 + 18 = 210 with its 18
// at the tail.
struct BlockShape {
  std::uint64_t elements;
  std::uint64_t block_bytes;
  std::uint64_t auxiliary_bytes;
  bool auxiliary_at_tail;
  std::uint64_t quant_bits;
};

BlockShape shape_of(std::string_view dtype) {
  if (dtype == "Q8_0") return {32, 34, 2, false, 8};
  if (dtype == "Q5_0") return {32, 22, 2, false, 5};
  if (dtype == "Q5_1") return {32, 24, 4, false, 5};
  if (dtype == "Q4_K") return {256, 144, 16, false, 4};
  if (dtype == "Q5_K") return {256, 176, 16, false, 5};
  if (dtype == "Q6_K") return {256, 210, 18, true, 6};
  throw std::invalid_argument("not a GGML block type: " + std::string(dtype));
}

// Where the bits of quant i live, element by element (independent of the decoder's bulk packing).
struct QuantPlace {
  std::uint64_t low_byte;
  unsigned low_shift;  // 0 or 4 (the low nibble or the high nibble); Q8_0 uses all 8 bits
  std::uint64_t high_byte;
  unsigned high_shift;
  unsigned high_bits;  // 0 (none), 1 (Q5) or 2 (Q6_K)
};

// Worked cases: Q5_0 quant 20 has its low nibble in the high half of byte 2+4+4 = 10 and its fifth
// bit at bit 4 of byte 2+20/8 = 4; Q6_K quant 200 (half 1, r 72) has its low nibble in the high
// half of byte 72 and its two high bits at shift 4 of byte 128+32+8 = 168.
QuantPlace place_of(std::string_view dtype, std::uint64_t i) {
  if (dtype == "Q8_0") return {2 + i, 0, 0, 0, 0};
  if (dtype == "Q5_0" || dtype == "Q5_1") {
    const std::uint64_t a = dtype == "Q5_0" ? 2 : 4;
    return {a + 4 + i % 16, i < 16 ? 0u : 4u, a + i / 8, static_cast<unsigned>(i % 8), 1};
  }
  if (dtype == "Q4_K" || dtype == "Q5_K") {
    const std::uint64_t qs = dtype == "Q4_K" ? 16 : 48;
    // K-type quants come in four chunks of 64: the first 32 of a chunk use the low nibbles of 32
    // bytes and the next 32 the high nibbles of the same bytes; Q5_K's fifth bits sit in the 32
    // bytes from 16, at bit i/32.
    const std::uint64_t c = i / 64, r = i % 64;
    QuantPlace place{qs + 32 * c + r % 32, r < 32 ? 0u : 4u, 0, 0, 0};
    if (dtype == "Q5_K") place = {place.low_byte, place.low_shift, 16 + i % 32, static_cast<unsigned>(i / 32), 1};
    return place;
  }
  // Q6_K: ql[128], qh[64], then the auxiliary bytes.
  const std::uint64_t half = i / 128, r = i % 128;
  return {64 * half + r % 64, r < 64 ? 0u : 4u, 128 + 32 * half + r % 32, static_cast<unsigned>(2 * (r / 32)), 2};
}

// Q8_0 returns the whole byte; otherwise the four low bits are joined with up to two high bits
// above them, so Q5 values run 0..31, Q6_K 0..63 and Q4_K 0..15.
std::uint8_t get_quant(const std::uint8_t* block, std::string_view dtype, std::uint64_t i) {
  const QuantPlace p = place_of(dtype, i);
  if (dtype == "Q8_0") return block[p.low_byte];
  unsigned value = (block[p.low_byte] >> p.low_shift) & 15;
  if (p.high_bits) value |= ((block[p.high_byte] >> p.high_shift) & ((1u << p.high_bits) - 1)) << 4;
  return static_cast<std::uint8_t>(value);
}

void set_quant(std::uint8_t* block, std::string_view dtype, std::uint64_t i, std::uint8_t value) {
  const QuantPlace p = place_of(dtype, i);
  if (dtype == "Q8_0") {
    block[p.low_byte] = value;
    return;
  }
  // Only this quant's nibble and high bits are replaced; the other quants sharing these bytes keep
  // their bits.
  block[p.low_byte] =
      static_cast<std::uint8_t>((block[p.low_byte] & ~(15u << p.low_shift)) | (value & 15u) << p.low_shift);
  if (p.high_bits) {
    const unsigned mask = (1u << p.high_bits) - 1;
    block[p.high_byte] = static_cast<std::uint8_t>((block[p.high_byte] & ~(mask << p.high_shift)) |
                                                   ((value >> 4) & mask) << p.high_shift);
  }
}

// Q4_K/Q5_K packed 6-bit scales and mins.
void unpack_k_scales(const std::uint8_t* packed, std::uint8_t* sc, std::uint8_t* mn) {
  for (int j = 0; j < 4; ++j) {
    sc[j] = packed[j] & 63;
    mn[j] = packed[4 + j] & 63;
    sc[j + 4] = static_cast<std::uint8_t>((packed[8 + j] & 15) | (packed[j] >> 6) << 4);
    mn[j + 4] = static_cast<std::uint8_t>((packed[8 + j] >> 4) | (packed[4 + j] >> 6) << 4);
  }
}

// Inverse of unpack_k_scales for values below 64; e.g. sc[4] = 63 puts 15 in the low nibble of
// packed[8] and 3 in the top two bits of packed[0].
void pack_k_scales(const std::uint8_t* sc, const std::uint8_t* mn, std::uint8_t* packed) {
  for (int j = 0; j < 4; ++j) {
    packed[j] = static_cast<std::uint8_t>(sc[j] | (sc[j + 4] >> 4) << 6);
    packed[4 + j] = static_cast<std::uint8_t>(mn[j] | (mn[j + 4] >> 4) << 6);
    packed[8 + j] = static_cast<std::uint8_t>((sc[j + 4] & 15) | (mn[j + 4] & 15) << 4);
  }
}

// Returns the first match, so with several copies of the wanted value the earliest becomes the
// anchor; throws when there is none.
std::uint8_t first_index_of(const std::uint8_t* values, std::uint8_t count, std::uint8_t wanted) {
  for (std::uint8_t j = 0; j < count; ++j) {
    if (values[j] == wanted) return j;
  }
  throw std::invalid_argument("K-scale set has no anchor");
}

// The K-scale auxiliary part of an auxiliary stream, with its details.
Bytes encode_k_scale(ByteView auxiliary, std::string_view dtype, std::uint64_t blocks, std::string_view codec,
                     std::string_view base_codec, AuxiliaryDetails& details) {
  // For Q4_K and Q5_K each 16-byte auxiliary area gives 4 base bytes and two six-bit sets; each
  // set's first 63 becomes a position (0..7) and its other seven values go to the residual, so a
  // block adds 2 positions and 14 residual symbols. For Q6_K the first 0x80 among the 16 scale
  // bytes is the position (0..15), the other 15 are residual and the last 2 bytes are base.
  Bytes base, positions, residual;
  if (dtype == "Q4_K" || dtype == "Q5_K") {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint8_t* a = auxiliary.data() + 16 * b;
      append(base, ByteView(a, 4));
      std::uint8_t sc[8], mn[8];
      unpack_k_scales(a + 4, sc, mn);
      for (const std::uint8_t* set : {sc, mn}) {
        const std::uint8_t anchor = first_index_of(set, 8, 63);
        positions.push_back(anchor);
        for (std::uint8_t j = 0; j < 8; ++j) {
          if (j != anchor) residual.push_back(set[j]);
        }
      }
    }
  } else if (dtype == "Q6_K") {
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const std::uint8_t* a = auxiliary.data() + 18 * b;
      const std::uint8_t anchor = first_index_of(a, 16, 0x80);
      positions.push_back(anchor);
      for (std::uint8_t j = 0; j < 16; ++j) {
        if (j != anchor) residual.push_back(a[j]);
      }
      append(base, ByteView(a + 16, 2));
    }
  } else {
    throw std::invalid_argument("K-scale auxiliary needs a K type");
  }
  // Positions index a set of 8 or 16; residuals are six-bit values for Q4_K/Q5_K and whole bytes
  // for Q6_K.
  const std::uint64_t position_alphabet = dtype == "Q6_K" ? 16 : 8;
  const std::uint64_t residual_alphabet = dtype == "Q6_K" ? 256 : 64;
  Bytes base_part;
  // Base bytes are shuffled as 2-byte elements; both layouts give an even count of base bytes, 4
  // or 2 per block.
  const std::uint64_t base_width = 2;
  if (base_codec == "raw") {
    base_part = base;
  } else if (base_codec == "zstd") {
    base_part = zstd_compress(base);
  } else if (base_codec == "byte-shuffle-zstd") {
    base_part = zstd_compress(shuffle_bytes(base, base_width));
  } else {
    throw std::invalid_argument("unknown base codec");
  }
  const CodedStream position_stream = code_stream(codec, positions, position_alphabet);
  const CodedStream residual_stream = code_stream(codec, residual, residual_alphabet);
  details.dtype = std::string(dtype);
  details.blocks = blocks;
  details.base_bytes = base_part.size();
  details.base_codec = std::string(base_codec);
  details.base_raw_bytes = base.size();
  details.base_width = base_width;
  details.position_bytes = position_stream.bytes.size();
  details.position_alphabet = position_alphabet;
  details.positions = positions.size();
  details.position_codebook = position_stream.codebook;
  details.residual_alphabet = residual_alphabet;
  details.residual_symbols = residual.size();
  details.residual_codebook = residual_stream.codebook;
  // The part is base, then positions, then residual; the byte counts stored in details mark where
  // each stream ends.
  Bytes part = base_part;
  append(part, position_stream.bytes);
  append(part, residual_stream.bytes);
  return part;
}

// Codes the auxiliary stream as the choice says and fills the Details keys every GGML codec shares.
Bytes encode_auxiliary(ByteView auxiliary, std::string_view dtype, std::uint64_t blocks, std::string_view family,
                       const AuxiliaryChoice& choice, Details& details) {
  const BlockShape shape = shape_of(dtype);
  Bytes part;
  // The auxiliary choices: bytes as they are, zstd, zstd after shuffling by the per-block
  // auxiliary width, or the K-scale anchor coding under its own family-named codec.
  if (choice.codec == "raw") {
    part.assign(auxiliary.begin(), auxiliary.end());
    details.auxiliary_codec = "raw";
  } else if (choice.codec == "zstd") {
    part = zstd_compress(auxiliary);
    details.auxiliary_codec = "zstd";
  } else if (choice.codec == "byte-shuffle-zstd") {
    part = zstd_compress(shuffle_bytes(auxiliary, shape.auxiliary_bytes));
    details.auxiliary_codec = "byte-shuffle-zstd";
  } else if (choice.codec == "k-scale") {
    const std::string codec = entropy_codec("k-scale-anchor", family);
    AuxiliaryDetails aux;
    part = encode_k_scale(auxiliary, dtype, blocks, codec, choice.base_codec, aux);
    details.auxiliary_codec = codec;
    details.auxiliary_details = std::move(aux);
  } else {
    throw std::invalid_argument("unknown auxiliary choice " + choice.codec);
  }
  // These keys are set for every choice, so the coded size, raw size and per-block width are
  // always present; e.g. Q8_0 with 3 blocks has 6 raw auxiliary bytes of width 2.
  details.auxiliary_bytes = part.size();
  details.auxiliary_raw_bytes = auxiliary.size();
  details.auxiliary_width = shape.auxiliary_bytes;
  details.blocks = blocks;
  return part;
}

std::uint64_t block_count(ByteView blocks, std::string_view dtype) {
  const BlockShape shape = shape_of(dtype);
  // A partial trailing block throws, so each encoder that calls this works on whole blocks.
  if (blocks.size() % shape.block_bytes != 0) throw std::invalid_argument("not a whole number of blocks");
  return blocks.size() / shape.block_bytes;
}

EncodedRecord finish(std::string codec, std::string_view dtype, Details details, Bytes payload, std::uint64_t size) {
  EncodedRecord out;
  out.codec = std::move(codec);
  out.dtype = std::string(dtype);
  out.details = std::move(details);
  out.payload = std::move(payload);
  out.size = size;
  return out;
}

}  // namespace

Record record_of(const EncodedRecord& encoded) {
  Record record;
  record.codec = encoded.codec;
  // An EncodedRecord without dtype becomes U8; payload_size comes from the payload, and the
  // Record's offsets are not set here.
  record.dtype = encoded.dtype.empty() ? "U8" : encoded.dtype;
  record.details = encoded.details;
  record.size = encoded.size;
  record.payload_size = encoded.payload.size();
  return record;
}

Bytes zstd_compress(ByteView data, int level) {
  // The buffer starts at zstd's worst-case bound and is cut to the bytes written; a failed
  // compression throws with zstd's error name.
  Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t written = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
  out.resize(written);
  return out;
}

Bytes pack_nibble_stream(ByteView data) {
  // Low nibbles fill the first half and high nibbles the second: {0x31, 0x42} gives {1, 2, 3, 4},
  // twice as many symbols as bytes.
  Bytes symbols(2 * data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    symbols[i] = data[i] & 15;
    symbols[data.size() + i] = data[i] >> 4;
  }
  return symbols;
}

Bytes bitplane_forward(ByteView data) {
  const std::uint64_t n = data.size();
  Bytes planes(n, 0);
  // Bit p of byte i goes to bit t = p*n+i of the output, least significant first, so the planes of
  // all bytes lie one after another in n bytes: {0x12, 0x34} gives {0x24, 0x0B}.
  for (std::uint64_t p = 0; p < 8; ++p) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t t = p * n + i;
      planes[t / 8] = static_cast<std::uint8_t>(planes[t / 8] | ((data[i] >> p) & 1) << (t % 8));
    }
  }
  return planes;
}

Bytes shuffle_bytes(ByteView data, std::uint64_t element_size) {
  // Byte k of every element is gathered into column k, m bytes long: with element size 2,
  // {1,3,2,4} gives {1,2,3,4}.
  const std::uint64_t m = data.size() / element_size;
  Bytes out(data.size());
  for (std::uint64_t k = 0; k < element_size; ++k) {
    for (std::uint64_t j = 0; j < m; ++j) out[k * m + j] = data[k + j * element_size];
  }
  return out;
}

EncodedRecord encode_nibble_zstd(ByteView data) {
  // The record's size is the content size, while zstd restores the 2n nibble symbols.
  return finish("nibble-zstd", "", {}, zstd_compress(pack_nibble_stream(data)), data.size());
}

EncodedRecord encode_nibble_entropy(ByteView data, std::string_view family) {
  const std::string codec = entropy_codec("nibble", family);
  const Bytes symbols = pack_nibble_stream(data);
  // The 2n symbols are coded over an alphabet of 16, and Details records alphabet, symbol count
  // and codebook.
  CodedStream stream = code_stream(codec, symbols, 16);
  Details details;
  details.alphabet = 16;
  details.symbols = symbols.size();
  details.codebook = stream.codebook;
  return finish(codec, "", std::move(details), std::move(stream.bytes), data.size());
}

EncodedRecord encode_bitplane_zstd(ByteView data) {
  return finish("bitplane-zstd", "", {}, zstd_compress(bitplane_forward(data)), data.size());
}

EncodedRecord encode_byte_shuffle_zstd(ByteView data, std::uint64_t element_size) {
  Details details;
  details.element_size = element_size;
  return finish("byte-shuffle-zstd", "", std::move(details), zstd_compress(shuffle_bytes(data, element_size)),
                data.size());
}

EncodedRecord encode_ggml_block_shuffle_zstd(ByteView data, std::uint64_t block_bytes) {
  Details details;
  details.block_bytes = block_bytes;
  // The block shuffle is the byte shuffle with the block size as element width, tagged with dtype
  // Q8_0.
  return finish("ggml-block-shuffle-zstd", "Q8_0", std::move(details), zstd_compress(shuffle_bytes(data, block_bytes)),
                data.size());
}

EncodedRecord encode_float_field(ByteView values, std::string_view dtype, std::string_view family,
                                 std::string_view residual_codec) {
  const std::string codec = entropy_codec("float-field", family);
  std::uint64_t width = 0, alphabet = 0, residual_bits = 0;
  // Each type is split into an exponent symbol and a residual of sign plus mantissa: F16 has 5
  // exponent bits (alphabet 32) and 11 residual bits, BF16 8 and 8, F32 8 and 24.
  if (dtype == "F16") {
    width = 2, alphabet = 32, residual_bits = 11;
  } else if (dtype == "BF16") {
    width = 2, alphabet = 256, residual_bits = 8;
  } else if (dtype == "F32") {
    width = 4, alphabet = 256, residual_bits = 24;
  } else {
    throw std::invalid_argument("not a float-field type");
  }
  // Residual bits are packed with no padding per element, so 1001 F16 values need (11*1001+7)/8 =
  // 1377 bytes.
  const std::uint64_t n = values.size() / width;
  Bytes exponents(n);
  Bytes residual((residual_bits * n + 7) / 8, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    std::uint32_t bits = 0;
    for (std::uint64_t k = 0; k < width; ++k) bits |= static_cast<std::uint32_t>(values[i * width + k]) << (8 * k);
    if (dtype == "F16") {
      // The F16 code moves the sign down to bit 10 above the 10 mantissa bits and is written bit
      // by bit from bit 11*i; e.g. 0x3C00 gives exponent 15 and code 0.
      exponents[i] = (bits >> 10) & 31;
      const std::uint32_t code = (bits >> 15) << 10 | (bits & 0x3FF);
      for (unsigned j = 0; j < 11; ++j) {
        const std::uint64_t t = 11 * i + j;
        residual[t / 8] = static_cast<std::uint8_t>(residual[t / 8] | ((code >> j) & 1) << (t % 8));
      }
    } else if (dtype == "BF16") {
      exponents[i] = (bits >> 7) & 0xFF;
      // The BF16 residual is one byte: sign in bit 7 and the 7 mantissa bits below it.
      residual[i] = static_cast<std::uint8_t>((bits >> 15) << 7 | (bits & 0x7F));
    } else {
      exponents[i] = (bits >> 23) & 0xFF;
      const std::uint32_t code = (bits >> 31) << 23 | (bits & 0x7FFFFF);
      // The 24-bit F32 code is stored little-endian in three bytes per value.
      for (int k = 0; k < 3; ++k) residual[3 * i + k] = static_cast<std::uint8_t>(code >> (8 * k));
    }
  }
  CodedStream exponent_stream = code_stream(codec, exponents, alphabet);
  // The payload is the exponent stream, then the residual part; exponent_bytes in Details marks
  // the split.
  Bytes payload = exponent_stream.bytes;
  if (residual_codec == "raw") {
    append(payload, residual);
  } else if (residual_codec == "zstd") {
    append(payload, zstd_compress(residual));
  } else if (residual_codec == "grouped-zstd") {
    Bytes grouped;
    // Residual bytes are gathered by exponent value from 0 to 255, keeping element order within
    // each exponent, with residual[i] taken as element i's byte as in the BF16 layout.
    for (unsigned v = 0; v < 256; ++v) {
      for (std::uint64_t i = 0; i < n; ++i) {
        if (exponents[i] == v) grouped.push_back(residual[i]);
      }
    }
    append(payload, zstd_compress(grouped));
  } else {
    throw std::invalid_argument("unknown residual codec");
  }
  Details details;
  details.elements = n;
  details.exponent_bytes = exponent_stream.bytes.size();
  details.alphabet = alphabet;
  details.residual_bits = residual_bits;
  details.residual_raw_bytes = residual.size();
  details.codebook = exponent_stream.codebook;
  details.residual_codec = std::string(residual_codec);
  return finish(codec, dtype, std::move(details), std::move(payload), values.size());
}

SplitBlocks split_ggml_blocks(ByteView blocks, std::string_view dtype) {
  const BlockShape shape = shape_of(dtype);
  const std::uint64_t count = block_count(blocks, dtype);
  SplitBlocks out;
  for (std::uint64_t b = 0; b < count; ++b) {
    const std::uint8_t* block = blocks.data() + b * shape.block_bytes;
    // The auxiliary bytes come from the block's start, or for Q6_K from its last 18 bytes.
    const std::uint64_t aux_at = shape.auxiliary_at_tail ? shape.block_bytes - shape.auxiliary_bytes : 0;
    append(out.auxiliary, ByteView(block + aux_at, shape.auxiliary_bytes));
    // Quants go out one byte per element in element order, so each block adds 32 or 256 symbols.
    for (std::uint64_t i = 0; i < shape.elements; ++i) out.symbols.push_back(get_quant(block, dtype, i));
  }
  return out;
}

EncodedRecord encode_ggml_quant(ByteView blocks, std::string_view dtype, std::string_view family,
                                const AuxiliaryChoice& auxiliary) {
  const std::string codec = entropy_codec("ggml-quant", family);
  const std::uint64_t count = block_count(blocks, dtype);
  const SplitBlocks split = split_ggml_blocks(blocks, dtype);
  Details details;
  // The auxiliary part comes first and the quant symbol stream after it.
  Bytes payload = encode_auxiliary(split.auxiliary, dtype, count, family, auxiliary, details);
  // The alphabet is 2^quant_bits: 256 for Q8_0, 32 for Q5 types, 16 for Q4_K and 64 for Q6_K.
  const std::uint64_t alphabet = std::uint64_t{1} << shape_of(dtype).quant_bits;
  const CodedStream symbols = code_stream(codec, split.symbols, alphabet);
  append(payload, symbols.bytes);
  details.alphabet = alphabet;
  details.symbols = split.symbols.size();
  details.codebook = symbols.codebook;
  return finish(codec, dtype, std::move(details), std::move(payload), blocks.size());
}

EncodedRecord encode_q8_anchor(ByteView blocks, std::string_view family, const AuxiliaryChoice& auxiliary) {
  const std::string codec = entropy_codec("ggml-q8-anchor", family);
  const std::uint64_t count = block_count(blocks, "Q8_0");
  const SplitBlocks split = split_ggml_blocks(blocks, "Q8_0");
  Bytes positions, signs, residual;
  for (std::uint64_t b = 0; b < count; ++b) {
    const std::uint8_t* q = split.symbols.data() + 32 * b;
    // The first quant byte equal to 0x7F or 0x81 is the anchor; its position (0..31) and a sign of
    // 1 for 0x81 are kept apart, and the other 31 bytes go to the residual.
    std::uint64_t p = 0;
    while (p < 32 && q[p] != 0x7F && q[p] != 0x81) ++p;
    if (p == 32) throw std::invalid_argument("Q8_0 block without a +-127 anchor");
    positions.push_back(static_cast<std::uint8_t>(p));
    signs.push_back(q[p] == 0x81 ? 1 : 0);
    for (std::uint64_t i = 0; i < 32; ++i) {
      if (i != p) residual.push_back(q[i]);
    }
  }
  Details details;
  Bytes payload = encode_auxiliary(split.auxiliary, "Q8_0", count, family, auxiliary, details);
  const CodedStream anchor_stream = code_stream(codec, positions, 32);
  const CodedStream sign_stream = code_stream(codec, signs, 2);
  const CodedStream residual_stream = code_stream(codec, residual, 256);
  // Payload order: auxiliary part, anchor positions, anchor signs, residual; each stream has its
  // own codebook, and the residual's is stored as the main codebook.
  append(payload, anchor_stream.bytes);
  append(payload, sign_stream.bytes);
  append(payload, residual_stream.bytes);
  details.alphabet = 256;
  details.anchor_bytes = anchor_stream.bytes.size();
  details.anchor_sign_bytes = sign_stream.bytes.size();
  details.anchor_alphabet = 32;
  details.anchor_codebook = anchor_stream.codebook;
  details.anchor_sign_codebook = sign_stream.codebook;
  details.codebook = residual_stream.codebook;
  return finish(codec, "Q8_0", std::move(details), std::move(payload), blocks.size());
}

EncodedRecord encode_q5_anchor(ByteView blocks, std::string_view dtype, std::string_view family,
                               const AuxiliaryChoice& auxiliary) {
  const std::string codec = entropy_codec("ggml-q5-anchor", family);
  const std::uint64_t count = block_count(blocks, dtype);
  // Q5_1 anchors the first 0 and the first 31 of each block, Q5_0 only the first 0.
  const std::uint64_t anchors = dtype == "Q5_1" ? 2 : 1;
  const SplitBlocks split = split_ggml_blocks(blocks, dtype);
  Bytes positions, residual;
  for (std::uint64_t b = 0; b < count; ++b) {
    const std::uint8_t* q = split.symbols.data() + 32 * b;
    // For Q5_0 top_at stays 32, which matches no index, so only the zero anchor leaves the
    // residual: 31 values per block for Q5_0 and 30 for Q5_1.
    std::uint64_t zero_at = 0, top_at = 32;
    while (zero_at < 32 && q[zero_at] != 0) ++zero_at;
    if (anchors == 2) {
      top_at = 0;
      while (top_at < 32 && q[top_at] != 31) ++top_at;
    }
    if (zero_at == 32 || (anchors == 2 && top_at == 32)) throw std::invalid_argument("Q5 block without its anchors");
    positions.push_back(static_cast<std::uint8_t>(zero_at));
    if (anchors == 2) positions.push_back(static_cast<std::uint8_t>(top_at));
    for (std::uint64_t i = 0; i < 32; ++i) {
      if (i != zero_at && i != top_at) residual.push_back(q[i]);
    }
  }
  Details details;
  Bytes payload = encode_auxiliary(split.auxiliary, dtype, count, family, auxiliary, details);
  // Both positions of a Q5_1 block share one anchor stream over alphabet 32.
  const CodedStream anchor_stream = code_stream(codec, positions, 32);
  const CodedStream residual_stream = code_stream(codec, residual, 32);
  append(payload, anchor_stream.bytes);
  append(payload, residual_stream.bytes);
  details.anchors_per_block = anchors;
  details.anchor_bytes = anchor_stream.bytes.size();
  details.anchor_alphabet = 32;
  details.anchor_codebook = anchor_stream.codebook;
  details.codebook = residual_stream.codebook;
  return finish(codec, dtype, std::move(details), std::move(payload), blocks.size());
}

EncodedRecord encode_k_group_anchor(ByteView blocks, std::string_view dtype, std::string_view family,
                                    const AuxiliaryChoice& auxiliary) {
  const std::string codec = entropy_codec("ggml-k-group-anchor", family);
  const std::uint64_t count = block_count(blocks, dtype);
  const bool two = dtype == "Q5_K";
  const SplitBlocks split = split_ggml_blocks(blocks, dtype);
  Bytes positions, residual;
  // Each K block is 8 groups of 32 quants; a group without a 0 (or, for Q5_K, without a 31)
  // records position 32 and loses no value to the residual.
  for (std::uint64_t g = 0; g < count * 8; ++g) {
    const std::uint8_t* q = split.symbols.data() + 32 * g;
    std::uint64_t zero_at = 0, top_at = 32;
    while (zero_at < 32 && q[zero_at] != 0) ++zero_at;
    if (two) {
      top_at = 0;
      while (top_at < 32 && q[top_at] != 31) ++top_at;
    }
    positions.push_back(static_cast<std::uint8_t>(zero_at));
    if (two) positions.push_back(static_cast<std::uint8_t>(top_at));
    for (std::uint64_t i = 0; i < 32; ++i) {
      if (i != zero_at && i != top_at) residual.push_back(q[i]);
    }
  }
  Details details;
  Bytes payload = encode_auxiliary(split.auxiliary, dtype, count, family, auxiliary, details);
  const std::uint64_t alphabet = two ? 32 : 16;
  // Position 32 stands for a missing anchor, so the anchor alphabet is 33.
  const CodedStream anchor_stream = code_stream(codec, positions, 33);
  const CodedStream residual_stream = code_stream(codec, residual, alphabet);
  append(payload, anchor_stream.bytes);
  append(payload, residual_stream.bytes);
  details.alphabet = alphabet;
  details.anchors_per_group = two ? 2 : 1;
  details.anchor_bytes = anchor_stream.bytes.size();
  details.anchor_alphabet = 33;
  details.anchor_codebook = anchor_stream.codebook;
  // The symbol count is the residual length, which depends on how many anchors were found.
  details.symbols = residual.size();
  details.codebook = residual_stream.codebook;
  return finish(codec, dtype, std::move(details), std::move(payload), blocks.size());
}

Bytes make_blocks(std::string_view dtype, std::uint64_t blocks, std::uint64_t seed, bool anchors) {
  const BlockShape shape = shape_of(dtype);
  std::mt19937_64 rng(seed);
  Bytes out(blocks * shape.block_bytes);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(rng());
  if (!anchors) return out;
  // Random bytes may lack the values the anchor encoders and the K-scale coder throw without, so
  // they are planted below; top is 31 for Q5 types and 15 for Q4_K.
  const std::uint8_t top = static_cast<std::uint8_t>((1u << shape.quant_bits) - 1);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint8_t* block = out.data() + b * shape.block_bytes;
    if (dtype == "Q8_0") {
      // One quant becomes 0x81 or 0x7F; an earlier random quant with either value would be taken
      // as anchor instead.
      set_quant(block, dtype, rng() % 32, rng() % 2 ? 0x81 : 0x7F);
    } else if (dtype == "Q5_0" || dtype == "Q5_1") {
      const std::uint64_t zero_at = rng() % 32;
      set_quant(block, dtype, zero_at, 0);
      // (zero_at + 1 + r) % 32 with r below 31 never equals zero_at, so Q5_1's 31 never overwrites
      // its 0.
      if (dtype == "Q5_1") set_quant(block, dtype, (zero_at + 1 + rng() % 31) % 32, 31);
    } else if (dtype == "Q4_K" || dtype == "Q5_K") {
      for (std::uint64_t g = 0; g < 8; ++g) {
        const unsigned kind = rng() % 4;  // 0: both anchors, 1: zero only, 2: top only (Q5_K), 3: none
        for (std::uint64_t i = 0; i < 32; ++i) {
          const std::uint8_t q = get_quant(block, dtype, 32 * g + i);
          // Kinds 2 and 3 first raise every 0 to 1, and for Q5_K kinds 1 and 3 lower every 31 to
          // 30, so a group gets exactly the anchors its kind names; for Q4_K kind 2 then matches
          // kind 3.
          if (q == 0 && kind >= 2) set_quant(block, dtype, 32 * g + i, 1);
          if (q == top && dtype == "Q5_K" && (kind == 1 || kind == 3)) set_quant(block, dtype, 32 * g + i, 30);
        }
        const std::uint64_t zero_at = rng() % 32;
        if (kind <= 1) set_quant(block, dtype, 32 * g + zero_at, 0);
        if (dtype == "Q5_K" && (kind == 0 || kind == 2)) {
          set_quant(block, dtype, 32 * g + (zero_at + 1 + rng() % 31) % 32, 31);
        }
      }
    }
    if (dtype == "Q4_K" || dtype == "Q5_K") {
      std::uint8_t sc[8], mn[8];
      // Random six-bit scales and mins with a 63 planted in each set, so encode_k_scale finds its
      // anchors; they are packed over auxiliary bytes 4..15.
      for (int j = 0; j < 8; ++j) sc[j] = rng() % 64, mn[j] = rng() % 64;
      sc[rng() % 8] = 63;
      mn[rng() % 8] = 63;
      pack_k_scales(sc, mn, block + 4);
    } else if (dtype == "Q6_K") {
      // One of the 16 scale bytes ahead of the last two tail bytes becomes 0x80, the anchor
      // encode_k_scale looks for in Q6_K.
      block[shape.block_bytes - 18 + rng() % 16] = 0x80;
    }
  }
  return out;
}

}  // namespace vorlune::restorer::testing
