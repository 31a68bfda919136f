/*
 * Reads from a borrowed byte view through one cursor that only reads and seek move.
 */
#include "restorer/file_system.h"

#include <algorithm>
#include <cstring>

#include "restorer/errors.h"

namespace vorlune::restorer {

Status MemoryFile::read_exact(std::span<std::uint8_t> into) {
  // seek may leave the cursor past the end, so that case is tested first to keep the unsigned
  // subtraction from wrapping; a short read copies nothing and moves the cursor to the end.
  if (position_ > bytes_.size() || bytes_.size() - position_ < into.size()) {
    position_ = bytes_.size();
    return io_error_short_read();
  }
  if (!into.empty()) std::memcpy(into.data(), bytes_.data() + position_, into.size());
  position_ += into.size();
  return {};
}

Result<std::size_t> MemoryFile::read_up_to(std::span<std::uint8_t> into) {
  // A cursor at or past the end yields a count of 0.
  const std::size_t available = position_ < bytes_.size() ? static_cast<std::size_t>(bytes_.size() - position_) : 0;
  const std::size_t count = std::min(available, into.size());
  if (count > 0) std::memcpy(into.data(), bytes_.data() + position_, count);
  position_ += count;
  return count;
}

// Any position is accepted, including one past the end; the reads handle that case.
Status MemoryFile::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

}  // namespace vorlune::restorer
