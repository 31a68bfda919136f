// The worker protocol mode, run through the built worker binary.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame_client.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/files.h"
#include "worker_fixture.h"

namespace {

using nlohmann::json;
using vorlune::testing::encode_frame;
using vorlune::testing::encode_header;
using vorlune::testing::HeaderFields;
using vorlune::testing::kTestWorkerSha256;
using vorlune::testing::RawFrame;
using vorlune::testing::start_initialized_worker;
using vorlune::testing::WorkerProcess;
namespace kind = vorlune::testing::kind;

using Environment = std::map<std::string, std::optional<std::string>>;

// Path of the worker build under test, supplied by the build.
const std::string kBinary = WORKER_BINARY;

// Sets the identity the worker requires and removes the GPU binding variable, so an inherited
// value cannot change the handshake. std::nullopt marks a variable as absent, which the "no
// identity" case relies on.
Environment identity_environment() {
  return {{"VORLUNE_WORKER_SHA256", kTestWorkerSha256}, {"VORLUNE_PHYSICAL_GPU_ID", std::nullopt}};
}

// INITIALIZE must be request id 0 with sequence 0, so the payload is wrapped as exactly that
// frame.
std::string initialize_frame(const json& payload) { return encode_frame(kind::kInitialize, 0, 0, payload.dump()); }

struct Outcome {
  int status;
  std::string stderr_text;
  std::vector<RawFrame> frames;
};

// Feeds all of `input`, closes the worker's input and collects what it did.
Outcome run_with_input(const std::string& input, const Environment& environment = identity_environment(),
                       const std::vector<std::string>& arguments = {}) {
  // All input is written and closed before any read. The frames collected are everything the
  // worker sent before exiting, and wait() follows the last one.
  WorkerProcess worker(kBinary, arguments, environment);
  worker.write_raw(input);
  worker.close_input();
  Outcome outcome;
  while (std::optional<RawFrame> frame = worker.read_frame()) outcome.frames.push_back(*frame);
  outcome.status = worker.wait();
  outcome.stderr_text = worker.stderr_text();
  return outcome;
}

// A fatal fault is reported as this single line on standard error.
std::string fatal_line(const std::string& text) { return "vorlune-worker-llama fatal: " + text + "\n"; }

// Exact bytes of the INITIALIZED payload: sorted keys, no spaces and a trailing newline. The nonce
// goes through json dump, so it is quoted and escaped as the worker must write it; a quote and a
// backslash in the nonce appear as \" and \\.
std::string expected_initialized(const std::string& nonce) {
  return "{\"adapter_version\":\"vorlune-worker-llama-v0.1\",\"backend_classes\":[\"cpu\",\"metal\"],"
         "\"limits\":{\"control_bytes\":1048576,\"token_delta_bytes\":65536},\"nonce\":" +
         json(nonce).dump() +
         ",\"operations\":[\"probe-v0\",\"inspect-v0\",\"load-v0\",\"generate-v0\",\"cancel-v0\","
         "\"unload-v0\",\"physical-device-binding-v1\"],\"protocol_version\":1,\"upstream_revision\":\"" +
         std::string(UPSTREAM_REVISION) + "\",\"worker_sha256\":\"" + kTestWorkerSha256 + "\"}\n";
}

// ---------------------------------------------------------------- handshake

TEST(WorkerHandshake, InitializedIsCanonicalAndByteExact) {
  // The shortest nonce, the 256-byte maximum (257 bytes is refused below), and UTF-8 with a quote,
  // a slash and a backslash.
  for (const std::string& nonce : {std::string("n"), std::string(256, 'z'), std::string("caf\xc3\xa9 \"/\\")}) {
    WorkerProcess worker(kBinary, {}, identity_environment());
    const RawFrame initialized = worker.initialize(nonce);
    EXPECT_EQ(initialized.kind, kind::kInitialized);
    EXPECT_EQ(initialized.request_id, 0u);
    // INITIALIZED opens the outbound sequence at 0, which is why InitializedWorker starts counting
    // at 1.
    EXPECT_EQ(initialized.sequence, 0u);
    EXPECT_EQ(initialized.payload, expected_initialized(nonce));
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.stderr_text(), "");
  }
}

