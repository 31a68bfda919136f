/*
 * These tests check the single-line JSON that an observation becomes, and the word tables it uses.
 * Fixtures build PolicyReadbackObservation values from nested helpers: a process scope, a
 * root-issuer observation and an endpoint. Each is rendered with observation_line and then either
 * parsed with nlohmann ordered_json, which keeps key order, or compared byte for byte. Further
 * tables cover how JsonLine escapes text and enforces its length bound, the fixed key order of
 * startup_failure_line, the validation and operation words, and the errno-to-TransportKind
 * mapping.
 */
#include <cerrno>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keeper/observation.h"

namespace vorlune::keeper {
namespace {

using Ordered = nlohmann::ordered_json;

// One fixed scope with a Linux birth and 64-character digests. It serves as both the original and
// the observed process of the issuer, so the two are identical.
NativeProcessScope keeper_scope() {
  NativeProcessScope s;
  s.pid = 311;
  s.birth = LinuxBirth{987654};
  s.boot_sha256 = std::string(64, 'a');
  s.pid_namespace = std::string(64, 'e');
  return s;
}

// Original and observed facts are the same and validation is kUnchanged, which the line writes as
// "same_original".
RootIssuerObservation issuer_seen() {
  RootIssuerObservation o;
  o.original_boot_sha256 = std::string(64, 'a');
  o.original_process = keeper_scope();
  o.observed_boot_sha256 = std::string(64, 'a');
  o.observed_process = keeper_scope();
  o.validation = kUnchanged;
  return o;
}

// `member` is a callback that writes its own JSON into the line while it is rendered. Here it
// yields {"pid":4242}.
EndpointObservation endpoint(Validation validation) {
  EndpointObservation e;
  e.member = [](JsonLine& out) { out.open_object().key("pid").number(4242).close_object(); };
  e.root_issuer = issuer_seen();
  e.validation = validation;
  return e;
}

PolicyReadbackObservation write_reply_failure() {
  PolicyReadbackObservation o;
  o.stage = ObservationStage::write_reply;
  o.before = endpoint(kUnchanged);
  o.after = endpoint(code(InfrastructureScopeError::Changed));
  for (std::size_t i = 0; i < 48; ++i) o.frame.bytes[i] = static_cast<std::uint8_t>(i * 5);
  // `received` matches the 48 bytes filled, so all 48 are written.
  o.frame.received = 48;
  o.frame_origin = FrameOrigin::prepared_reply_sent_prefix_unknown;
  o.transport_error = TransportFailure::io(ObservationStage::write_reply, EPIPE);
  o.native_call = NativeReplyObservation{0, 0, Properties{-1, 4294967295u, 2147483647, 0}};
  o.operation_error = code(InfrastructureScopeError::Changed);
  o.outcome = Outcome::context_error;
  return o;
}

// Because ordered_json keeps parse order, the returned keys follow their order in the text.
std::vector<std::string> keys_of(const Ordered& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(ObservationLine, KeysInRecordOrderAtEveryLevel) {
  const auto line = observation_line(write_reply_failure());
  ASSERT_TRUE(line);
  // The line must end in a line feed, and that must be its only line feed, so each observation is
  // exactly one physical line.
  ASSERT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one physical line";
  EXPECT_EQ(line->find(' '), std::string::npos) << "compact";
  const auto json = Ordered::parse(*line);
  // The expected vectors give the emitted key order at each level; any reordering in the writer
  // fails these checks.
  EXPECT_EQ(keys_of(json), (std::vector<std::string>{"event", "facts"}));
  EXPECT_EQ(json["event"], "native_macos_policy_observation");
  const auto& facts = json["facts"];
  EXPECT_EQ(keys_of(facts),
            (std::vector<std::string>{"format", "side", "stage", "before", "after", "frame", "request_prefix",
                                      "frame_origin", "transport_error", "native_call", "matches_retained_policy",
                                      "operation_error", "outcome", "full_domain"}));
  EXPECT_EQ(keys_of(facts["before"]),
            (std::vector<std::string>{"member", "issuer", "socket_path", "root_issuer", "validation"}));
  EXPECT_EQ(keys_of(facts["before"]["root_issuer"]),
            (std::vector<std::string>{"original_boot_sha256", "original_process", "observed_boot_sha256",
                                      "observed_process", "real_uid", "effective_uid", "validation"}));
  EXPECT_EQ(keys_of(facts["native_call"]), (std::vector<std::string>{"return_code", "errno", "properties"}));
  EXPECT_EQ(keys_of(facts["native_call"]["properties"]),
            (std::vector<std::string>{"active", "active_attr", "inactive", "inactive_attr"}));
  EXPECT_EQ(keys_of(facts["transport_error"]), (std::vector<std::string>{"stage", "errno", "kind"}));
  EXPECT_EQ(facts["format"], "vorlune-native-macos-policy-observation-v1");
  EXPECT_EQ(facts["side"], "root_issuer");
  // kUnchanged becomes "same_original" and the Changed code becomes "changed" in the endpoint's
  // validation field.
  EXPECT_EQ(facts["before"]["validation"], "same_original");
  EXPECT_EQ(facts["after"]["validation"], "changed");
  // The fixture never sets a socket path or issuer, yet the line carries
  // "held_by_activated_listener" and a null issuer.
  EXPECT_EQ(facts["after"]["socket_path"], "held_by_activated_listener");
  EXPECT_TRUE(facts["after"]["issuer"].is_null());
  EXPECT_EQ(facts["frame"]["bytes"].size(), 48u);
  EXPECT_EQ(facts["frame"]["bytes"][47], 235);
  EXPECT_EQ(facts["transport_error"]["errno"], EPIPE);
  EXPECT_EQ(facts["transport_error"]["kind"], "broken_pipe");
  EXPECT_EQ(facts["native_call"]["properties"]["active"], -1);
  EXPECT_EQ(facts["native_call"]["properties"]["active_attr"], 4294967295u);
  // matches_retained_policy is never set in the fixture and is written as null. full_domain reads
  // "Unbounded" even though the fixture does not set it.
  EXPECT_TRUE(facts["matches_retained_policy"].is_null());
  EXPECT_EQ(facts["operation_error"], "changed");
  EXPECT_EQ(facts["full_domain"], "Unbounded");
  EXPECT_LT(line->size(), kLineBound) << "a line with every part present stays below the bound";
}

// Only the stage, the `after` endpoint, the error and the outcome are set. The expected text shows
// how defaults are written: the absent `before` as null, empty frames with received 0, and
// frame_origin "no_frame".
TEST(ObservationLine, AuthenticateMemberLineByteForByte) {
  PolicyReadbackObservation o;
  o.stage = ObservationStage::authenticate_member;
  EndpointObservation after;
  after.root_issuer = issuer_seen();
  after.validation = code(InfrastructureScopeError::Unavailable);
  o.after = after;
  o.operation_error = code(InfrastructureScopeError::Unavailable);
  o.outcome = Outcome::capture_context_error;
  // The same scope text appears twice in the expected line, as the original and as the observed
  // process, because issuer_seen uses keeper_scope for both.
  const std::string scope = R"({"format":"vorlune-native-process-scope-v1","version":1,"pid":311,"scope":"process",)"
                            R"("birth":{"kind":"linux","ticks":987654},"boot_sha256":")" +
                            std::string(64, 'a') + R"(","pid_namespace":")" + std::string(64, 'e') + R"("})";
  const std::string expected =
      R"({"event":"native_macos_policy_observation","facts":{"format":"vorlune-native-macos-policy-observation-v1",)"
      R"("side":"root_issuer","stage":"authenticate_member","before":null,"after":{"member":null,"issuer":null,)"
      R"("socket_path":"held_by_activated_listener","root_issuer":{"original_boot_sha256":")" +
      std::string(64, 'a') + R"(","original_process":)" + scope + R"(,"observed_boot_sha256":")" +
      std::string(64, 'a') + R"(","observed_process":)" + scope +
      R"(,"real_uid":0,"effective_uid":0,"validation":"same_original"},"validation":"unavailable"},)"
      R"("frame":{"bytes":[],"received":0},"request_prefix":{"bytes":[],"received":0},"frame_origin":"no_frame",)"
      R"("transport_error":null,"native_call":null,"matches_retained_policy":null,"operation_error":"unavailable",)"
      R"("outcome":"capture_context_error","full_domain":"Unbounded"}})"
      "\n";
  EXPECT_EQ(observation_line(o), expected);
}

