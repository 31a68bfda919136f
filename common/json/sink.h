#pragma once
// Where JSON text goes, piece by piece: a secret document can go straight into a buffer that
// wipes itself, and a bounded one refuses the piece that would pass its bound.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorlune::json {

class Sink {
 public:
  virtual ~Sink() = default;
  // False refuses the piece (the sink is full); the writer then stops.
  virtual bool append(std::string_view piece) = 0;
};

// Appends to a string while the whole stays within `max_bytes`.
class StringSink final : public Sink {
 public:
  StringSink(std::string& out, std::size_t max_bytes) : out_(out), max_bytes_(max_bytes) {}
  bool append(std::string_view piece) override {
    if (out_.size() > max_bytes_ || piece.size() > max_bytes_ - out_.size()) return false;
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
  std::size_t max_bytes_;
};

}  // namespace vorlune::json
