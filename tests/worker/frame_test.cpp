// The frame codec on in-memory streams.
#include "worker/ipc/frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "frame_client.h"

namespace {

using vorlune::inference::ipc::Frame;
using vorlune::inference::ipc::Json;
using vorlune::inference::ipc::Kind;
using vorlune::inference::ipc::ProtocolError;
using vorlune::inference::ipc::read_frame;
using vorlune::inference::ipc::write_frame;
using vorlune::testing::encode_frame;
using vorlune::testing::encode_header;
using vorlune::testing::HeaderFields;

// "" when the bytes read as one frame, else the refusal text.
std::string read_outcome(const std::string& bytes) {
  // Any call that returns without throwing counts as accepted, including a clean end of input with
  // no frame; only the first frame is read, so bytes after it are never examined.
  std::istringstream in(bytes);
  try {
    read_frame(in);
    return "";
  } catch (const ProtocolError& error) {
    return error.what();
  }
}

// The declared payload length is set apart from the bytes appended, so a case can announce a
// length the payload does not have and see whether the reader refuses from the header alone.
std::string with_header(std::uint16_t kind, std::uint32_t length, const std::string& payload) {
  HeaderFields h;
  h.kind = kind;
  h.payload_length = length;
  return encode_header(h) + payload;
}

// The fixed text around the filler is 8 bytes, so size must be at least 8; for 1048576 the filler
// is 1048568 bytes.
std::string control_payload_of_size(std::size_t size) {
  // {"a":"xxx"} padded to exactly `size` bytes.
  return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

TEST(FrameRead, CleanEndBetweenFrames) {
  // Kind 8 decodes as Ping; once the single frame is consumed, a second read at end of input
  // returns an empty optional rather than throwing.
  std::istringstream in(encode_frame(8, 3, 4, "{}"));
  const auto frame = read_frame(in);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, Kind::Ping);
  EXPECT_EQ(frame->request_id, 3u);
  EXPECT_EQ(frame->sequence, 4u);
  EXPECT_EQ(frame->payload, Json::object());
  EXPECT_FALSE(read_frame(in).has_value());
}

TEST(FrameRead, HeaderFieldsAreLittleEndianAtTheirOffsets) {
  // Every byte of the two 64-bit ids differs, so a field read at the wrong offset or in the wrong
  // byte order would give a different number.
  std::istringstream in(encode_frame(2, 0x0102030405060708ull, 0x1112131415161718ull, R"({"z":[1]})"));
  const auto frame = read_frame(in);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->request_id, 0x0102030405060708ull);
  EXPECT_EQ(frame->sequence, 0x1112131415161718ull);
  EXPECT_EQ(frame->payload, Json::parse(R"({"z":[1]})"));
}

