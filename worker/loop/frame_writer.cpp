/*
 * Serialises every outgoing frame under one mutex that also guards the sequence counter, and adds
 * two helpers: an ERROR reply that cannot throw and an exact key check for command payloads.
 */
#include "worker/loop/frame_writer.h"

#include <string>
#include <utility>

namespace vorlune::inference {

void FrameWriter::send(ipc::Kind kind, std::uint64_t request_id, ipc::Json payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  ipc::Frame frame;
  frame.kind = kind;
  frame.request_id = request_id;
  // Post-increment: the first frame sent, INITIALIZED, carries sequence 0.
  frame.sequence = next_sequence_++;
  frame.payload = std::move(payload);
  ipc::write_frame(out_, frame);
}

void send_error(FrameWriter& writer, std::uint64_t request_id, std::string_view code) noexcept {
  try {
    writer.send(ipc::Kind::Error, request_id, ipc::Json{{"code", std::string(code)}});
  } catch (...) {
  }
}

void require_keys(const ipc::Json& payload, std::initializer_list<std::string_view> keys, std::string_view command) {
  // Equal size plus every listed key present means exactly these keys; an empty list demands an
  // empty object.
  if (!payload.is_object() || payload.size() != keys.size()) {
    throw ipc::ProtocolError(std::string(command) + " payload keys do not match");
  }
  for (std::string_view key : keys) {
    if (!payload.contains(std::string(key)))
      throw ipc::ProtocolError(std::string(command) + " payload is missing a key");
  }
}

}  // namespace vorlune::inference
