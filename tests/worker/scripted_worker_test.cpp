// The command loop's replies, error codes and generation thread, run through a build of the
// worker whose model operations follow a script in their input.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frame_client.h"
#include "worker_fixture.h"

namespace {

using nlohmann::json;
using vorlune::testing::RawFrame;
namespace kind = vorlune::testing::kind;

// Path of the worker build whose model operations follow a "script" member of their input; the
// build supplies it.
const std::string kBinary = SCRIPTED_WORKER_BINARY;

// Every GENERATE needs both keys. The prompt object carries the "script" or "deltas" that the
// scripted generate reads. The sampling object is fixed because the scripted generate ignores it.
json generate_payload(const json& prompt) {
  return json{{"prompt", prompt}, {"sampling", {{"profile", "reproducible"}}}};
}

// A generation that emits a "tick" delta about every 2 ms until its cancel flag is set, then
// finishes as cancelled, so it stays busy for as long as a test needs.
const json kUntilCancel = generate_payload({{"script", "until_cancel"}});
// printf template of the USAGE payload, with keys in sorted order. prompt_tokens 3 and the
// 64-character 'a' digest are what every scripted outcome reports, so only output_tokens varies.
const std::string kUsage =
    "{\"output_tokens\":%d,\"prompt_tokens\":3,\"rendered_prompt_sha256\":\"" + std::string(64, 'a') + "\"}\n";

// Each test gets a freshly initialized scripted worker, and every frame it reads goes through
// next(), deltas included.
class ScriptedWorker : public vorlune::testing::InitializedWorker {
 protected:
  ScriptedWorker() : InitializedWorker(kBinary) {}

  // Starts an endless generation and waits for its first frame, so it is surely running.
  void start_endless_generation(std::uint64_t id) {
    worker->send_next(kind::kGenerate, id, kUntilCancel);
    expect_frame(kind::kState, id, "{\"state\":\"generating\"}\n");
  }

  // Reads the generation's frames until FINISHED, skipping its deltas; returns the others.
  std::vector<RawFrame> drain_generation(std::uint64_t id) {
    // Frames of other requests read meanwhile are kept in arrival order, so callers can check the
    // replies the command loop wrote during the generation.
    std::vector<RawFrame> others;
    for (;;) {
      RawFrame frame = next();
      // This generation's deltas only advance the sequence check in next(); "tick" is the only
      // text the until_cancel script sends.
      if (frame.request_id == id && frame.kind == kind::kTokenDelta) {
        EXPECT_EQ(frame.payload, "tick");
        continue;
      }
      others.push_back(frame);
      // If FINISHED never comes, next() throws once the output ends instead of this loop spinning.
      if (frame.request_id == id && frame.kind == kind::kFinished) return others;
    }
  }
};

std::string usage(int output_tokens) {
  char text[256];
  // Example: usage(2) gives {"output_tokens":2,"prompt_tokens":3,...}. The text is 129 bytes plus
  // the digits, so any int fits the 256-byte buffer.
  std::snprintf(text, sizeof text, kUsage.c_str(), output_tokens);
  return text;
}

// The scripted inspect and load raise the named error before doing anything else. Each error must
// come back as its mapped code on that request, and the loop must go on. Only the generic runtime
// error writes a standard-error line.
TEST_F(ScriptedWorker, EngineFaultsBecomeErrorCodes) {
  struct Case {
    const char* script;
    const char* code;
    const char* diagnostic;
  };
  const std::vector<Case> cases = {
      {"protocol_error", "protocol_error", ""},
      {"device_unavailable", "physical_device_unavailable", ""},
      {"resource_exhausted", "resource_exhausted", ""},
      {"runtime_error", "operation_failed", "worker operation failed: scripted failure\n"},
  };
  // Ids run from 11 to 18, one INSPECT and one LOAD per case.
  std::uint64_t id = 10;
  std::string diagnostics;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    worker->send_next(kind::kInspect, ++id, json{{"capsule", {{"script", c.script}}}});
    expect_error(id, c.code);
    // diagnostics builds the expected standard-error text. runtime_error adds two lines, one from
    // INSPECT and one from LOAD, and the other three scripts add nothing.
    diagnostics += c.diagnostic;

    worker->send_next(kind::kLoad, ++id, json{{"model_files", {"/m.gguf"}}, {"plan", {{"script", c.script}}}});
    // The command loop sends the loading state before the scripted load raises, so it comes before
    // the error for every script.
    expect_frame(kind::kState, id, "{\"state\":\"loading\"}\n");
    expect_error(id, c.code);
    diagnostics += c.diagnostic;
  }
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->stderr_text(), diagnostics);
}

