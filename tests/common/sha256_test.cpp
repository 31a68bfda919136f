/*
 * Checks the Sha256 digest against a known two-block value and against itself fed in pieces of
 * many sizes, and checks that finish_hex leaves the object ready for a new message.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/sha256.h"

namespace {

// Seeding with n makes each length's bytes the same on every run; each char keeps only the low
// byte of the generator's output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Sha256, TwoBlockKnownDigest) {
  EXPECT_EQ(vorlune::sha256_hex(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

// Pieces that straddle the 64-byte block and its padding in every way give the one-shot digest,
// and finishing starts the object over.
TEST(Sha256, SplitUpdatesGiveTheSameDigestAndFinishResets) {
  for (std::size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 5000, 1048577}) {
    const std::string data = random_bytes(n, static_cast<unsigned>(n));
    const std::string expected = vorlune::sha256_hex(data);
    for (std::size_t piece : {1, 3, 63, 64, 65, 4096}) {
      // Only the megabyte-sized input skips pieces under 64 bytes.
      if (n > 5000 && piece < 64) continue;
      SCOPED_TRACE(std::to_string(n) + " bytes in pieces of " + std::to_string(piece));
      vorlune::Sha256 hash;
      for (std::size_t at = 0; at < data.size(); at += piece) {
        hash.update(std::string_view(data).substr(at, piece));
      }
      // An empty update must leave the digest unchanged.
      hash.update(std::string_view());
      EXPECT_EQ(hash.finish_hex(), expected);
      hash.update(std::string_view("abc"));
      EXPECT_EQ(hash.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
  }
}

}  // namespace
