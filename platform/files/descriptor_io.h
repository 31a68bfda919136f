#pragma once
// Reads, writes and syncs on a descriptor that survive EINTR, and the SystemError they report.
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace vorlune::platform {

template <typename T>
using SystemResult = Result<T, SystemError>;
using SystemStatus = Result<void, SystemError>;

// errno as it is now, with what was being done.
SystemError lastSystemError(const char* operation);

// Calls `call` again while it fails with EINTR; returns its last result.
template <typename Call>
auto retryOnInterrupt(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Reads until `into` is full or the file ends; the count read (short only at the end of the file).
SystemResult<std::size_t> readFully(int fd, std::span<std::uint8_t> into);
// Exactly into.size() bytes; a file that ends first fails with ENODATA.
SystemStatus readExact(int fd, std::span<std::uint8_t> into);
// The rest of the file, at most `limit` bytes; a longer file fails with EFBIG.
SystemResult<std::string> readToEnd(int fd, std::size_t limit);
// The same at `offset` (pread: the descriptor's position is left alone).
SystemResult<std::size_t> readFullyAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset);
SystemStatus readExactAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset);

// Writes everything unless the system accepts nothing; the count written.
SystemResult<std::size_t> writeFully(int fd, std::span<const std::uint8_t> bytes);
// Everything; a write that accepts nothing fails with EIO.
SystemStatus writeAll(int fd, std::span<const std::uint8_t> bytes);
SystemStatus writeAll(int fd, std::string_view text);

// fsync: the strongest flush of one file Linux offers (no F_FULLFSYNC here).
SystemStatus syncDescriptor(int fd);

}  // namespace vorlune::platform
