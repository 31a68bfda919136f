#pragma once
// The two byte streams the verifier touches. `consume` sees only these, so its whole road can be
// driven in tests by in-memory fakes; the real pair sits on descriptors 0 and 1.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorlune::verifier {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `capacity` bytes: the count, 0 at end of input, nothing on a read error.
  // A read interrupted by a signal is retried inside.
  virtual std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // The count accepted (possibly 0), nothing on a write error. Interrupted writes are retried inside.
  virtual std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual bool flush() = 0;
};

class DescriptorSource final : public ByteSource {
 public:
  explicit DescriptorSource(int fd) : fd_(fd) {}
  std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) override;

 private:
  int fd_;
};

// Unbuffered: every write goes straight to the descriptor, so flushing only has to confirm it.
class DescriptorSink final : public ByteSink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override;
  bool flush() override { return true; }

 private:
  int fd_;
};

}  // namespace vorlune::verifier