TEST(WorkerHandshake, ProtocolVersionOneAsFloatIsAccepted) {
  // 1.0 is accepted as version 1, while the string "1" below is refused, so the value is compared
  // as a number.
  const Outcome outcome = run_with_input(initialize_frame(json::parse(R"({"nonce":"x","protocol_version":1.0})")));
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  ASSERT_EQ(outcome.frames.size(), 1u);
  EXPECT_EQ(outcome.frames[0].payload, expected_initialized("x"));
}

struct FatalCase {
  const char* name;
  std::string input;
  std::string text;
  // Defaults to a valid identity, so a case lists only the environment it changes.
  Environment environment = identity_environment();
};

// A fatal handshake fault must exit 70, write exactly one standard-error line and send no frame.
void expect_fatal(const FatalCase& c) {
  SCOPED_TRACE(c.name);
  const Outcome outcome = run_with_input(c.input, c.environment);
  EXPECT_EQ(outcome.status, 70);
  EXPECT_EQ(outcome.stderr_text, fatal_line(c.text));
  EXPECT_TRUE(outcome.frames.empty()) << "a fatal handshake sends no frame";
}

TEST(WorkerHandshake, FatalFaults) {
  // Every case whose first frame is not INITIALIZE with request 0 and sequence 0, including empty
  // input, gets this one message.
  const std::string first = "first worker frame must be INITIALIZE request zero";
  const std::string good_payload = R"({"nonce":"x","protocol_version":1})";
  Environment uppercase = identity_environment();
  // 64 characters, but with upper-case letters; the worker reports this the same way as a missing
  // identity.
  uppercase["VORLUNE_WORKER_SHA256"] = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  Environment short_identity = identity_environment();
  // 63 characters: the test identity without its first character.
  short_identity["VORLUNE_WORKER_SHA256"] = std::string(kTestWorkerSha256).substr(1);
  Environment no_identity = identity_environment();
  no_identity["VORLUNE_WORKER_SHA256"] = std::nullopt;
  const std::string identity = "missing certified worker identity: VORLUNE_WORKER_SHA256";

  const std::vector<FatalCase> cases = {
      {"empty input", "", first},
      {"request id 1", encode_frame(kind::kInitialize, 1, 0, good_payload), first},
      {"sequence 1", encode_frame(kind::kInitialize, 0, 1, good_payload), first},
      {"PROBE first", encode_frame(kind::kProbe, 0, 0, "{}"), first},
      {"truncated header", encode_frame(kind::kInitialize, 0, 0, good_payload).substr(0, 31),
       "worker frame header is truncated"},
      {"bad magic", "XLIW" + encode_frame(kind::kInitialize, 0, 0, good_payload).substr(4),
       "worker frame magic is invalid"},
      {"payload not JSON", encode_frame(kind::kInitialize, 0, 0, "{nonce}"), "*"},
      {"protocol version 2", initialize_frame({{"nonce", "x"}, {"protocol_version", 2}}),
       "INITIALIZE fields are invalid"},
      {"protocol version as text", initialize_frame({{"nonce", "x"}, {"protocol_version", "1"}}),
       "INITIALIZE fields are invalid"},
      {"numeric nonce", initialize_frame({{"nonce", 7}, {"protocol_version", 1}}), "INITIALIZE fields are invalid"},
      {"empty nonce", initialize_frame({{"nonce", ""}, {"protocol_version", 1}}), "INITIALIZE nonce is invalid"},
      {"257-byte nonce", initialize_frame({{"nonce", std::string(257, 'n')}, {"protocol_version", 1}}),
       "INITIALIZE nonce is invalid"},
      {"extra member", initialize_frame({{"nonce", "x"}, {"protocol_version", 1}, {"z", 0}}),
       "INITIALIZE payload keys do not match"},
      {"renamed member", initialize_frame({{"nonce", "x"}, {"version", 1}}), "INITIALIZE payload is missing a key"},
      {"upper-case identity", initialize_frame(json::parse(good_payload)), identity, uppercase},
      {"63-character identity", initialize_frame(json::parse(good_payload)), identity, short_identity},
      {"no identity", initialize_frame(json::parse(good_payload)), identity, no_identity},
  };
  for (const auto& c : cases) {
    // "*" marks the case whose message ends with the JSON parser's own text, which is not pinned,
    // so only the prefix is compared.
    if (c.text == "*") {
      SCOPED_TRACE(c.name);
      const Outcome outcome = run_with_input(c.input, c.environment);
      EXPECT_EQ(outcome.status, 70);
      // fatal_line(...) gives 64 characters including the newline. substr(0, 63) drops just the
      // newline, and rfind at position 0 returning 0 means standard error starts with that prefix.
      EXPECT_EQ(outcome.stderr_text.rfind(fatal_line("control payload is not valid JSON: ").substr(0, 63), 0), 0u)
          << outcome.stderr_text;
      continue;
    }
    expect_fatal(c);
  }
}