TEST(FrameRead, BoundaryTable) {
  const std::string good = encode_frame(8, 1, 1, "{}");
  struct Case {
    std::string name;
    std::string bytes;
    std::string refusal;  // "" accepted; trailing '*' = prefix
  };
  std::vector<Case> cases;
  // Cuts at 1, 7, 13, 19, 25 and 31 bytes all fall inside the 32-byte header.
  for (std::size_t cut = 1; cut < 32; cut += 6) {
    cases.push_back({"header cut at " + std::to_string(cut), good.substr(0, cut), "worker frame header is truncated"});
  }
  cases.push_back({"header cut at 31", good.substr(0, 31), "worker frame header is truncated"});
  // 33 bytes is the full header plus one of the two payload bytes the header announces.
  cases.push_back({"payload cut short", good.substr(0, 33), "worker frame is truncated"});
  {
    HeaderFields h{8, 1, 1, 2};
    h.magic = "VLIX";
    cases.push_back({"magic", encode_header(h) + "{}", "worker frame magic is invalid"});
    h.magic = "WILV";
    cases.push_back({"magic reversed", encode_header(h) + "{}", "worker frame magic is invalid"});
  }
  {
    HeaderFields h{8, 1, 1, 2};
    h.version = 2;
    cases.push_back({"version 2", encode_header(h) + "{}", "worker frame header violates the protocol"});
    h.version = 1;
    h.reserved = 1;
    cases.push_back({"reserved 1", encode_header(h) + "{}", "worker frame header violates the protocol"});
  }
  // The refused kinds sit just outside, and the accepted kinds below sit on the edges of, the
  // ranges 1 to 9 and 101 to 110 that these cases probe.
  for (std::uint16_t kind : {0, 10, 100, 111, 65535}) {
    cases.push_back(
        {"kind " + std::to_string(kind), with_header(kind, 2, "{}"), "worker frame header violates the protocol"});
  }
  for (std::uint16_t kind : {1, 9, 101, 110}) {
    cases.push_back({"known kind " + std::to_string(kind), with_header(kind, 2, "{}"), ""});
  }
  // 1048576 bytes is the largest control payload accepted; one byte more is refused by the
  // header's length alone, since that case supplies no payload bytes.
  cases.push_back({"control 1048576", with_header(8, 1048576, control_payload_of_size(1048576)), ""});
  cases.push_back({"control 1048577", with_header(8, 1048577, ""), "worker frame payload length is invalid"});
  // Token deltas (kind 106) have their own bounds: at most 65536 bytes and at least one.
  cases.push_back({"delta 65536", with_header(106, 65536, std::string(65536, 'a')), ""});
  cases.push_back({"delta 65537", with_header(106, 65537, ""), "worker frame payload length is invalid"});
  cases.push_back({"delta 0", with_header(106, 0, ""), "worker frame payload length is invalid"});
  cases.push_back({"delta with NUL", with_header(106, 3, std::string("a\0b", 3)), "token delta contains NUL"});
  // The reader checks token deltas for NUL but not for UTF-8, so these bytes are accepted.
  cases.push_back({"delta not UTF-8", with_header(106, 3, "\xff\xc3("), ""});
  // Length 0 passes the length check for control frames and the empty text then fails as JSON,
  // unlike an empty token delta, which is refused by its length.
  cases.push_back({"control of length 0", with_header(8, 0, ""), "control payload is not valid JSON: *"});
  cases.push_back({"array", with_header(8, 2, "[]"), "control payload must be an object"});
  cases.push_back({"string", with_header(8, 3, "\"s\""), "control payload must be an object"});
  cases.push_back({"number", with_header(8, 1, "1"), "control payload must be an object"});
  // The reader accepts any valid JSON object, including leading whitespace and unsorted keys;
  // canonical form is not demanded on read.
  cases.push_back({"not canonical but valid", with_header(8, 14, " {\"b\":1,\"a\":2}"), ""});
  cases.push_back(
      {"duplicate key", with_header(8, 13, R"({"a":1,"a":2})"), "control JSON contains a duplicate object key"});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = read_outcome(c.bytes);
    // A trailing '*' makes the expectation a prefix: rfind at position 0 can only match at the
    // start, so it returns 0 exactly when the outcome begins with the prefix.
    if (!c.refusal.empty() && c.refusal.back() == '*') {
      EXPECT_EQ(outcome.rfind(c.refusal.substr(0, c.refusal.size() - 1), 0), 0u) << outcome;
    } else {
      EXPECT_EQ(outcome, c.refusal);
    }
  }
}

TEST(FrameRead, TokenDeltaBytesAreKeptUnchanged) {
  const std::string bytes = "\xff\xfe\xc3 text";
  std::istringstream in(with_header(106, static_cast<std::uint32_t>(bytes.size()), bytes));
  const auto frame = read_frame(in);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->kind, Kind::TokenDelta);
  // The payload comes back as a JSON string holding the exact bytes, with no UTF-8 check or
  // replacement.
  EXPECT_EQ(frame->payload.get<std::string>(), bytes);
}

// The stream contents are captured on both paths so callers can confirm that a refused frame
// leaves the stream empty.
std::string write_outcome(const Frame& frame, std::string* written = nullptr) {
  std::ostringstream out;
  try {
    write_frame(out, frame);
    if (written) *written = out.str();
    return "";
  } catch (const ProtocolError& error) {
    if (written) *written = out.str();
    return error.what();
  }
}

