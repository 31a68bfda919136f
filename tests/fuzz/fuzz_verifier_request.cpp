// The verifier's whole standard input from arbitrary bytes: request frame, its documents and the
// objects after it (input ending early is the verifier's I/O failure). Every run ends in success
// or one of the verifier's own failure kinds, and a success answers with exactly one proof frame.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "formats/job/documents.h"
#include "verifier/consume.h"
#include "verifier/documents.h"

namespace {

using namespace vorlune::verifier;

class MemorySource final : public ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) override {
    const std::size_t n = std::min(capacity, left_);
    if (n != 0) std::memcpy(into, data_, n);
    data_ += n;
    left_ -= n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t left_;
};

class MemorySink final : public ByteSink {
 public:
  std::optional<std::size_t> write(const std::uint8_t* bytes, std::size_t length) override {
    if (written.size() + length > kFrameLimit + 4) __builtin_trap();  // more than one frame
    written.append(reinterpret_cast<const char*>(bytes), length);
    return length;
  }
  bool flush() override { return true; }
  std::string written;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemorySource input(data, size);
  MemorySink output;
  const Status status = consume(input, output, [] { return true; });
  if (status) {
    if (output.written.size() < 5) __builtin_trap();
    const std::uint32_t length =
        vorlune::formats::job::decode_frame_length(reinterpret_cast<const std::uint8_t*>(output.written.data()));
    if (length != output.written.size() - 4 || output.written.back() != '\n') __builtin_trap();
  } else if (status.error() == ConsumeError::stopped) {
    __builtin_trap();  // nothing here asks the run to stop
  }
  return 0;
}