TEST(WorkerHandshake, GpuBindingIdIsCheckedAtStart) {
  const std::string input = initialize_frame({{"nonce", "x"}, {"protocol_version", 1}});
  const std::string unavailable = "the bound physical GPU is unavailable or ambiguous";
  // Every value here ends the handshake with the same message. They range from malformed ones
  // (upper-case letters, 15 or 17 characters after the prefix, another prefix, a bare class name)
  // to well-formed-looking ones.
  for (const char* id : {"metal-registry:0000000000000000", "metal-registry:00000000000000A1",
                         "metal-registry:00000000000001a", "metal-registry:00000000000001a10", "metal:00000000000001a1",
                         "nvidia-uuid:gpu-0123abcd-0123-4567-89ab-0123456789ab", "cpu"}) {
    Environment environment = identity_environment();
    environment["VORLUNE_PHYSICAL_GPU_ID"] = id;
    expect_fatal({id, input, unavailable, environment});
  }
  // An empty value and this id are both accepted: the handshake ends with INITIALIZED and status
  // 0.
  for (const char* id : {"", "metal-registry:00000000000001a1"}) {
    SCOPED_TRACE(id);
    Environment environment = identity_environment();
    environment["VORLUNE_PHYSICAL_GPU_ID"] = id;
    const Outcome outcome = run_with_input(input, environment);
    EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
    EXPECT_EQ(outcome.frames.size(), 1u);
  }
}

// INITIALIZED written to a standard output that lies past the file-size limit: the write fails,
// which is a fatal fault with its one line, not a death by SIGXFSZ.
TEST(WorkerHandshake, AnAnswerPastTheFileSizeLimitIsAFatalWriteFailure) {
  // A private folder for the output file, removed at the end.
  char folder[] = "/tmp/vorlune-worker-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string out = std::string(folder) + "/out";
  // The output file is filled past the limit before the worker starts, so the first write of
  // INITIALIZED exceeds the limit.
  const std::string filler = vorlune::testing::past_file_size_limit(1);
  vorlune::testing::writeFile(out, filler);
  // The worker is started through /bin/sh, with arguments the helper builds from the limit, the
  // output file and the binary.
  WorkerProcess worker("/bin/sh", vorlune::testing::under_file_size_limit(1, out, kBinary, {}), identity_environment());
  worker.write_raw(initialize_frame({{"nonce", "x"}, {"protocol_version", 1}}));
  worker.close_input();
  EXPECT_EQ(worker.wait(), 70);
  EXPECT_EQ(worker.stderr_text(), fatal_line("worker output pipe failed"));
  // The file is left exactly as filled, so no byte of the answer got into it.
  EXPECT_EQ(vorlune::testing::readFile(out), filler);
  std::filesystem::remove_all(folder);
}

