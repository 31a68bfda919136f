// The service's handshake: what is read from its output, and which lines are accepted.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "desktop/service/service_handshake.h"

namespace vorlune::desktop::service {
namespace {

using namespace std::chrono_literals;

// The pid the handshake must name. The "pid of another process" row uses 4243 against it.
constexpr pid_t kChild = 4242;

// Wraps members in braces with no line feed; each row adds its own "\n" where it wants one.
std::string line(const std::string& members) { return "{" + members + "}"; }
// The members of an accepted line. Most refusal rows change one value of it.
const std::string kGood = R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":8123,"pid":4242)";

// The "pid past 32 bits" row uses 4294971538, which is 2^32 + 4242: cut to 32 bits it would equal
// kChild, and it must still be refused. "version as 1.0" shows that the version must be written as
// an integer.
TEST(ServiceHandshake, AcceptsOnlyTheFirstLineWithEveryRule) {
  struct Row {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const Row rows[] = {
      {"control: one line", line(kGood) + "\n", true},
      {"no final line feed", line(kGood), true},
      {"more output after the line", line(kGood) + "\n{\"not\":\"json\n", true},
      {"extra keys", line(kGood + R"(,"extra":[1,2],"zz":null)") + "\n", true},
      {"members in another order",
       R"({"pid":4242,"port":8123,"host":"127.0.0.1","version":1,"format":"vorlune-desktop-service"})", true},
      {"leading line feed", "\n" + line(kGood) + "\n", false},
      {"empty", "", false},
      {"only a line feed", "\n", false},
      // Everything read is checked as UTF-8, also what follows the line.
      {"not UTF-8 after the line", line(kGood) + "\n\xff\xfe", false},
      {"U+10FFFF after the line", line(kGood) + "\n\xf4\x8f\xbf\xbf", true},
      {"NUL after the line", line(kGood) + std::string("\n\0", 2), true},
      {"NUL in the line, after the object", line(kGood) + std::string("\0\n", 2), false},
      {"NUL in the line, before more text", line(kGood) + std::string("\0 trailing\n", 11), false},
      {"overlong form after the line", line(kGood) + "\n\xc0\xaf", false},
      {"surrogate after the line", line(kGood) + "\n\xed\xa0\x80", false},
      {"above U+10FFFF after the line", line(kGood) + "\n\xf4\x90\x80\x80", false},
      {"character cut off by the end of what was read", line(kGood) + "\n\xe2\x82", false},
      {"not JSON", "vorlune-desktop-service 1\n", false},
      {"an array", "[" + line(kGood) + "]\n", false},
      {"version 2", line(R"("format":"vorlune-desktop-service","version":2,"host":"127.0.0.1","port":8123,"pid":4242)"),
       false},
      {"version as text",
       line(R"("format":"vorlune-desktop-service","version":"1","host":"127.0.0.1","port":8123,"pid":4242)"), false},
      {"version as 1.0",
       line(R"("format":"vorlune-desktop-service","version":1.0,"host":"127.0.0.1","port":8123,"pid":4242)"), false},
      {"other format",
       line(R"("format":"vorlune-swarm-agent-ready","version":1,"host":"127.0.0.1","port":8123,"pid":4242)"), false},
      {"host by name",
       line(R"("format":"vorlune-desktop-service","version":1,"host":"localhost","port":8123,"pid":4242)"), false},
      {"port 0", line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":0,"pid":4242)"),
       false},
      {"port 65536",
       line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":65536,"pid":4242)"), false},
      {"port 65535",
       line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":65535,"pid":4242)"), true},
      {"pid of another process",
       line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":8123,"pid":4243)"), false},
      {"pid past 32 bits",
       line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":8123,"pid":4294971538)"),
       false},
      {"pid missing", line(R"("format":"vorlune-desktop-service","version":1,"host":"127.0.0.1","port":8123)"), false},
      {"key given twice", line(kGood + R"(,"port":9000)"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The result holds either the port or an error; every refusal in the table has the same kind,
    // invalidHandshake.
    auto port = checkServiceHandshake(row.bytes, kChild);
    ASSERT_EQ(static_cast<bool>(port), row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(port.error().kind, HostError::Kind::invalidHandshake);
    }
  }
  // The accepted value is the line's port, 8123 for kGood.
  EXPECT_EQ(*checkServiceHandshake(line(kGood), kChild), 8123);
}

