#include "verifier/streams.h"

#include <cerrno>

#include <unistd.h>

namespace vorlune::verifier {

std::optional<std::size_t> DescriptorSource::read(std::uint8_t* into, std::size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, into, capacity);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::nullopt;
  }
}

std::optional<std::size_t> DescriptorSink::write(const std::uint8_t* bytes, std::size_t length) {
  for (;;) {
    const ssize_t put = ::write(fd_, bytes, length);
    if (put >= 0) return static_cast<std::size_t>(put);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace vorlune::verifier