TEST(WorkerCommandLine, ArgumentDispatch) {
  // Each argument list is refused with status 70 and one line, and no frame is sent.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"ravave-dozized-runner-v2"}, {"ravave-dozized-runner-v1", "x"}}) {
    const Outcome outcome = run_with_input("", identity_environment(), arguments);
    EXPECT_EQ(outcome.status, 70);
    EXPECT_EQ(outcome.stderr_text, fatal_line("unsupported worker command"));
  }
}

// ---------------------------------------------------------------- command loop

class WorkerLoop : public vorlune::testing::InitializedWorker {
 protected:
  WorkerLoop() : InitializedWorker(kBinary) {}
};

TEST_F(WorkerLoop, PingPongAndCleanEndOfInput) {
  // A repeated id and the largest 64-bit id are both echoed unchanged, so request ids are not
  // checked for order or uniqueness.
  for (std::uint64_t id : {7ull, 7ull, 18446744073709551615ull}) {
    worker->send_next(kind::kPing, id, json::object());
    const RawFrame pong = next();
    EXPECT_EQ(pong.kind, kind::kPong);
    EXPECT_EQ(pong.request_id, id);
    EXPECT_EQ(pong.payload, "{}\n");
  }
  EXPECT_EQ(worker->wait(), 0);
  // wait() comes first: the worker exits 0 at the end of input without sending a final frame.
  EXPECT_FALSE(worker->read_frame().has_value()) << "nothing is sent at the end of input";
  EXPECT_EQ(worker->stderr_text(), "");
}

TEST_F(WorkerLoop, PayloadKeyMismatchesAnswerProtocolErrorAndTheLoopGoesOn) {
  struct Case {
    std::uint16_t kind;
    json payload;
  };
  // Extra, missing and misspelt keys all count as a mismatch. The LOAD cases lack "plan", so they
  // fail before the loading state that a LOAD with both keys sends first.
  const std::vector<Case> cases = {
      {kind::kPing, {{"x", 1}}},
      {kind::kProbe, {{"x", 1}}},
      {kind::kCancel, {{"x", 1}}},
      {kind::kUnload, {{"x", 1}}},
      {kind::kShutdown, {{"x", 1}}},
      {kind::kInspect, json::object()},
      {kind::kInspect, {{"capsul", json::object()}}},
      {kind::kInspect, {{"capsule", json::object()}, {"x", 1}}},
      {kind::kLoad, {{"model_files", json::array()}}},
      {kind::kLoad, {{"model_files", json::array()}, {"plans", json::object()}}},
      {kind::kGenerate, {{"prompt", json::object()}}},
      {kind::kGenerate, {{"prompt", json::object()}, {"sampling", json::object()}, {"x", 1}}},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    worker->send_next(c.kind, ++id, c.payload);
    expect_error(id, "protocol_error");
  }
  // Reusing id 1 shows the loop still answers after twelve errors.
  worker->send_next(kind::kPing, 1, json::object());
  EXPECT_EQ(next().kind, kind::kPong);
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->stderr_text(), "") << "protocol errors write no standard-error line";
}

