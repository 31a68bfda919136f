/*
 * Keeps secret bytes in a std::vector and wipes the vector's whole allocation before it is
 * released or overwritten, through clear, the destructor, both assignments and resize.
 */
#pragma once
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace vorlune::platform {

// Overwrites memory the compiler may not skip.
void wipe(void* data, std::size_t size);

// A byte buffer whose contents are overwritten with zeros whenever it is released or
// reassigned: keychain values and key material travel in it.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(std::string_view text) : bytes_(text.begin(), text.end()) {}
  SecretBytes(std::initializer_list<std::uint8_t> bytes) : bytes_(bytes) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  void clear() {
    // The whole capacity is wiped, not just the size, because bytes of earlier longer contents
    // remain past the end: after resize(32) then resize(8), bytes 8 to 31 still hold data.
    wipe(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }
  void resize(std::size_t size) {
    // Growing past capacity would make the vector reallocate and free the old buffer unwiped, so
    // the contents are copied into a new buffer first and the old buffer is wiped before the swap.
    if (size > bytes_.capacity()) {
      std::vector<std::uint8_t> grown;
      grown.reserve(size);
      grown.assign(bytes_.begin(), bytes_.end());
      clear();
      bytes_.swap(grown);
    }
    bytes_.resize(size);
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.bytes_ == b.bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace vorlune::platform
