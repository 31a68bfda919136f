#pragma once

#include <stdexcept>

namespace vorlune::inference::ipc {

// Every framing and payload-shape rejection. The command loop turns it into the
// error code "protocol_error"; its text is fixed at the place that raises it.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlune::inference::ipc