// INITIALIZE after the handshake and kinds 101 to 110 each answer protocol_error with their own
// request id, and the loop goes on. The worker is started by hand here, so the test keeps its own
// inbound and outbound counters.
TEST(WorkerLoopKinds, HostOnlyKindsAnswerProtocolErrorWithTheirRequestId) {
  auto worker = start_initialized_worker(kBinary);
  std::uint64_t sequence = 1;
  std::uint64_t outbound = 1;
  std::vector<std::uint16_t> kinds = {kind::kInitialize};
  for (std::uint16_t k = 101; k <= 110; ++k) kinds.push_back(k);
  for (std::uint16_t k : kinds) {
    SCOPED_TRACE(k);
    const std::uint64_t id = 1000 + k;
    // The payload is valid for INITIALIZE and arbitrary otherwise, and the token-delta kind gets
    // bytes that are not UTF-8.
    const std::string payload = k == kind::kTokenDelta   ? std::string("\xff\xfe not UTF-8")
                                : k == kind::kInitialize ? std::string(R"({"nonce":"x","protocol_version":1})")
                                                         : std::string(R"({"anything":[1,2]})");
    worker->send(k, id, sequence++, payload);
    std::optional<RawFrame> reply = worker->read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, kind::kError);
    EXPECT_EQ(reply->request_id, id);
    EXPECT_EQ(reply->sequence, outbound++);
    EXPECT_EQ(reply->payload, "{\"code\":\"protocol_error\"}\n");
  }
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(WorkerLoop, ShutdownAcknowledgesAndEndsWithStatusZero) {
  worker->send_next(kind::kShutdown, 42, json::object());
  expect_ack(42, "shutdown");
  // Frames after SHUTDOWN are never read.
  worker->send_next(kind::kPing, 43, json::object());
  // Status 0 even though a PING followed: SHUTDOWN ends the loop.
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_FALSE(worker->read_frame().has_value());
  EXPECT_EQ(worker->stderr_text(), "");
}

TEST_F(WorkerLoop, CancelWhileIdleAndUnloadAreAcknowledged) {
  worker->send_next(kind::kCancel, 5, json::object());
  expect_ack(5, "cancel");
  worker->send_next(kind::kUnload, 6, json::object());
  // UNLOAD with nothing loaded is acknowledged, and a second UNLOAD is acknowledged again.
  expect_ack(6, "unload");
  worker->send_next(kind::kUnload, 7, json::object());
  expect_ack(7, "unload");
  EXPECT_EQ(worker->wait(), 0);
}

TEST_F(WorkerLoop, InboundSequenceSkipIsFatal) {
  worker->send_next(kind::kPing, 1, json::object());
  EXPECT_EQ(next().kind, kind::kPong);
  // One past the next expected sequence number.
  worker->send(kind::kPing, 2, worker->next_sequence() + 1, "{}");
  EXPECT_EQ(worker->wait(), 70);
  EXPECT_FALSE(worker->read_frame().has_value()) << "no frame is sent on the fatal path";
  EXPECT_EQ(worker->stderr_text(), fatal_line("inbound frame sequence regressed or skipped"));
}

TEST_F(WorkerLoop, InboundSequenceRepeatIsFatal) {
  worker->send_next(kind::kPing, 1, json::object());
  EXPECT_EQ(next().kind, kind::kPong);
  // One below it, which repeats the last number used.
  worker->send(kind::kPing, 2, worker->next_sequence() - 1, "{}");
  EXPECT_EQ(worker->wait(), 70);
  EXPECT_EQ(worker->stderr_text(), fatal_line("inbound frame sequence regressed or skipped"));
}

TEST_F(WorkerLoop, ReadingFaultsAfterTheHandshakeAreFatal) {
  struct Case {
    const char* name;
    std::function<std::string(std::uint64_t)> input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"header cut short", [](std::uint64_t s) { return encode_frame(kind::kPing, 1, s, "{}").substr(0, 20); },
       "worker frame header is truncated"},
      {"payload cut short", [](std::uint64_t s) { return encode_frame(kind::kPing, 1, s, "{}").substr(0, 33); },
       "worker frame is truncated"},
      {"version 2",
       [](std::uint64_t s) {
         // Payload length 2 matches the appended "{}"; only the version field differs from a valid
         // PING.
         HeaderFields h{kind::kPing, 1, s, 2};
         h.version = 2;
         return encode_header(h) + "{}";
       },
       "worker frame header violates the protocol"},
      {"oversized control payload",
       [](std::uint64_t s) {
         // One byte over the 1048576 control_bytes limit that INITIALIZED advertises, and the
         // header alone is enough for the refusal.
         HeaderFields h{kind::kPing, 1, s, 1048577};
         return encode_header(h);
       },
       "worker frame payload length is invalid"},
      {"duplicate key", [](std::uint64_t s) { return encode_frame(kind::kPing, 1, s, R"({"a":1,"a":1})"); },
       "control JSON contains a duplicate object key"},
      {"array payload", [](std::uint64_t s) { return encode_frame(kind::kPing, 1, s, "[]"); },
       "control payload must be an object"},
      {"token delta with NUL",
       [](std::uint64_t s) { return encode_frame(kind::kTokenDelta, 1, s, std::string("a\0b", 3)); },
       "token delta contains NUL"},
  };
  // The fixture's worker is dropped. Each case starts a fresh worker whose first frame after the
  // handshake carries sequence 1.
  worker.reset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fresh = start_initialized_worker(kBinary);
    fresh->write_raw(c.input(1));
    fresh->close_input();
    EXPECT_EQ(fresh->wait(), 70);
    EXPECT_EQ(fresh->stderr_text(), fatal_line(c.text));
  }
}

