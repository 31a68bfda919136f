/*
 * push appends each token piece to pending_ and returns whatever the buffering rules allow to
 * leave. At the end of a generation, the caller uses pending_can_complete and
 * release_complete_part to decide whether held bytes are dropped or treated as an error.
 */
#include "worker/engine/utf8_stream.h"

#include <stdexcept>

#include "common/utf8.h"

namespace vorlune::inference {

std::string Utf8Stream::push(std::string_view piece) {
  pending_.append(piece);
  const Utf8Prefix complete = utf8_complete_prefix(pending_);
  if (complete.length == pending_.size()) {
    std::string delta;
    delta.swap(pending_);
    return delta;
  }
  // Up to kMaxHeldBytes bytes wait silently, even invalid ones; validity is enforced only once
  // more than that is held.
  if (pending_.size() <= kMaxHeldBytes) return {};
  if (complete.rest == Utf8Scan::invalid) throw std::runtime_error("model emitted invalid UTF-8");
  std::string delta = pending_.substr(0, complete.length);
  pending_.erase(0, complete.length);
  return delta;
}

bool Utf8Stream::pending_can_complete() const { return utf8_complete_prefix(pending_).rest != Utf8Scan::invalid; }

std::string Utf8Stream::release_complete_part() {
  std::string delta = pending_.substr(0, utf8_complete_prefix(pending_).length);
  pending_.clear();
  return delta;
}

}  // namespace vorlune::inference