TEST_F(ScriptedWorker, InspectAndLoadReplies) {
  worker->send_next(kind::kInspect, 21, json{{"capsule", {{"format", "x"}}}});
  // The capsule is echoed inside the result, and the keys come out sorted.
  expect_frame(kind::kInspectResult, 21,
               "{\"capsule\":{\"format\":\"x\"},\"compatible\":true,\"details\":{\"profile\":\"scripted\"}}\n");

  worker->send_next(kind::kLoad, 22, json{{"model_files", {"/a.gguf", "/b.gguf"}}, {"plan", {{"progress_steps", 3}}}});
  // One loading state comes from the command loop and one from each progress call: 1 + 3 = 4.
  for (int i = 0; i < 4; ++i) expect_frame(kind::kState, 22, "{\"state\":\"loading\"}\n");
  expect_frame(kind::kAck, 22, "{\"operation\":\"load\"}\n");

  worker->send_next(kind::kUnload, 23, json::object());
  expect_frame(kind::kAck, 23, "{\"operation\":\"unload\"}\n");
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(ScriptedWorker, GenerationStreamsDeltasThenUsageAndFinished) {
  // Non-ASCII UTF-8, a quote and a newline: delta payloads travel as raw text, so these bytes must
  // come back unchanged rather than JSON-escaped.
  const std::string raw_delta = "caf\xc3\xa9 \"quoted\"\n";
  worker->send_next(kind::kGenerate, 31, generate_payload({{"deltas", {"Hello", raw_delta}}}));
  expect_frame(kind::kState, 31, "{\"state\":\"generating\"}\n");
  expect_frame(kind::kTokenDelta, 31, "Hello");
  expect_frame(kind::kTokenDelta, 31, raw_delta);
  expect_frame(kind::kUsage, 31, usage(2));
  expect_frame(kind::kFinished, 31, "{\"stop_reason\":\"end_of_generation\"}\n");
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->stderr_text(), "");
}

TEST_F(ScriptedWorker, BusyWorkerRefusesEngineCommandsButServesTheRest) {
  // Request 40 is already running before any command below is sent, so each command meets a busy
  // worker.
  start_endless_generation(40);
  const std::vector<std::pair<std::uint16_t, json>> refused = {
      {kind::kProbe, json::object()},
      {kind::kInspect, {{"capsule", json::object()}}},
      {kind::kLoad, {{"model_files", {"/m.gguf"}}, {"plan", json::object()}}},
      {kind::kGenerate, kUntilCancel},
      {kind::kUnload, json::object()},
  };
  // The refused commands take ids 41 to 45. PING gets 46, the bad PROBE 47 and CANCEL 48.
  std::uint64_t id = 40;
  std::vector<std::uint64_t> busy_ids;
  for (const auto& [k, payload] : refused) {
    worker->send_next(k, ++id, payload);
    busy_ids.push_back(id);
  }
  worker->send_next(kind::kPing, ++id, json::object());
  const std::uint64_t ping_id = id;
  // A payload fault is reported as such even while busy: keys are checked first.
  worker->send_next(kind::kProbe, ++id, json{{"x", 1}});
  const std::uint64_t bad_probe_id = id;
  worker->send_next(kind::kCancel, ++id, json::object());
  const std::uint64_t cancel_id = id;

  // The generation thread's last frames and the command loop's ACK of the CANCEL race each
  // other; each writer's own frames keep their order.
  std::vector<RawFrame> frames = drain_generation(40);
  const auto is_cancel_ack = [&](const RawFrame& f) { return f.request_id == cancel_id; };
  // If the CANCEL's ACK was written after FINISHED, drain_generation returned before reading it;
  // it is the only frame that can still be pending.
  if (std::none_of(frames.begin(), frames.end(), is_cancel_ack)) frames.push_back(next());
  std::vector<RawFrame> generation, replies;
  // Split by request id into the generation's frames and the command loop's replies, each list
  // keeping the order its writer used.
  for (const RawFrame& frame : frames) (frame.request_id == 40 ? generation : replies).push_back(frame);
  ASSERT_EQ(generation.size(), 2u);
  EXPECT_EQ(generation[0].kind, kind::kUsage);
  EXPECT_EQ(generation[1].payload, "{\"stop_reason\":\"cancelled\"}\n");
  // Five busy refusals, then the PONG, the protocol error and the CANCEL ACK, in the order they
  // were sent.
  ASSERT_EQ(replies.size(), busy_ids.size() + 3);
  for (std::size_t i = 0; i < busy_ids.size(); ++i) {
    EXPECT_EQ(replies[i].kind, kind::kError);
    EXPECT_EQ(replies[i].request_id, busy_ids[i]);
    EXPECT_EQ(replies[i].payload, "{\"code\":\"worker_busy\"}\n");
  }
  EXPECT_EQ(replies[busy_ids.size()].kind, kind::kPong);
  EXPECT_EQ(replies[busy_ids.size()].request_id, ping_id);
  EXPECT_EQ(replies[busy_ids.size() + 1].request_id, bad_probe_id);
  EXPECT_EQ(replies[busy_ids.size() + 1].payload, "{\"code\":\"protocol_error\"}\n");
  EXPECT_EQ(replies[busy_ids.size() + 2].request_id, cancel_id);
  EXPECT_EQ(replies[busy_ids.size() + 2].payload, "{\"operation\":\"cancel\"}\n");
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(ScriptedWorker, CancelWhileIdleDoesNotStopTheNextGeneration) {
  // CANCEL with nothing running is acknowledged. The three deltas and the end_of_generation stop
  // below show it left no pending cancel behind.
  worker->send_next(kind::kCancel, 50, json::object());
  expect_frame(kind::kAck, 50, "{\"operation\":\"cancel\"}\n");
  worker->send_next(kind::kGenerate, 51, generate_payload({{"deltas", {"a", "b", "c"}}}));
  expect_frame(kind::kState, 51, "{\"state\":\"generating\"}\n");
  for (const char* delta : {"a", "b", "c"}) expect_frame(kind::kTokenDelta, 51, delta);
  expect_frame(kind::kUsage, 51, usage(3));
  expect_frame(kind::kFinished, 51, "{\"stop_reason\":\"end_of_generation\"}\n");
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(ScriptedWorker, ShutdownDuringGenerationFinishesItFirst) {
  start_endless_generation(60);
  worker->send_next(kind::kShutdown, 61, json::object());
  // The generation is cancelled and its USAGE and FINISHED come before the SHUTDOWN ACK.
  // drain_generation returns just those two, and the ACK is read afterwards.
  std::vector<RawFrame> rest = drain_generation(60);
  rest.push_back(next());
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].kind, kind::kUsage);
  EXPECT_EQ(rest[1].payload, "{\"stop_reason\":\"cancelled\"}\n");
  EXPECT_EQ(rest[2].kind, kind::kAck);
  EXPECT_EQ(rest[2].request_id, 61u);
  EXPECT_EQ(rest[2].payload, "{\"operation\":\"shutdown\"}\n");
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_FALSE(worker->read_frame().has_value());
}

