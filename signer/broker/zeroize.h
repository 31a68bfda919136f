#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlune::signer {

// Overwrites every byte with zero in a way the compiler cannot drop as a dead store.
void commonZeroize(std::span<std::uint8_t> bytes);
void commonZeroize(std::vector<std::uint8_t>& bytes);
void commonZeroize(std::string& text);

// A growable byte buffer for secrets and caller messages. Growing never leaves an old copy
// behind in freed memory, and the bytes are zeroed when the buffer goes away, on every path.
class ZeroizingBytes {
 public:
  ZeroizingBytes() = default;
  explicit ZeroizingBytes(std::span<const std::uint8_t> bytes) { append(bytes); }
  ~ZeroizingBytes() { clear(); }
  ZeroizingBytes(const ZeroizingBytes&) = delete;
  ZeroizingBytes& operator=(const ZeroizingBytes&) = delete;
  ZeroizingBytes(ZeroizingBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  ZeroizingBytes& operator=(ZeroizingBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }

  void reserve(std::size_t capacity);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::uint8_t byte) { append(std::span<const std::uint8_t>(&byte, 1)); }
  void append(std::string_view text) {
    append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // Zeroes the content and empties the buffer (the capacity stays).
  void clear();

  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  std::span<const std::uint8_t> view() const { return bytes_; }
  std::string_view text() const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
  }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vorlune::signer
