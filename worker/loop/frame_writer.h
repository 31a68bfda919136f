#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string_view>

#include "worker/ipc/frame.h"
#include "worker/ipc/json.h"

namespace vorlune::inference {

// The only way frames reach the host. One frame at a time under the mutex, so the command
// thread and the generation thread never interleave and sequence numbers leave in order.
class FrameWriter {
 public:
  explicit FrameWriter(std::ostream& out) : out_(out) {}

  // The sequence number is used up even when the write fails; the exception passes on.
  void send(ipc::Kind kind, std::uint64_t request_id, ipc::Json payload);

 private:
  std::mutex mutex_;
  std::uint64_t next_sequence_ = 0;
  std::ostream& out_;
};

// ERROR {"code": code}; a failure to send it is swallowed (the host may be gone).
void send_error(FrameWriter& writer, std::uint64_t request_id, std::string_view code) noexcept;

// The payload must be an object with exactly the listed members; `command` names the
// refused command in the ProtocolError text.
void require_keys(const ipc::Json& payload, std::initializer_list<std::string_view> keys, std::string_view command);

}  // namespace vorlune::inference