TEST_F(ScriptedWorker, EndOfInputDuringGenerationCancelsAndExitsCleanly) {
  start_endless_generation(70);
  // Closing input mid-generation cancels it. The worker still sends USAGE and FINISHED, then exits
  // 0 with nothing on standard error.
  worker->close_input();
  drain_generation(70);
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_FALSE(worker->read_frame().has_value());
  EXPECT_EQ(worker->stderr_text(), "");
}

TEST_F(ScriptedWorker, SequenceFaultDuringGenerationIsFatalAfterJoining) {
  start_endless_generation(80);
  // A PING five numbers past the expected sequence. The fault is fatal, but the worker first lets
  // the running generation finish, and the PING gets no reply.
  worker->send(kind::kPing, 81, worker->next_sequence() + 5, "{}");
  worker->close_input();
  drain_generation(80);
  EXPECT_FALSE(worker->read_frame().has_value()) << "the generation's frames are the last ones";
  EXPECT_EQ(worker->wait(), 70);
  EXPECT_EQ(worker->stderr_text(), "vorlune-worker-llama fatal: inbound frame sequence regressed or skipped\n");
}

TEST_F(ScriptedWorker, GenerationFailureReportsAndFreesTheWorker) {
  // The runtime_error script raises before the generating state is sent, so the error is the only
  // reply.
  worker->send_next(kind::kGenerate, 90, generate_payload({{"script", "runtime_error"}}));
  expect_error(90, "generation_failed");
  // A refused delta (empty text cannot be a token delta) fails the generation the same way.
  worker->send_next(kind::kGenerate, 91, generate_payload({{"deltas", {""}}}));
  RawFrame frame = next();
  // The busy flag may still be set from request 90 just after its error frame. Each retry reuses
  // id 91 with a fresh inbound sequence number, and the first reply that is not worker_busy ends
  // the loop.
  while (frame.payload == "{\"code\":\"worker_busy\"}\n") {
    worker->send_next(kind::kGenerate, 91, generate_payload({{"deltas", {""}}}));
    frame = next();
  }
  // The generating state shows the generation started. The empty delta is then refused and never
  // reaches the output.
  EXPECT_EQ(frame.kind, kind::kState);
  ++outbound;  // the refused delta used up its sequence number
  expect_error(91, "generation_failed");
  EXPECT_EQ(worker->wait(), 0);
  // One line per failed generation, in order.
  EXPECT_EQ(worker->stderr_text(),
            "generation failed: scripted failure\ngeneration failed: token delta payload length is invalid\n");
}

}  // namespace
