#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorlune::inference {

// Turns generated token pieces into deltas of complete UTF-8. Bytes are held until
// everything held is valid UTF-8 and then go out together, so a character split over tokens
// travels as one delta with whatever preceded it. At most 8 bytes wait. When 9 or more are
// held, the whole characters go out and only an unfinished last character (at most 3 bytes)
// keeps waiting, since a long vocabulary piece may end inside a character; bytes that no
// continuation could make valid (stray continuation bytes, overlong forms, surrogates,
// values past U+10FFFF) then raise "model emitted invalid UTF-8".
class Utf8Stream {
 public:
  static constexpr std::size_t kMaxHeldBytes = 8;

  // Appends `piece` and returns the delta to send now (empty when everything waits).
  std::string push(std::string_view piece);
  bool has_pending() const { return !pending_.empty(); }
  const std::string& pending() const { return pending_; }
  // True when what waits is whole characters followed by the start of one that could still
  // be completed, as opposed to bytes that can never become valid.
  bool pending_can_complete() const;
  // For a generation that ends before the model could finish its last character
  // (cancellation, output limit): returns the whole characters held and forgets the rest.
  std::string release_complete_part();

 private:
  std::string pending_;
};

}  // namespace vorlune::inference