// The plan's type is checked with the keys, before any frame, while the model_files list is
// checked only after the loading state. 129 entries, a 4097-byte path, an empty path and a
// non-string entry are all refused.
TEST_F(WorkerLoop, LoadChecksItsPathListAfterTheFirstState) {
  struct Case {
    const char* name;
    json payload;
    bool state_first;
  };
  const json plan = json::object();
  const std::vector<Case> cases = {
      {"plan not an object", {{"model_files", {"/m.gguf"}}, {"plan", json::array()}}, false},
      {"empty list", {{"model_files", json::array()}, {"plan", plan}}, true},
      {"not a list", {{"model_files", "/m.gguf"}, {"plan", plan}}, true},
      {"129 entries", {{"model_files", std::vector<std::string>(129, "/m.gguf")}, {"plan", plan}}, true},
      {"non-string entry", {{"model_files", {"/m.gguf", 3}}, {"plan", plan}}, true},
      {"empty path", {{"model_files", {""}}, {"plan", plan}}, true},
      {"4097-byte path", {{"model_files", {"/" + std::string(4096, 'm')}}, {"plan", plan}}, true},
  };
  std::uint64_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    worker->send_next(kind::kLoad, ++id, c.payload);
    if (c.state_first) {
      const RawFrame state = next();
      EXPECT_EQ(state.kind, kind::kState);
      EXPECT_EQ(state.request_id, id);
      EXPECT_EQ(state.payload, "{\"state\":\"loading\"}\n");
    }
    expect_error(id, "protocol_error");
  }
  EXPECT_EQ(worker->wait(), 0);
  EXPECT_EQ(worker->stderr_text(), "");
}

TEST_F(WorkerLoop, GenerateWithoutAModelFailsOnTheGenerationThread) {
  const json payload = {{"prompt", json::object()}, {"sampling", {{"profile", "reproducible"}}}};
  std::uint64_t id = 60;
  for (int generation = 0; generation < 2; ++generation) {
    // The busy flag is cleared only after the generation's last frame, so a GENERATE sent
    // right after that frame may still meet a busy worker.
    RawFrame frame;
    // Retries GENERATE with a new id until it is not refused as busy, for at most two minutes; the
    // reply checked below belongs to the last id sent.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);;) {
      worker->send_next(kind::kGenerate, ++id, payload);
      frame = next();
      if (frame.payload != "{\"code\":\"worker_busy\"}\n" || std::chrono::steady_clock::now() > until) break;
    }
    while (frame.kind == kind::kState) frame = next();
    EXPECT_EQ(frame.kind, kind::kError);
    EXPECT_EQ(frame.request_id, id);
    EXPECT_EQ(frame.payload, "{\"code\":\"generation_failed\"}\n");
  }
  // Two rounds passed, so a failed generation leaves the worker free for the next command.
  worker->send_next(kind::kPing, 99, json::object());
  EXPECT_EQ(next().kind, kind::kPong);
  EXPECT_EQ(worker->wait(), 0);
  const std::string diagnostics = worker->stderr_text();
  // Only the prefix is fixed; the rest of the line is the failure's own text.
  EXPECT_EQ(diagnostics.rfind("generation failed: ", 0), 0u) << diagnostics;
}

