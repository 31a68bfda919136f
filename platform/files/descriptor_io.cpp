/*
 * Loops around read, pread and write until the buffer is done or the file ends, retrying calls
 * interrupted by a signal. The Exact and All forms turn a short count into an error, and readToEnd
 * builds on readFully with a size limit. Errors carry errno through lastSystemError, so it must be
 * called before anything else can change errno.
 */
#include "platform/files/descriptor_io.h"

#include <unistd.h>

#include <array>

namespace vorlune::platform {

SystemError lastSystemError(const char* operation) { return SystemError{errno, operation}; }

SystemResult<std::size_t> readFully(int fd, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = retryOnInterrupt([&] { return ::read(fd, into.data() + done, into.size() - done); });
    if (got < 0) return lastSystemError("read");
    // A zero-byte read is the end of the file; the count so far is returned.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

SystemStatus readExact(int fd, std::span<std::uint8_t> into) {
  VORLUNE_ASSIGN_OR_RETURN(const std::size_t got, readFully(fd, into));
  if (got != into.size()) return SystemError{ENODATA, "read"};
  return {};
}

SystemResult<std::string> readToEnd(int fd, std::size_t limit) {
  std::string text;
  std::array<std::uint8_t, 65536> buffer;
  for (;;) {
    VORLUNE_ASSIGN_OR_RETURN(const std::size_t got, readFully(fd, buffer));
    // text.size() never exceeds limit, so the subtraction cannot wrap. Example: with limit 100000,
    // after one 65536-byte chunk a further 40000 bytes fails, since 40000 > 34464.
    if (got > limit - text.size()) return SystemError{EFBIG, "read"};
    text.append(reinterpret_cast<const char*>(buffer.data()), got);
    // readFully is short only at the end, so a part-filled buffer means the file is done; a file
    // of exactly 65536 bytes takes a second, empty read.
    if (got < buffer.size()) return text;
  }
}

SystemResult<std::size_t> readFullyAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = retryOnInterrupt(
        [&] { return ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done)); });
    if (got < 0) return lastSystemError("pread");
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

SystemStatus readExactAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  VORLUNE_ASSIGN_OR_RETURN(const std::size_t got, readFullyAt(fd, into, offset));
  if (got != into.size()) return SystemError{ENODATA, "pread"};
  return {};
}

SystemResult<std::size_t> writeFully(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = retryOnInterrupt([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (wrote < 0) return lastSystemError("write");
    // A write that accepts nothing stops the loop instead of spinning; writeAll reports it as EIO.
    if (wrote == 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  return done;
}

SystemStatus writeAll(int fd, std::span<const std::uint8_t> bytes) {
  VORLUNE_ASSIGN_OR_RETURN(const std::size_t wrote, writeFully(fd, bytes));
  if (wrote != bytes.size()) return SystemError{EIO, "write"};
  return {};
}

SystemStatus writeAll(int fd, std::string_view text) {
  return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SystemStatus syncDescriptor(int fd) {
  if (retryOnInterrupt([&] { return ::fsync(fd); }) != 0) return lastSystemError("fsync");
  return {};
}

}  // namespace vorlune::platform