TEST(ObservationLine, PartialRequestPrefixAndNullables) {
  PolicyReadbackObservation o;
  o.stage = ObservationStage::read_request;
  o.after = endpoint(kUnchanged);
  o.request_prefix.bytes = {'V', 'L', 'M', 'P', '0', 'x', 'x', 'x'};
  // Eight bytes are held but only 5 count as received, so the line writes just the first five:
  // 'V','L','M','P','0' as 86,76,77,80,48.
  o.request_prefix.received = 5;
  // Built directly rather than through io(), with no errno, so errno is written as null next to
  // kind "deadline".
  o.transport_error = TransportFailure{ObservationStage::read_request, std::nullopt, TransportKind::deadline};
  o.native_call = NativeReplyObservation{-1, 3, std::nullopt};
  o.outcome = Outcome::transport_error_or_peer_eof;
  const auto line = observation_line(o);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("request_prefix":{"bytes":[86,76,77,80,48],"received":5})"), std::string::npos);
  EXPECT_NE(line->find(R"("transport_error":{"stage":"read_request","errno":null,"kind":"deadline"})"),
            std::string::npos);
  EXPECT_NE(line->find(R"("native_call":{"return_code":-1,"errno":3,"properties":null})"), std::string::npos);
  EXPECT_NE(line->find(R"("operation_error":null,"outcome":"transport_error_or_peer_eof")"), std::string::npos);
}

