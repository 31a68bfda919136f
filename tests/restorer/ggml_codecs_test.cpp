// GGML block codecs and the K-scale auxiliary: hand-computed blocks, round trips of every codec
// x dtype x family x auxiliary codec, the anchor edge cases and every message.
#include <gtest/gtest.h>

#include <string>

#include "tests/restorer/codec_test_support.h"
#include "restorer/codecs/entropy_stream.h"
#include "restorer/codecs/ggml_blocks.h"
#include "restorer/codecs/k_scale_auxiliary.h"

namespace vorlune::restorer {
namespace {

using namespace testing;

Bytes repeat(std::uint8_t value, std::size_t n) { return Bytes(n, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Symbols of one block whose segment s (32 elements each) all hold value[s].
Bytes segments(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.insert(out.end(), 32, static_cast<std::uint8_t>(v));
  return out;
}

// On failure it records the error and returns empty bytes instead of calling value() on an error,
// so the caller's EXPECT_EQ fails as well.
Bytes join(ByteView symbols, ByteView auxiliary, std::uint64_t blocks, std::string_view dtype) {
  auto result = join_ggml_blocks(symbols, auxiliary, blocks, dtype);
  EXPECT_TRUE(result.ok()) << outcome(result);
  return result.ok() ? result.value() : Bytes{};
}

TEST(GgmlJoin, HandComputedBlocks) {
  // The symbols 0 to 31, one of each, reused by several layouts below.
  Bytes ramp(32);
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<std::uint8_t>(i);
  // Q8_0 stores its two auxiliary bytes first and then the 32 symbols unchanged.
  EXPECT_EQ(join(ramp, bytes({0x11, 0x22}), 1, "Q8_0"), concat({bytes({0x11, 0x22}), ramp}));

  Bytes nibble_pairs;  // qs[j] = j | j << 4 for q[i] = i
  for (int j = 0; j < 16; ++j) nibble_pairs.push_back(static_cast<std::uint8_t>(j * 0x11));
  // A Q5_0 block is two auxiliary bytes, four qh bytes holding bit 4 of each symbol, then 16 qs
  // bytes; symbols 16 to 31 have bit 4 set, so qh reads 0, 0, 0xFF, 0xFF, and qs[j] pairs symbols
  // j and j + 16, whose low nibbles are both j.
  EXPECT_EQ(join(ramp, bytes({0xAA, 0xBB}), 1, "Q5_0"), concat({bytes({0xAA, 0xBB, 0, 0, 0xFF, 0xFF}), nibble_pairs}));
  // Q5_1 has the same quant layout with four auxiliary bytes in front.
  EXPECT_EQ(join(ramp, bytes({1, 2, 3, 4}), 1, "Q5_1"), concat({bytes({1, 2, 3, 4, 0, 0, 0xFF, 0xFF}), nibble_pairs}));

  // A symbol above the quant width keeps only its low bits: 0x35 -> qh bit 1, low nibble 5.
  Bytes high(32, 0);
  high[0] = 0x35;
  // Bit 4 of 0x35 becomes bit 0 of the first qh byte; bit 5 has no place in the block and is
  // dropped.
  EXPECT_EQ(join(high, bytes({0, 0}), 1, "Q5_0"), concat({bytes({0, 0, 1, 0, 0, 0, 5}), Bytes(15, 0)}));

  const Bytes aux16 = repeat(0x5A, 16);
  const Bytes k4_quants = concat({repeat(0x10, 32), repeat(0x32, 32), repeat(0x54, 32), repeat(0x76, 32)});
  // Q4_K pairs segments 2k and 2k + 1 into the low and high nibbles of 32 bytes, so segments 0 to
  // 7 give runs of 0x10, 0x32, 0x54 and 0x76 after the 16 auxiliary bytes.
  EXPECT_EQ(join(segments({0, 1, 2, 3, 4, 5, 6, 7}), aux16, 1, "Q4_K"), concat({aux16, k4_quants}));
  // Q5_K: bit 4 of segment g goes to bit g of every qh byte; odd segments set it.
  EXPECT_EQ(join(segments({0x00, 0x11, 0x02, 0x13, 0x04, 0x15, 0x06, 0x17}), aux16, 1, "Q5_K"),
            concat({aux16, repeat(0xAA, 32), k4_quants}));

  // Q6_K: quants first (ql, qh), then scales[16] and d.
  const Bytes aux18 = concat({repeat(0x80, 16), bytes({0x34, 0x12})});
  // In each half of 128 elements, ql byte l takes the low nibbles of elements l and l + 64, and
  // byte l + 32 those of l + 32 and l + 96, giving 0x20, 0x31 and then 0x64, 0x75; each qh byte
  // holds bits 4 and 5 of elements l, l + 32, l + 64 and l + 96 at shifts 0, 2, 4 and 6, which are
  // 0, 1, 2, 3 here and give 0xE4 in both halves.
  EXPECT_EQ(join(segments({0x00, 0x11, 0x22, 0x33, 0x04, 0x15, 0x26, 0x37}), aux18, 1, "Q6_K"),
            concat({repeat(0x20, 32), repeat(0x31, 32), repeat(0x64, 32), repeat(0x75, 32), repeat(0xE4, 64), aux18}));
}

TEST(GgmlJoin, SplitAndJoinAreInverses) {
  for (const char* dtype : {"Q8_0", "Q5_0", "Q5_1", "Q4_K", "Q5_K", "Q6_K"}) {
    // Five blocks of each type from seed 99.
    const Bytes blocks = make_blocks(dtype, 5, 99, false);
    const SplitBlocks split = split_ggml_blocks(blocks, dtype);
    // Join must restore every byte that split took apart, for each supported block type.
    EXPECT_EQ(join(split.symbols, split.auxiliary, 5, dtype), blocks) << dtype;
  }
}

struct Combination {
  std::string codec;  // "quant", "q8", "q5", "k-group"
  std::string dtype;
};

// Any codec name other than quant, q8 or q5 goes to the K-group anchor encoder.
EncodedRecord encode(const Combination& c, ByteView blocks, std::string_view family, const AuxiliaryChoice& aux) {
  if (c.codec == "quant") return encode_ggml_quant(blocks, c.dtype, family, aux);
  if (c.codec == "q8") return encode_q8_anchor(blocks, family, aux);
  if (c.codec == "q5") return encode_q5_anchor(blocks, c.dtype, family, aux);
  return encode_k_group_anchor(blocks, c.dtype, family, aux);
}

TEST(GgmlCodecs, RoundTripEveryCodecDtypeFamilyAndAuxiliary) {
  const std::vector<Combination> combinations = {
      {"quant", "Q8_0"}, {"quant", "Q5_0"},   {"quant", "Q5_1"},   {"quant", "Q4_K"},
      {"quant", "Q5_K"}, {"quant", "Q6_K"},   {"q8", "Q8_0"},      {"q5", "Q5_0"},
      {"q5", "Q5_1"},    {"k-group", "Q4_K"}, {"k-group", "Q5_K"},
  };
  int checked = 0;
  for (const Combination& c : combinations) {
    // The K types (Q4_K, Q5_K, Q6_K) end in K, and only they also get the k-scale auxiliary.
    const bool k_type = c.dtype.back() == 'K';
    // The three plain auxiliary codecs, each given raw as its base codec.
    std::vector<AuxiliaryChoice> auxiliaries = {{"raw", "raw"}, {"zstd", "raw"}, {"byte-shuffle-zstd", "raw"}};
    if (k_type) {
      // k-scale is tried over each of the three plain codecs as its base.
      for (const char* base : {"raw", "zstd", "byte-shuffle-zstd"}) auxiliaries.push_back({"k-scale", base});
    }
    for (const char* family : {"ans", "range"}) {
      for (const AuxiliaryChoice& aux : auxiliaries) {
        for (std::uint64_t count : {1u, 3u, 17u}) {
          // Mixing checked into the seed gives every run different blocks, even at the same block
          // count.
          const Bytes blocks = make_blocks(c.dtype, count, count * 1000 + checked, true);
          const EncodedRecord encoded = encode(c, blocks, family, aux);
          auto result = decode(encoded);
          // Names the exact combination in any failure, since the loops cover 288 runs.
          const std::string label = encoded.codec + " " + c.dtype + " aux " + aux.codec + "/" + aux.base_codec +
                                    " blocks " + std::to_string(count);
          ASSERT_TRUE(result.ok()) << label << ": " << outcome(result);
          EXPECT_EQ(result.value(), blocks) << label;
          ++checked;
        }
      }
    }
  }
  // 11 combinations x 2 families x 3 block counts, with 3 plain auxiliaries each and 3 K-scale
  // base codecs for the 5 K-type combinations.
  EXPECT_EQ(checked, (11 * 3 + 5 * 3) * 2 * 3);
}

TEST(GgmlCodecs, KGroupsWithoutAnchorsAndQ5KWithOneOrBothAbsent) {
  for (const char* dtype : {"Q4_K", "Q5_K"}) {
    for (const char* family : {"ans", "range"}) {
      const Bytes blocks = make_blocks(dtype, 4, 5, true);
      // No auxiliary choice is passed here; the round-trip test above covers those.
      const EncodedRecord encoded = encode_k_group_anchor(blocks, dtype, family, {});
      // make_blocks leaves some groups without anchors, so the residual count lies in between.
      auto result = decode(encoded);
      ASSERT_TRUE(result.ok()) << outcome(result);
      EXPECT_EQ(result.value(), blocks);
      // Four blocks hold 4 × 8 groups of 32 quants, 1024 in all; if every group had all its
      // anchors the residual would hold 992 for Q4_K (one anchor per group) or 960 for Q5_K (two),
      // so a count strictly between shows some anchors present and some absent.
      EXPECT_LT(*encoded.details.symbols, 4u * 8 * 32);
      EXPECT_GT(*encoded.details.symbols, 4u * 8 * (32 - (dtype[1] == '5' ? 2 : 1)));
      // Every kind of group occurs: both anchors, the zero only, the top only (Q5_K), none.
      const ByteView anchor_part =
          ByteView(encoded.payload).subspan(*encoded.details.auxiliary_bytes, *encoded.details.anchor_bytes);
      const std::uint64_t per_group = *encoded.details.anchors_per_group;
      // Alphabet 33 covers positions 0 to 31 plus 32, the mark of an absent anchor, with
      // anchors_per_group entries for each of the 32 groups.
      auto positions = entropy_decode(encoded.codec, anchor_part, encoded.details.anchor_codebook, "anchor_codebook",
                                      33, 4 * 8 * per_group);
      ASSERT_TRUE(positions.ok()) << outcome(positions);
      bool seen[2][2] = {};  // [zero anchor present][top anchor present]
      for (std::uint64_t g = 0; g < 4 * 8; ++g) {
        const bool zero = positions.value()[per_group * g] != 32;
        // With two entries per group the zero anchor comes first and the top anchor second, at
        // index 2g + 1.
        const bool top = per_group == 2 && positions.value()[2 * g + 1] != 32;
        seen[zero][top] = true;
      }
      // Q4_K has only a zero anchor, so only that column needs both states.
      EXPECT_TRUE(seen[1][0] && seen[0][0]) << dtype;
      if (per_group == 2) {
        // Q5_K must also show the top anchor both present and absent.
        EXPECT_TRUE(seen[1][1] && seen[0][1]) << dtype;
      }
    }
  }
}

TEST(GgmlCodecs, EmptyRecordWithNoBlocks) {
  // With no blocks the record size is 0 and the decode yields no bytes.
  EncodedRecord encoded = encode_ggml_quant({}, "Q8_0", "range", {});
  EXPECT_EQ(encoded.size, 0u);
  auto result = decode(encoded);
  ASSERT_TRUE(result.ok()) << outcome(result);
  EXPECT_TRUE(result.value().empty());
}

// A record whose Details claim far more blocks than its size holds is refused before any buffer
// is sized from the claim.
TEST(GgmlCodecs, AnchorCodecsTieBlocksToTheRecordSize) {
  const EncodedRecord q8 = encode_q8_anchor(make_blocks("Q8_0", 1, 1, true), "ans", {});
  const EncodedRecord q5 = encode_q5_anchor(make_blocks("Q5_1", 1, 1, true), "Q5_1", "range", {});
  const EncodedRecord k = encode_k_group_anchor(make_blocks("Q5_K", 1, 1, true), "Q5_K", "ans", {});
  // 16777216 blocks passes the limit yet differs from the record's single block, so the size check
  // fires; 16777217 is above the limit and stops earlier with the limit message; 2 and 0 also
  // differ from one block.
  expect_messages({
      {"q8 blocks 2^24", edited(q8, [](auto& r) { r.details.blocks = 16777216; }), "record restored the wrong size"},
      {"q5 blocks 2^24", edited(q5, [](auto& r) { r.details.blocks = 16777216; }), "record restored the wrong size"},
      {"k-group blocks 2^24", edited(k, [](auto& r) { r.details.blocks = 16777216; }),
       "record restored the wrong size"},
      {"q8 blocks 2", edited(q8, [](auto& r) { r.details.blocks = 2; }), "record restored the wrong size"},
      {"q8 blocks 0", edited(q8, [](auto& r) { r.details.blocks = 0; }), "record restored the wrong size"},
      {"q8 blocks above limit", edited(q8, [](auto& r) { r.details.blocks = 16777217; }),
       "blocks exceeds the safety limit"},
      {"q8 dtype before blocks",
       edited(q8,
              [](auto& r) {
                // The bad dtype wins over the bad block count, so the identity is checked before
                // the size.
                r.dtype = "Q8_1";
                r.details.blocks = 16777216;
              }),
       "Q8 anchor identity is malformed"},
      {"q8 size check before extents",
       edited(q8,
              [](auto& r) {
                // The size message still appears with auxiliary_bytes gone, so the size is checked
                // before that field is read.
                r.details.blocks = 16777216;
                r.details.auxiliary_bytes.reset();
              }),
       "record restored the wrong size"},
  });
}

TEST(GgmlCodecs, AnchorEdgeCases) {
  // Q8_0 anchor at position 31 with sign 1 puts 0x81 there.
  Bytes blocks = make_blocks("Q8_0", 1, 3, false);
  // Bytes 2 to 33 are the 32 quants after the two-byte scale; clearing every 0x7F and 0x81 (+127
  // and −127 as int8) leaves no other anchor candidate.
  for (int i = 2; i < 34; ++i) {
    if (blocks[i] == 0x7F || blocks[i] == 0x81) blocks[i] = 0;
  }
  // Byte 33 is quant 31, so the one anchor sits at position 31.
  blocks[33] = 0x81;
  EncodedRecord q8 = encode_q8_anchor(blocks, "ans", {});
  // The anchor codebook then holds position 31 alone.
  EXPECT_EQ(q8.details.anchor_codebook, (Codebook{{31, 1}}));
  EXPECT_EQ(decode(q8).value(), blocks);

  // Q5_1 anchors (0, 31) take 30 residual symbols.
  Bytes q5_1 = make_blocks("Q5_1", 1, 4, false);
  SplitBlocks split = split_ggml_blocks(q5_1, "Q5_1");
  // Maps every symbol into 1 to 29, so 0 and 31 appear only where set below.
  for (auto& q : split.symbols) q = static_cast<std::uint8_t>(1 + q % 29);
  split.symbols[0] = 0;
  split.symbols[31] = 31;
  q5_1 = join(split.symbols, split.auxiliary, 1, "Q5_1");
  const EncodedRecord q5 = encode_q5_anchor(q5_1, "Q5_1", "range", {});
  // The positions 0 and 31 are the only anchor symbols seen, one each.
  EXPECT_EQ(q5.details.anchor_codebook, (Codebook{{0, 1}, {31, 1}}));
  EXPECT_EQ(decode(q5).value(), q5_1);

  // Q5_K group with positions (32, 5): 31 at element 5, 31 residual symbols.
  Bytes q5k = make_blocks("Q5_K", 1, 6, true);
  split = split_ggml_blocks(q5k, "Q5_K");
  // Only the first group is reshaped: symbols 1 to 29, then 31 at element 5, so the group has no
  // zero anchor (position 32) and its top anchor at 5.
  for (int i = 0; i < 32; ++i) split.symbols[i] = static_cast<std::uint8_t>(1 + i % 29);
  split.symbols[5] = 31;
  q5k = join(split.symbols, split.auxiliary, 1, "Q5_K");
  // Also runs the k-scale auxiliary over zstd.
  const EncodedRecord k = encode_k_group_anchor(q5k, "Q5_K", "ans", {"k-scale", "zstd"});
  EXPECT_EQ(decode(k).value(), q5k);
}

TEST(GgmlCodecs, EveryMessage) {
  const EncodedRecord quant = encode_ggml_quant(make_blocks("Q8_0", 2, 1, false), "Q8_0", "ans", {});
  const EncodedRecord q8 = encode_q8_anchor(make_blocks("Q8_0", 2, 2, true), "range", {"zstd", "raw"});
  const EncodedRecord q5 = encode_q5_anchor(make_blocks("Q5_1", 2, 3, true), "Q5_1", "ans", {});
  const EncodedRecord q5_0 = encode_q5_anchor(make_blocks("Q5_0", 2, 3, true), "Q5_0", "range", {});
  const EncodedRecord k4 = encode_k_group_anchor(make_blocks("Q4_K", 2, 4, true), "Q4_K", "ans", {});
  const EncodedRecord k5 = encode_k_group_anchor(make_blocks("Q5_K", 2, 4, true), "Q5_K", "range", {});
  // Replaces an entropy-coded part of the payload with a stream of the given symbols.
  auto with_positions = [](EncodedRecord r, Bytes positions, Codebook codebook) {
    // The payload is auxiliary bytes, anchor stream, then the rest; only the middle part is
    // replaced.
    const std::uint64_t aux = *r.details.auxiliary_bytes, old = *r.details.anchor_bytes;
    // Coded with the record's anchor_alphabet, so cases that use position 32 or 33 raise that
    // alphabet first.
    const Bytes stream = entropy_encode(r.codec, positions, codebook, *r.details.anchor_alphabet);
    Bytes payload(r.payload.begin(), r.payload.begin() + aux);
    payload.insert(payload.end(), stream.begin(), stream.end());
    payload.insert(payload.end(), r.payload.begin() + aux + old, r.payload.end());
    r.payload = payload;
    // Extents and codebook are updated so the record passes its extent checks and decoding reaches
    // the position checks.
    r.details.anchor_bytes = stream.size();
    r.details.anchor_codebook = codebook;
    return r;
  };
  // Pairs every symbol from 0 to 32 with 1, so any stream of positions up to 32 can be coded.
  const Codebook all33 = [] {
    Codebook c;
    for (std::uint64_t s = 0; s < 33; ++s) c.push_back({s, 1});
    return c;
  }();
  // The same without 32, for Q5_1 cases whose anchor alphabet stays at 32.
  const Codebook all32(all33.begin(), all33.end() - 1);
  Bytes k4_positions(16, 32);  // no anchors: all 256 x 2 quants from the residual
  // Two Q5_K blocks give 16 groups with two slots each, all marked absent.
  Bytes k5_positions(32, 32);
  // Each case expects the first message the decoder reports for its edited record.
  expect_messages({
      // ggml-quant
      {"quant alphabet missing", edited(quant, [](auto& r) { r.details.alphabet.reset(); }),
       "missing integer alphabet"},
      {"quant alphabet 257", edited(quant, [](auto& r) { r.details.alphabet = 257; }),
       "alphabet exceeds the safety limit"},
      {"quant auxiliary_bytes beyond payload",
       edited(quant, [](auto& r) { r.details.auxiliary_bytes = r.payload.size() + 1; }),
       "auxiliary_bytes exceeds the safety limit"},
      {"quant auxiliary_raw_bytes missing", edited(quant, [](auto& r) { r.details.auxiliary_raw_bytes.reset(); }),
       "missing integer auxiliary_raw_bytes"},
      {"quant auxiliary_width 257", edited(quant, [](auto& r) { r.details.auxiliary_width = 257; }),
       "auxiliary_width exceeds the safety limit"},
      {"quant blocks missing", edited(quant, [](auto& r) { r.details.blocks.reset(); }), "missing integer blocks"},
      {"quant symbols above limit", edited(quant, [](auto& r) { r.details.symbols = 16777217; }),
       "symbols exceeds the safety limit"},
      {"quant auxiliary dims", edited(quant, [](auto& r) { r.details.auxiliary_width = 3; }),
       "quant auxiliary dimensions are inconsistent"},
      {"quant auxiliary_codec missing", edited(quant, [](auto& r) { r.details.auxiliary_codec.reset(); }),
       "missing string auxiliary_codec"},
      {"quant dtype F16 after both streams", edited(quant, [](auto& r) { r.dtype = "F16"; }),
       "unsupported native GGML dtype F16"},
      {"quant stream error before dtype",
       edited(quant,
              [](auto& r) {
                // F16 alone would be refused, yet the codebook error is reported, so both streams
                // are decoded before the dtype is checked.
                r.dtype = "F16";
                r.details.codebook.clear();
              }),
       "empty range codebook codebook"},
      {"quant symbols not blocks x 32",
       edited(quant,
              [](auto& r) {
                // A valid stream of 63 symbols where two blocks need 64.
                const Bytes symbols(63, 9);
                r.details.codebook = codebook_of(symbols, 256);
                const Bytes stream = entropy_encode(r.codec, symbols, r.details.codebook, 256);
                r.payload.resize(*r.details.auxiliary_bytes);
                r.payload.insert(r.payload.end(), stream.begin(), stream.end());
                r.details.symbols = 63;
              }),
       "GGML symbol stream has the wrong size"},
      {"quant wrong auxiliary width",
       edited(quant,
              [](auto& r) {
                // Width 1 over two blocks agrees with 2 raw bytes and a 2-byte stream, so the
                // dimension check passes; Q8_0 still needs 2 bytes per block, 4 in all, so the
                // join refuses it.
                r.details.auxiliary_width = 1;
                r.details.auxiliary_raw_bytes = 2;
                // The raw auxiliary stream starts the payload, so dropping bytes 2 and 3 leaves
                // exactly 2 auxiliary bytes before the anchor stream.
                r.payload.erase(r.payload.begin() + 2, r.payload.begin() + 4);
                r.details.auxiliary_bytes = 2;
              }),
       "GGML auxiliary stream has the wrong size"},
      // ggml-q8-anchor
      {"q8 dtype", edited(q8, [](auto& r) { r.dtype = "Q5_0"; }), "Q8 anchor identity is malformed"},
      {"q8 alphabet 255", edited(q8, [](auto& r) { r.details.alphabet = 255; }), "Q8 anchor identity is malformed"},
      {"q8 alphabet missing", edited(q8, [](auto& r) { r.details.alphabet.reset(); }), "missing integer alphabet"},
      {"q8 anchor_sign_bytes beyond payload",
       edited(q8, [](auto& r) { r.details.anchor_sign_bytes = r.payload.size() + 1; }),
       "anchor_sign_bytes exceeds the safety limit"},
      {"q8 extent",
       edited(q8,
              [](auto& r) {
                // One byte more than remains after the auxiliary and anchor parts.
                r.details.anchor_sign_bytes =
                    r.payload.size() - *r.details.auxiliary_bytes - *r.details.anchor_bytes + 1;
              }),
       "Q8 anchor extent exceeds payload"},
      {"q8 anchor_alphabet missing", edited(q8, [](auto& r) { r.details.anchor_alphabet.reset(); }),
       "missing integer anchor_alphabet"},
      {"q8 sign codebook",
       edited(q8,
              [](auto& r) {
                // Symbol 2 is above what the sign codebook allows here.
                r.details.anchor_sign_codebook = {{2, 1}};
              }),
       "codebook symbol exceeds the safety limit"},
      {"q8 position 32",
       with_positions(edited(q8, [](auto& r) { r.details.anchor_alphabet = 33; }), bytes({5, 32}), all33),
       "Q8 anchor position or sign is invalid"},
      // ggml-q5-anchor
      {"q5 dtype", edited(q5, [](auto& r) { r.dtype = "Q4_0"; }), "Q5 anchor uses an unsupported dtype"},
      {"q5 anchors_per_block 1 for Q5_1", edited(q5, [](auto& r) { r.details.anchors_per_block = 1; }),
       "Q5 anchor count is inconsistent"},
      {"q5 anchors_per_block 3", edited(q5, [](auto& r) { r.details.anchors_per_block = 3; }),
       "anchors_per_block exceeds the safety limit"},
      {"q5 extent",
       edited(q5, [](auto& r) { r.details.anchor_bytes = r.payload.size() - *r.details.auxiliary_bytes + 1; }),
       "Q5 anchor extent exceeds payload"},
      {"q5 positions equal", with_positions(q5, bytes({3, 3, 0, 31}), all32), "Q5 anchor positions are invalid"},
      {"q5 position 32",
       with_positions(edited(q5_0, [](auto& r) { r.details.anchor_alphabet = 33; }), bytes({1, 32}), all33),
       "Q5 anchor positions are invalid"},
      {"q5 auxiliary codec unknown", edited(q5, [](auto& r) { r.details.auxiliary_codec = "RAW"; }),
       "unsupported auxiliary codec RAW"},
      // ggml-k-group-anchor
      {"k dtype", edited(k4, [](auto& r) { r.dtype = "Q6_K"; }), "K-group anchor uses an unsupported dtype"},
      {"k alphabet 32 for Q4_K", edited(k4, [](auto& r) { r.details.alphabet = 32; }),
       "K-group anchor identity is inconsistent"},
      {"k anchors_per_group 2 for Q4_K", edited(k4, [](auto& r) { r.details.anchors_per_group = 2; }),
       "K-group anchor identity is inconsistent"},
      {"k extent",
       edited(k4, [](auto& r) { r.details.anchor_bytes = r.payload.size() - *r.details.auxiliary_bytes + 1; }),
       "K-group anchor extent exceeds payload"},
      {"k symbols missing", edited(k4, [](auto& r) { r.details.symbols.reset(); }), "missing integer symbols"},
      {"k position 33",
       with_positions(edited(k4, [](auto& r) { r.details.anchor_alphabet = 34; }), concat({bytes({33}), Bytes(15, 32)}),
                      [&] {
                        // Positions 0 to 33, enough to code the out-of-range 33.
                        Codebook c = all33;
                        c.push_back({33, 1});
                        return c;
                      }()),
       "K-group anchor positions are invalid"},
      {"k Q5_K positions (5, 5)", with_positions(k5, concat({bytes({5, 5}), Bytes(30, 32)}), all33),
       "K-group anchor positions are invalid"},
      {"k truncated residual", with_positions(k4, k4_positions, all33), "truncated K-group residual"},
      {"k Q5_K truncated residual", with_positions(k5, k5_positions, all33), "truncated K-group residual"},
  });
}

TEST(GgmlCodecs, KGroupResidualMustBeUsedUp) {
  // Blocks whose every group has its anchor, coded with one group's worth of extra residual.
  Bytes blocks = make_blocks("Q4_K", 1, 8, false);
  SplitBlocks split = split_ggml_blocks(blocks, "Q4_K");
  // Q4_K quants are 4-bit; 1 + q % 15 keeps each in 1 to 15, so 0 appears only where placed next.
  for (auto& q : split.symbols) q = static_cast<std::uint8_t>(1 + q % 15);
  // One 0 per group, at element g of group g, gives each of the 8 groups its anchor and leaves 8 ×
  // 31 = 248 residual symbols.
  for (int g = 0; g < 8; ++g) split.symbols[32 * g + g] = 0;
  blocks = join(split.symbols, split.auxiliary, 1, "Q4_K");
  EncodedRecord encoded = encode_k_group_anchor(blocks, "Q4_K", "range", {});
  ASSERT_EQ(*encoded.details.symbols, 8u * 31);
  // Re-code the residual with one more symbol than the groups take.
  Bytes residual;
  // Rebuilds the residual in group order, skipping each group's anchor element.
  for (int g = 0; g < 8; ++g) {
    for (int i = 0; i < 32; ++i) {
      if (i != g) residual.push_back(split.symbols[32 * g + i]);
    }
  }
  // One extra symbol, 249 in all.
  residual.push_back(7);
  // Keeps the auxiliary and anchor parts and replaces only the residual stream.
  const std::uint64_t head = *encoded.details.auxiliary_bytes + *encoded.details.anchor_bytes;
  encoded.payload.resize(head);
  // The codebook is rebuilt from the new residual so the stream codes validly and the extra symbol
  // is the only fault left.
  encoded.details.codebook = codebook_of(residual, 16);
  const Bytes stream = entropy_encode(encoded.codec, residual, encoded.details.codebook, 16);
  encoded.payload.insert(encoded.payload.end(), stream.begin(), stream.end());
  encoded.details.symbols = residual.size();
  EXPECT_EQ(outcome(decode(encoded)), "K-group residual has trailing symbols");
}

TEST(GgmlJoin, Messages) {
  // Q4_0 is not a supported join type.
  EXPECT_EQ(outcome(join_ggml_blocks({}, {}, 0, "Q4_0")), "unsupported native GGML dtype Q4_0");
  // Dtype names are matched case-sensitively.
  EXPECT_EQ(outcome(join_ggml_blocks({}, {}, 0, "q8_0")), "unsupported native GGML dtype q8_0");
  // One Q8_0 block needs 2 auxiliary bytes, not 3.
  EXPECT_EQ(outcome(join_ggml_blocks(Bytes(32), Bytes(3), 1, "Q8_0")), "GGML auxiliary stream has the wrong size");
  // One Q8_0 block needs 32 symbols, not 31.
  EXPECT_EQ(outcome(join_ggml_blocks(Bytes(31), Bytes(2), 1, "Q8_0")), "GGML symbol stream has the wrong size");
  // Both streams are wrong for a block count of 2^64 − 1, and the auxiliary message is reported,
  // so that size is checked first.
  EXPECT_EQ(outcome(join_ggml_blocks(Bytes(256), Bytes(18), ~std::uint64_t{0}, "Q6_K")),
            "GGML auxiliary stream has the wrong size");
}

}  // namespace
}  // namespace vorlune::restorer
