/*
 * Tests start after the handshake, because SetUp runs start_initialized_worker, and that
 * handshake's INITIALIZED frame already used sequence 0. Commands go out through the process's
 * send_next. Replies come back through next(), and expect_frame, expect_error and expect_ack
 * compare the kind, the request id and the exact payload bytes. A test that reads with
 * worker->read_frame() directly, or that knows a number was used by a frame it never sees, must
 * move outbound itself.
 */
#pragma once
// A test talking to one initialized worker: its frames are read in order, each checked to carry
// the next outbound sequence number.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "frame_client.h"

namespace vorlune::testing {

class InitializedWorker : public ::testing::Test {
 protected:
  explicit InitializedWorker(std::string binary) : binary_(std::move(binary)) {}

  void SetUp() override { worker = start_initialized_worker(binary_); }

  RawFrame next() {
    std::optional<RawFrame> frame = worker->read_frame();
    // When the output ends, next() throws with the worker's standard-error text, so a fatal exit
    // shows its one-line cause.
    if (!frame) throw std::runtime_error("worker output ended; stderr: " + worker->stderr_text());
    // The counter advances even when the check fails, so a single gap is reported once and not
    // again at every later frame.
    EXPECT_EQ(frame->sequence, outbound++) << "outbound sequence numbers must have no gaps";
    return *frame;
  }

  RawFrame expect_frame(std::uint16_t expected_kind, std::uint64_t request_id, const std::string& payload) {
    RawFrame frame = next();
    EXPECT_EQ(frame.kind, expected_kind) << frame.payload;
    EXPECT_EQ(frame.request_id, request_id);
    EXPECT_EQ(frame.payload, payload);
    return frame;
  }

  void expect_error(std::uint64_t request_id, const std::string& code) {
    expect_frame(kind::kError, request_id, "{\"code\":\"" + code + "\"}\n");
  }

  void expect_ack(std::uint64_t request_id, const std::string& operation) {
    expect_frame(kind::kAck, request_id, "{\"operation\":\"" + operation + "\"}\n");
  }

  std::unique_ptr<WorkerProcess> worker;
  // Starts at 1 because INITIALIZED was frame 0.
  std::uint64_t outbound = 1;

 private:
  std::string binary_;
};

}  // namespace vorlune::testing