// Escapes are checked through a member callback. The bound applies to the whole line, member
// included.
TEST(ObservationLine, TextsAreEscapedAndTheBoundHoldsTheWholeLine) {
  PolicyReadbackObservation o;
  o.after = endpoint(kUnchanged);
  o.after->member = [](JsonLine& out) { out.text("a\"b\\c\b\f\n\r\t\x01\x1f/é"); };
  auto line = observation_line(o);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"("member":"a\"b\\c\b\f\n\r\t\u0001\u001f/é")"), std::string::npos);

  // A member record big enough to pass the bound: nothing at all is produced, so no fragment
  // can merge with the next line.
  o.after->member = [](JsonLine& out) { out.text(std::string(kLineBound, 'x')); };
  // With a member of kLineBound characters the finished line exceeds the bound, and
  // observation_line returns nullopt instead of a cut line.
  EXPECT_FALSE(observation_line(o));

  JsonLine exact(10);
  exact.text("1234567");  // 9 bytes with the quotes, 10 with the line feed
  EXPECT_EQ(exact.finish(), "\"1234567\"\n");
  JsonLine over(10);
  over.text("12345678");
  // "12345678" takes 10 bytes with its quotes and 11 with the line feed, one over the bound of 10,
  // so finish yields nothing.
  EXPECT_FALSE(over.finish());
}