TEST(WorkerOutput, AHostThatStopsReadingEndsTheWorkerByItsInheritedDisposition) {
  // SIGPIPE ignored: replies fail, the loop goes on, and the end of input ends it cleanly.
  {
    WorkerProcess worker(kBinary, {}, identity_environment(), vorlune::testing::BrokenPipe::Ignored);
    worker.initialize();
    worker.close_output();
    // Three PINGs and a PROBE all meet the closed pipe. The worker keeps reading until the end of
    // input, exits 0 and writes nothing to standard error.
    for (std::uint64_t id = 1; id <= 3; ++id) worker.send_next(kind::kPing, id, json::object());
    worker.send_next(kind::kProbe, 4, json::object());
    EXPECT_EQ(worker.wait(), 0);
    EXPECT_EQ(worker.stderr_text(), "");
  }
  // Default disposition: the first reply to a closed pipe ends the worker.
  {
    WorkerProcess worker(kBinary, {}, identity_environment(), vorlune::testing::BrokenPipe::Default);
    worker.initialize();
    worker.close_output();
    worker.send_next(kind::kPing, 1, json::object());
    // Death by SIGPIPE, which the test expects wait() to report as 128 plus the signal number.
    EXPECT_EQ(worker.wait(), 128 + SIGPIPE);
  }
}

// ---------------------------------------------------------------- probe

TEST_F(WorkerLoop, ProbeListsTheCpuDeviceUnbound) {
  worker->send_next(kind::kProbe, 9, json::object());
  const RawFrame result = next();
  ASSERT_EQ(result.kind, kind::kProbeResult);
  EXPECT_EQ(result.request_id, 9u);
  const json document = result.json();
  // Re-serializing the parsed document must give back the exact payload bytes, so the worker's
  // output is canonical JSON.
  EXPECT_EQ(document.dump() + "\n", result.payload) << "the document is canonical";
  // "devices" is the only key, and each device below must have exactly seven.
  ASSERT_EQ(document.size(), 1u);
  ASSERT_TRUE(document["devices"].is_array());
  ASSERT_FALSE(document["devices"].empty());
  bool saw_cpu = false;
  for (const json& device : document["devices"]) {
    EXPECT_EQ(device.size(), 7u);
    EXPECT_TRUE(device["name"].is_string());
    EXPECT_TRUE(device["description"].is_string());
    EXPECT_TRUE(device["memory_free_bytes"].is_number_unsigned());
    EXPECT_TRUE(device["memory_total_bytes"].is_number_unsigned());
    EXPECT_TRUE(device["physical_resource_id"].is_null()) << "no device has a registry id here";
    // identity_environment sets no binding id, so no device is bound.
    EXPECT_EQ(device["physical_resource_bound"], false);
    saw_cpu = saw_cpu || device["class"] == "cpu";
  }
  EXPECT_TRUE(saw_cpu);
  EXPECT_EQ(worker->wait(), 0);
}

TEST(WorkerProbe, WellFormedIdWithoutDeviceBindsNothing) {
  // A well-formed binding id passes the handshake even when no probed device matches it, and then
  // no device reports itself bound.
  auto worker = start_initialized_worker(kBinary, {{"VORLUNE_PHYSICAL_GPU_ID", "metal-registry:00000001000000a1"}});
  worker->send_next(kind::kProbe, 1, json::object());
  std::optional<RawFrame> result = worker->read_frame();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->kind, kind::kProbeResult);
  const json document = result->json();
  for (const json& device : document["devices"]) EXPECT_EQ(device["physical_resource_bound"], false);
  EXPECT_EQ(worker->wait(), 0);
}

}  // namespace
