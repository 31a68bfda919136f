#include "restorer/file_system.h"

#include <cstring>

#include "restorer/errors.h"

namespace vorlune::restorer {

Status MemoryFile::read_exact(std::span<std::uint8_t> into) {
  if (position_ > bytes_.size() || bytes_.size() - position_ < into.size()) {
    position_ = bytes_.size();
    return io_error_short_read();
  }
  if (!into.empty()) std::memcpy(into.data(), bytes_.data() + position_, into.size());
  position_ += into.size();
  return {};
}

Status MemoryFile::seek(std::uint64_t position) {
  position_ = position;
  return {};
}

}  // namespace vorlune::restorer