TEST(FrameWrite, WritesCanonicalPayloadAndReadsBack) {
  Frame frame;
  frame.kind = Kind::Ack;
  frame.request_id = 77;
  frame.sequence = 5;
  // Keys are given out of order and the array holds non-ASCII bytes, so one frame shows both key
  // sorting and raw byte output.
  frame.payload = Json{{"operation", "load"}, {"a", Json::array({1, "\xc3\xa9"})}};
  std::string written;
  ASSERT_EQ(write_outcome(frame, &written), "");
  // Canonical payload: keys in sorted order, no spaces, non-ASCII bytes unescaped and a final line
  // feed; kind Ack is written as 102.
  const std::string payload = "{\"a\":[1,\"\xc3\xa9\"],\"operation\":\"load\"}\n";
  EXPECT_EQ(written, encode_frame(102, 77, 5, payload));

  std::istringstream in(written);
  const auto back = read_frame(in);
  ASSERT_TRUE(back.has_value());
  // Reading back must yield the same JSON value, not just bytes that parse.
  EXPECT_EQ(back->payload, frame.payload);
}

TEST(FrameWrite, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::uint16_t kind;
    Json payload;
    const char* refusal;
  };
  // Each refusal must come before any byte is written; the oversized control case serializes to
  // 1048576 filler bytes plus the 9 around them, past the 1048576-byte limit.
  const std::vector<Case> cases = {
      {"unknown kind", 11, Json::object(), "cannot write an unknown frame kind"},
      {"delta not text", 106, Json::object(), "token delta payload must be text"},
      {"delta empty", 106, Json(""), "token delta payload length is invalid"},
      {"delta 65537", 106, Json(std::string(65537, 'a')), "token delta payload length is invalid"},
      {"delta with NUL", 106, Json(std::string("a\0b", 3)), "token delta payload length is invalid"},
      {"control array", 102, Json::array(), "control payload must be an object"},
      {"control too long", 102, Json{{"a", std::string(1048576, 'x')}}, "control payload exceeds maximum length"},
      {"control NaN", 102, Json{{"a", std::nan("")}}, "control JSON contains a non-finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    // The raw number is cast in directly so that kind 11 can reach the writer, which refuses it as
    // unknown.
    frame.kind = static_cast<Kind>(c.kind);
    frame.payload = c.payload;
    std::string written;
    EXPECT_EQ(write_outcome(frame, &written), c.refusal);
    EXPECT_EQ(written, "");
  }
}

TEST(FrameWrite, TokenDeltaBoundsAndRawBytes) {
  Frame frame;
  frame.kind = Kind::TokenDelta;
  // The written size is the 32-byte header plus 65536 payload bytes, so the text is written raw
  // rather than as a quoted JSON string.
  frame.payload = std::string(65536, 'q');
  std::string written;
  EXPECT_EQ(write_outcome(frame, &written), "");
  EXPECT_EQ(written.size(), 32u + 65536u);
  frame.payload = std::string("\xe2\x82\xac");
  EXPECT_EQ(write_outcome(frame, &written), "");
  // Request id and sequence were never set and are written as 0.
  EXPECT_EQ(written, encode_frame(106, 0, 0, "\xe2\x82\xac"));
}

TEST(FrameWrite, FailedStreamIsReported) {
  std::ostringstream out;
  // badbit is set before writing, so the first write fails and write_frame must turn that into a
  // ProtocolError instead of returning quietly.
  out.setstate(std::ios::badbit);
  Frame frame;
  frame.kind = Kind::Pong;
  frame.payload = Json::object();
  try {
    write_frame(out, frame);
    ADD_FAILURE() << "a failed stream was not reported";
  } catch (const ProtocolError& error) {
    EXPECT_STREQ(error.what(), "worker output pipe failed");
  }
}

}  // namespace
