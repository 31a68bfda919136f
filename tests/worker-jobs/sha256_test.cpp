/*
 * Checks the worker's SHA-256 digest against fixed digests and against the separate
 * vorlune::sha256_hex. The inputs include lengths on both sides of the 64-byte block padding, and
 * the streaming init/update/final calls fed in pieces of various sizes.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/sha256.h"
#include "worker/compute/documents.h"
#include "worker/compute/sha256.h"

namespace {

using vorlune::inference::compute::digest;
using vorlune::inference::compute::digest_text;

// The same seed gives the same bytes, so every run and both implementations hash one identical
// input; each draw is narrowed to a single char.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, PaddingBoundariesMatchAnIndependentImplementation) {
  // Padding adds at least 9 bytes (0x80 plus a 64-bit length), so 55 bytes still fit in one
  // 64-byte block while 56 need two; 119 and 120 repeat that edge for two blocks.
  for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65536, 1048577}) {
    SCOPED_TRACE(n);
    const std::string data = random_bytes(n, static_cast<unsigned>(n));
    EXPECT_EQ(digest(data), vorlune::sha256_hex(data));
  }
}

TEST(Sha256, SplitUpdatesGiveTheSameDigestAndFinalResets) {
  const std::string data = random_bytes(5000, 7);
  const std::string expected = vorlune::sha256_hex(data);
  for (std::size_t piece : {1, 3, 63, 64, 65, 100, 4096}) {
    SCOPED_TRACE(piece);
    sha256_context context;
    sha256_init(&context);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // With a piece of 64, the 5000 bytes go in as 78 full pieces and a last one of 8, which
      // std::min trims.
      sha256_update(&context, data.data() + at, std::min(piece, data.size() - at));
    }
    // An empty update with a null pointer must leave the digest unchanged.
    sha256_update(&context, nullptr, 0);
    std::uint8_t out[32];
    sha256_final(&context, out);
    EXPECT_EQ(digest_text(out), expected);
    // The context starts over after final.
    sha256_update(&context, "abc", 3);
    sha256_final(&context, out);
    EXPECT_EQ(digest_text(out), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  }
}

}  // namespace
