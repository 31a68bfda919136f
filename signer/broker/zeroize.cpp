/*
 * Keeps secrets from lingering in memory. commonZeroize overwrites bytes through OPENSSL_cleanse,
 * and ZeroizingBytes grows only through reserve, which moves the content into a new allocation and
 * cleanses the old one first, so no stale copy stays behind in freed memory.
 */
#include "signer/broker/zeroize.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vorlune::signer {

void commonZeroize(std::span<std::uint8_t> bytes) {
  // An empty span is skipped, so the library is never handed an empty range.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void commonZeroize(std::vector<std::uint8_t>& bytes) { commonZeroize(std::span<std::uint8_t>(bytes)); }

void commonZeroize(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void ZeroizingBytes::reserve(std::size_t capacity) {
  if (capacity <= bytes_.capacity()) return;
  std::vector<std::uint8_t> larger;
  larger.reserve(capacity);
  // The copy goes into the new allocation first; the old bytes are cleansed next, and the swap
  // then hands the cleansed block to the temporary, which frees it.
  larger.assign(bytes_.begin(), bytes_.end());
  commonZeroize(bytes_);
  bytes_.swap(larger);
}

void ZeroizingBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t needed = bytes_.size() + bytes.size();
  // Growth goes through reserve, so insert never reallocates and leaves an uncleansed block
  // behind. Example: size 10, capacity 16, appending 10 bytes needs 20, so the capacity becomes
  // max(20, 32) = 32.
  if (needed > bytes_.capacity()) reserve(std::max(needed, bytes_.capacity() * 2));
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

void ZeroizingBytes::clear() {
  commonZeroize(bytes_);
  bytes_.clear();
}

}  // namespace vorlune::signer