// The line escapes what JSON requires and copies every other byte as it is, bytes that are not
// UTF-8 included.
TEST(ObservationLine, TextsByClassOfCharacter) {
  // Each row gives the input text and the finished line, including quotes and line feed.
  const struct {
    const char* name;
    std::string text;
    std::string line;
  } rows[] = {
      {"control: plain ASCII", "abc XYZ 019 ~", "\"abc XYZ 019 ~\"\n"},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\"\n"},
      {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\"\n"},
      {"other control bytes, lower-case hex", std::string("\0\x01\x1a\x1f", 4), "\"\\u0000\\u0001\\u001a\\u001f\"\n"},
      {"DEL and slash as they are", "\x7f/", "\"\x7f/\"\n"},
      {"U+2028 and four-byte characters as they are", "\xe2\x80\xa8\xf4\x8f\xbf\xbf",
       "\"\xe2\x80\xa8\xf4\x8f\xbf\xbf\"\n"},
      {"lone continuation byte", "\x80", "\"\x80\"\n"},
      {"overlong form", "\xc0\xaf", "\"\xc0\xaf\"\n"},
      {"surrogate", "\xed\xa0\x80", "\"\xed\xa0\x80\"\n"},
      {"above U+10FFFF", "\xf4\x90\x80\x80\xff", "\"\xf4\x90\x80\x80\xff\"\n"},
      {"cut short by a quote", "\xe2\x82\"", "\"\xe2\x82\\\"\"\n"},
  };
  // Each row uses a fresh JsonLine with its default bound, so no text carries over between rows.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JsonLine line;
    line.text(row.text);
    EXPECT_EQ(line.finish(), row.line);
  }
}

// Keys come out in alphabetical order (error, event, pid, stage), whatever order the arguments
// have.
TEST(StartupFailureLine, SortedKeysByteForByte) {
  EXPECT_EQ(
      startup_failure_line("issuer_capture", "Unavailable", 311),
      R"({"error":"Unavailable","event":"native_macos_policy_startup_failure","pid":311,"stage":"issuer_capture"})"
      "\n");
  // Quotes and the line feed inside the error text are escaped, so the record still fits on one
  // line.
  EXPECT_EQ(startup_failure_line("listener_accept", "errno 24 \"Too many\"\n", 7),
            R"({"error":"errno 24 \"Too many\"\n","event":"native_macos_policy_startup_failure","pid":7,)"
            R"("stage":"listener_accept"})"
            "\n");
}

// Each result code maps to three words. kUnchanged has the validation word "same_original" but
// empty operation and name words, and validation_error_name is checked only for error codes.
TEST(ResultWords, ValidationAndOperationWords) {
  struct Row {
    Validation result;
    const char* validation;
    const char* operation;
    const char* name;
  };
  const Row rows[] = {
      {kUnchanged, "same_original", "", ""},
      {0, "unsupported", "unsupported", "Unsupported"},
      {1, "unavailable", "unavailable", "Unavailable"},
      {2, "unbounded", "unbounded", "Unbounded"},
      {3, "changed", "changed", "Changed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.validation);
    EXPECT_EQ(validation_word(row.result), row.validation);
    EXPECT_EQ(operation_word(row.result), row.operation);
    if (row.result != kUnchanged) {
      EXPECT_EQ(validation_error_name(row.result), row.name);
    }
  }
}

TEST(TransportFailure, KindsFromSystemErrors) {
  struct Row {
    std::optional<int> error;
    TransportKind kind;
  };
  // Both EIO and a missing errno map to io_error; each other listed errno has its own kind.
  const Row rows[] = {
      {ECONNRESET, TransportKind::connection_reset}, {EPIPE, TransportKind::broken_pipe},
      {EAGAIN, TransportKind::would_block},          {ETIMEDOUT, TransportKind::timed_out},
      {EINTR, TransportKind::interrupted},           {EIO, TransportKind::io_error},
      {std::nullopt, TransportKind::io_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error.value_or(-1));
    const auto failure = TransportFailure::io(ObservationStage::write_reply, row.error);
    EXPECT_EQ(failure.kind, row.kind);
    // The errno is kept as given, nullopt included, next to the kind derived from it.
    EXPECT_EQ(failure.errno_value, row.error);
  }
}

}  // namespace
}  // namespace vorlune::keeper
