// The readiness line: what is read of standard output, and each rule of the line in its order.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "desktop/swarm/handshake.h"

namespace vorlune::desktop::swarm {
namespace {

using Json = nlohmann::json;
// Tests the three functions that handle the readiness line: parseHandshake, readHandshakeBytes and
// isMemberSession. The first table makes one change to a valid JSON object, so each field rule is
// tested on its own. The second table tests the bytes that surround the line, and a pipe test
// shows where reading stops. kLaunched is the process id passed to parseHandshake with the bytes.
// kSession is a 64-character value that isMemberSession accepts.
constexpr pid_t kLaunched = 4242;
const std::string kSession(64, 'a');

// This is the object every case starts from. pid and launcher_pid both equal kLaunched and owner
// is true. The unknown "extra" key stays in the control case, which is accepted, so parseHandshake
// must tolerate keys it does not know.
Json validLine() {
  return {{"format", "vorlune-swarm-agent-ready"},
          {"version", 2},
          {"protocol", 2},
          {"host", "127.0.0.1"},
          {"port", 41000},
          {"pid", kLaunched},
          {"launcher_pid", kLaunched},
          {"owner", true},
          {"member_session", kSession},
          {"extra", "ignored"}};
}

// One row of the first table. The name labels the SCOPED_TRACE, change edits a fresh copy of
// validLine, and accepted says whether parseHandshake must succeed.
struct LineCase {
  const char* name;
  std::function<void(Json&)> change;
  bool accepted;
};

TEST(SwarmHandshakeRules, EachRuleRefusesItsBreakAndTheControlPasses) {
  // Together, the owner rows require owner to equal (pid == launcher_pid): a differing pid passes
  // with owner false but fails with owner true, and equal pids fail with owner false. version must
  // be the integer 2, so "2" and 2.0 both fail. The port bounds pass 65535 and refuse 0 and 65536.
  // The row 4294967296 + kLaunched refuses a pid that, cut to 32 bits, would equal kLaunched
  // exactly.
  const LineCase cases[] = {
      {"control", [](Json&) {}, true},
      {"hand-over names another process",
       [](Json& j) {
         // Both changes belong together: a pid other than the launcher's keeps the line valid only
         // when owner also turns false.
         j["pid"] = 5000;
         j["owner"] = false;
       },
       true},
      {"format", [](Json& j) { j["format"] = "vorlune-swarm-agent"; }, false},
      {"version 1", [](Json& j) { j["version"] = 1; }, false},
      {"version as text", [](Json& j) { j["version"] = "2"; }, false},
      {"version as float", [](Json& j) { j["version"] = 2.0; }, false},
      {"protocol 3", [](Json& j) { j["protocol"] = 3; }, false},
      {"host as a name", [](Json& j) { j["host"] = "localhost"; }, false},
      {"port 0", [](Json& j) { j["port"] = 0; }, false},
      {"port 65536", [](Json& j) { j["port"] = 65536; }, false},
      {"port 65535", [](Json& j) { j["port"] = 65535; }, true},
      {"pid 0",
       [](Json& j) {
         // owner false keeps the owner rule satisfied, so the refusal comes from pid 0 alone.
         j["pid"] = 0;
         j["owner"] = false;
       },
       false},
      {"pid past 32 bits", [](Json& j) { j["pid"] = 4294967296LL + kLaunched; }, false},
      {"launcher_pid of another process",
       [](Json& j) {
         // pid follows launcher_pid, so owner true still holds and the only break is that
         // launcher_pid differs from the kLaunched given to parseHandshake.
         j["launcher_pid"] = 77;
         j["pid"] = 77;
       },
       false},
      {"owner true, pids differ", [](Json& j) { j["pid"] = 5000; }, false},
      {"owner false, pids equal", [](Json& j) { j["owner"] = false; }, false},
      {"owner as number", [](Json& j) { j["owner"] = 1; }, false},
      {"member_session missing", [](Json& j) { j.erase("member_session"); }, false},
      {"member_session not text", [](Json& j) { j["member_session"] = 7; }, false},
      // Its shape is judged at acceptance, not here.
      {"member_session upper case", [](Json& j) { j["member_session"] = std::string(63, 'a') + "A"; }, true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json line = validLine();
    c.change(line);
    // The line is dumped compactly and ends with a line feed, the form the reader returns.
    auto parsed = parseHandshake(line.dump() + "\n", kLaunched);
    EXPECT_EQ(static_cast<bool>(parsed), c.accepted);
    // Both conditions guard the call to error(): a row accepted by mistake has already failed the
    // EXPECT above, and the loop goes on without touching error() on a success.
    if (!c.accepted && !parsed) {
      EXPECT_EQ(parsed.error(), SwarmAgentHostError::invalidHandshake);
    }
  }
}

// Only the first line is parsed as JSON, so text after its line feed may be anything. The whole
// buffer must still stay within kHandshakeLimit and be valid UTF-8. Line feed plus kHandshakeLimit
// bytes exceeds the limit whatever the line's length. A buffer that opens with a line feed has an
// empty first line and is refused, as is an empty buffer.
TEST(SwarmHandshakeRules, TheBytesReadAroundTheLine) {
  const std::string line = validLine().dump();
  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"control", line + "\n", true},
      {"without a line feed at the end of output", line, true},
      {"more output after the line", line + "\nnoise that is not JSON\n", true},
      {"starts with a line feed", "\n" + line + "\n", false},
      {"nothing", "", false},
      {"more than 4096 bytes with a short line", line + "\n" + std::string(kHandshakeLimit, 'x'), false},
      // Everything read is checked as UTF-8, also what follows the line.
      {"not UTF-8 after the line", line + "\n\xff\xfe", false},
      {"U+10FFFF after the line", line + "\n\xf4\x8f\xbf\xbf", true},
      {"NUL after the line", line + std::string("\n\0", 2), true},
      {"NUL in the line, after the object", line + std::string("\0\n", 2), false},
      {"NUL in the line, before more text", line + std::string("\0 trailing\n", 11), false},
      {"overlong form after the line", line + "\n\xc0\xaf", false},
      {"surrogate after the line", line + "\n\xed\xa0\x80", false},
      {"above U+10FFFF after the line", line + "\n\xf4\x90\x80\x80", false},
      {"character cut off by the end of what was read", line + "\n\xe2\x82", false},
      {"not JSON", "ready\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(parseHandshake(c.bytes, kLaunched)), c.accepted);
  }
  // parseHandshake accepted an upper-case session, so the shape rule sits here: exactly 64
  // characters, and an upper-case letter fails.
  EXPECT_TRUE(isMemberSession(kSession));
  EXPECT_FALSE(isMemberSession(std::string(63, 'a') + "A"));
  EXPECT_FALSE(isMemberSession(std::string(63, 'a')));
}

// The reader stops at the first line feed even when more is coming, and at end of output.
TEST(SwarmHandshakeReading, StopsAtTheFirstLineFeedOrTheEnd) {
  // ends[0] is the read end and ends[1] the write end. The write end stays open until the last
  // case, so only a line feed can end the first two reads.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The object arrives in two writes 20 ms apart. The reader must keep going after the first 5
  // bytes, and it returns all 12 bytes, "rest" included. So it stops after the read that brings
  // the first line feed and keeps that chunk whole rather than cutting at it.
  std::thread writer([&] {
    (void)!::write(ends[1], "{\"a\":", 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)!::write(ends[1], "1}\nrest", 7);
  });
  EXPECT_EQ(readHandshakeBytes(ends[0]), "{\"a\":1}\nrest");
  writer.join();
  // One chunk with a short line that takes the total past the limit is kept whole, and refused.
  const std::string line = validLine().dump() + "\n";
  const std::string chunk = line + std::string(kHandshakeLimit, 'x');
  ASSERT_EQ(::write(ends[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  // The chunk holds a line feed, so reading stops after this one read and returns every byte even
  // though the total is past kHandshakeLimit. parseHandshake is what refuses it.
  const std::string read = readHandshakeBytes(ends[0]);
  EXPECT_EQ(read, chunk);
  EXPECT_FALSE(parseHandshake(read, kLaunched));
  ::close(ends[1]);
  // With the write end closed and the pipe drained, the reader meets end of output with nothing
  // read and returns an empty string.
  EXPECT_EQ(readHandshakeBytes(ends[0]), "");
  ::close(ends[0]);
}

}  // namespace
}  // namespace vorlune::desktop::swarm