// Owns both ends of a pipe. closeWriter sets the write end to -1, so the destructor does not close
// it a second time.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Pipe() {
    closeWriter();
    ::close(ends_[0]);
  }
  int reader() const { return ends_[0]; }
  // Each call is a single write(2), and the assertion requires that all bytes go in at once.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the reader has taken every byte written so far (or has long stopped reading), so
  // that the next write is a chunk of its own however slowly the reader runs.
  void waitUntilDrained() const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // FIONREAD on the write end gives the bytes still queued in the pipe. The loop ends when that
    // count reaches zero, when ioctl fails, or at the 60 s deadline.
    for (int unread = 1; ::ioctl(ends_[1], FIONREAD, &unread) == 0 && unread > 0;) {
      if (std::chrono::steady_clock::now() > until) return;
      std::this_thread::sleep_for(1ms);
    }
  }
  void closeWriter() {
    // The guard makes a second call, such as the one from the destructor, do nothing.
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2];
};

TEST(ServiceHandshake, ReadingStopsAtTheFirstLineFeedTheCapOrTheEnd) {
  {
    SCOPED_TRACE("several chunks, read until the first line feed");
    Pipe pipe;
    // Each wait makes the next write a separate chunk, so readHandshakeBytes has to put the line
    // together across reads.
    std::thread writer([&] {
      pipe.write("{\"format\":");
      pipe.waitUntilDrained();
      pipe.write("\"x\"}\nlater");
      pipe.waitUntilDrained();
      pipe.write("\nnever read\n");
    });
    auto bytes = readHandshakeBytes(pipe.reader(), 60s);
    writer.join();
    ASSERT_TRUE(bytes);
    // "later" came in the same chunk as the line feed and is kept, but the third chunk is never
    // read: reading stops after the chunk that holds the first line feed, not at the line feed
    // itself.
    EXPECT_EQ(*bytes, "{\"format\":\"x\"}\nlater");
  }
  {
    SCOPED_TRACE("20,000 bytes without a line feed: stops past 16,384 and is refused");
    Pipe pipe;
    std::thread writer([&] {
      // 5 writes of 4000 bytes make 20,000 bytes with no line feed. The reader stops once it holds
      // more than kHandshakeReadLimit, so it returns something longer than the limit that
      // checkServiceHandshake refuses.
      for (int i = 0; i < 5; ++i) pipe.write(std::string(4000, 'x'));
    });
    auto bytes = readHandshakeBytes(pipe.reader(), 60s);
    writer.join();
    ASSERT_TRUE(bytes);
    EXPECT_GT(bytes->size(), kHandshakeReadLimit);
    EXPECT_FALSE(checkServiceHandshake(*bytes, kChild));
  }
  {
    SCOPED_TRACE("end of output without a line feed");
    Pipe pipe;
    pipe.write("{\"a\":1}");
    // Closing the writer gives the reader end of file, so it returns what it has at once rather
    // than waiting out the 60 s.
    pipe.closeWriter();
    EXPECT_EQ(readHandshakeBytes(pipe.reader(), 60s), "{\"a\":1}");
  }
  {
    SCOPED_TRACE("silence until the limit: none");
    Pipe pipe;
    pipe.write("{\"format\"");  // a start, never finished
    const auto began = std::chrono::steady_clock::now();
    // Bytes came but no line feed did, and the writer stays open, so only the time limit ends the
    // read. The result is nullopt, not the partial bytes.
    EXPECT_EQ(readHandshakeBytes(pipe.reader(), 200ms), std::nullopt);
    // The call must not give up before the full 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  }
}

}  // namespace
}  // namespace vorlune::desktop::service
