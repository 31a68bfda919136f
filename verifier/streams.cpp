/*
 * Binds the verifier's byte streams to descriptors: each call makes one read or write system call,
 * retried on interruption, passing on any count, 0 or short, and no value when the call fails.
 */
#include "verifier/streams.h"

#include <unistd.h>

#include "platform/files/descriptor_io.h"

namespace vorlune::verifier {

std::optional<std::size_t> DescriptorSource::read(std::uint8_t* into, std::size_t capacity) {
  const ssize_t got = platform::retryOnInterrupt([&] { return ::read(fd_, into, capacity); });
  if (got < 0) return std::nullopt;
  return static_cast<std::size_t>(got);
}

std::optional<std::size_t> DescriptorSink::write(const std::uint8_t* bytes, std::size_t length) {
  const ssize_t put = platform::retryOnInterrupt([&] { return ::write(fd_, bytes, length); });
  if (put < 0) return std::nullopt;
  return static_cast<std::size_t>(put);
}

}  // namespace vorlune::verifier
