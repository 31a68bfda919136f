// Private Unix sockets and the listener that reads their short messages off the caller's thread.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/sockets/message_listener.h"
#include "platform/sockets/private_socket.h"
#include "tests/support/unix_socket.h"

namespace vorlune::platform::sockets {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Every test in this file listens and connects at this name inside its own Folder.
constexpr const char* kName = "links.sock";

// Each instance creates a fresh directory under /tmp and removes it and everything in it on
// destruction, so each test or table row gets its own socket path.
class Folder {
 public:
  Folder() {
    char path[] = "/tmp/vorlune-sockets-test-XXXXXX";
    // mkdtemp fills in the six X's in place; a failure is recorded as a test failure, but
    // construction goes on with the unfilled pattern.
    EXPECT_NE(::mkdtemp(path), nullptr);
    path_ = path;
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // Opens the folder afresh on each call; names() lists its entries so tests can check that
  // nothing but the socket is left behind.
  Directory open() const { return std::move(Directory::open(path_).value()); }
  std::vector<std::string> names() const { return open().names().value(); }

 private:
  fs::path path_;
};

// What a peer saw: the bytes it got back and when the listener closed the connection (measured
// from the connect, which comes before the accept, so never before the listener's deadline).
struct PeerView {
  // Every byte read back from the listener, appended across all the polls of one connection.
  std::string answer;
  // Left empty when the connect failed or the connection was still open once patience ran out.
  std::optional<SteadyClock::duration> closedAfter;
};

// Sends `pieces` one every `every`; shuts its side down after the last one when `finish`. Then
// waits for the listener to close the connection, for at most `patience`.
PeerView runPeer(const fs::path& path, std::vector<std::string> pieces, SteadyClock::duration every, bool finish,
                 SteadyClock::duration patience) {
  PeerView view;
  const auto started = SteadyClock::now();
  const UniqueFd socket = vorlune::testing::connectToUnixSocket(path);
  // A failed connect returns a view with closedAfter unset, which the tests count as a failure.
  if (!socket.valid()) return view;
  // Non-blocking check: poll with a zero timeout, then recv with MSG_DONTWAIT. Any bytes go into
  // answer. The result is true on end of stream (recv returns 0) or on an error other than EAGAIN,
  // such as a reset.
  auto closed = [&] {
    pollfd watched{socket.get(), POLLIN, 0};
    if (::poll(&watched, 1, 0) <= 0) return false;
    char buffer[256];
    const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) view.answer.append(buffer, static_cast<std::size_t>(got));
    return got == 0 || (got < 0 && errno != EAGAIN);
  };
  // Checks every 5 ms until limit has passed, and returns true as soon as the listener has closed
  // the connection.
  auto waitClosed = [&](SteadyClock::duration limit) {
    for (const auto until = SteadyClock::now() + limit; SteadyClock::now() < until;) {
      if (closed()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  for (const auto& piece : pieces) {
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of SIGPIPE. A send
    // error, or a close while waiting out `every`, stamps closedAfter and ends the run early. An
    // empty pieces list skips the loop entirely.
    if (::send(socket.get(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0 || waitClosed(every)) {
      view.closedAfter = SteadyClock::now() - started;
      return view;
    }
  }
  // Shutting the write side is what marks the message as complete; the "never finished" row shows
  // that "a\n" without it is not heard.
  if (finish) ::shutdown(socket.get(), SHUT_WR);
  if (waitClosed(patience)) view.closedAfter = SteadyClock::now() - started;
  return view;
}

// The messages a listener handed on, as the test's thread sees them.
class Inbox {
 public:
  // Called on the listener's thread; notifying while holding the lock wakes any waitFor on the
  // test's thread.
  void add(std::string message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    arrived_.notify_all();
  }
  // Returns a copy of every message so far once count is reached or limit passes. With 0s it
  // returns at once, so callers compare the whole vector to see that nothing extra arrived.
  std::vector<std::string> waitFor(std::size_t count, SteadyClock::duration limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> messages_;
};

// One-second deadline, read elsewhere as limits.deadline. The table below expects a 64-byte
// message to be heard and a 65-byte one not; the open-limit test changes the third value.
constexpr MessageLimits kLimits{1000ms, 64, 4};

// The handler captures inbox by reference, so the inbox must outlive the listener; each test
// declares its Inbox before its listener, so the listener is destroyed first.
std::unique_ptr<MessageListener> listenIn(const Folder& folder, Inbox& inbox, MessageListener::Admit admit,
                                          MessageLimits limits = kLimits) {
  auto socket = listenPrivately(folder.open(), kName, 8);
  EXPECT_TRUE(socket);
  if (!socket) return nullptr;
  auto listener = MessageListener::start(std::move(*socket), limits, "\n", std::move(admit),
                                         [&inbox](std::string message) { inbox.add(std::move(message)); });
  // Null when start fails, which callers stop on with ASSERT_TRUE.
  return listener ? std::move(*listener) : nullptr;
}

// Setting the umask to 0 means a socket created with default permissions would be open to every
// user; the mode check below shows the socket is 0600 regardless.
TEST(ListenPrivately, TheSocketIsPrivateFromItsFirstMomentWhateverTheUmask) {
  Folder folder;
  // A regular file already sits at the socket's name, so the test can see listenPrivately replace
  // it rather than fail.
  std::ofstream(folder.path() / kName) << "an older entry";
  // The second umask call restores the saved mask and returns the one in effect, which must still
  // be 0, proving listenPrivately did not change it.
  const mode_t before = ::umask(0);
  auto socket = listenPrivately(folder.open(), kName, 8);
  EXPECT_EQ(::umask(before), 0u) << "the umask is left alone";
  ASSERT_TRUE(socket);
  struct stat status {};
  ASSERT_EQ(::lstat((folder.path() / kName).c_str(), &status), 0);
  EXPECT_TRUE(S_ISSOCK(status.st_mode)) << "the older entry is replaced";
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  // The folder holds only the socket afterwards, so nothing used to build it is left in the
  // folder.
  EXPECT_EQ(folder.names(), std::vector<std::string>{kName}) << "no staging folder is left";
  EXPECT_TRUE(vorlune::testing::connectToUnixSocket(folder.path() / kName).valid())
      << "listening as soon as it has its name";

  // With the folder prefix this is longer than a Unix socket path can be, so listening must fail,
  // and it must add no entry to the folder.
  const std::string tooLong(120, 'n');
  EXPECT_FALSE(listenPrivately(folder.open(), tooLong, 8));
  EXPECT_EQ(folder.names(), std::vector<std::string>{kName}) << "a failure leaves nothing behind";
}

TEST(MessageListener, HearsWholeMessagesWithinTheLimitsOnly) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    bool finish;
    bool admitted;
    bool heard;
  };
  // The admitted column is what the admit callback returns; heard means the peer gets "\n" back
  // and the inbox holds its bytes.
  const std::vector<Row> rows = {
      {"whole message (control)", {"a\nb\n"}, true, true, true},
      {"in pieces", {"a\n", "b\n"}, true, true, true},
      {"exactly the limit", {std::string(64, 'x')}, true, true, true},
      {"one byte past the limit", {std::string(65, 'x')}, true, true, false},
      {"never finished", {"a\n"}, false, true, false},
      {"peer refused", {"a\n"}, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Folder folder;
    Inbox inbox;
    auto listener = listenIn(folder, inbox, [&](int) { return row.admitted; });
    ASSERT_TRUE(listener);
    // Pieces are sent 50 ms apart; 30 s of patience is far longer than the one-second deadline, so
    // every connection should be closed within it.
    const PeerView view = runPeer(folder.path() / kName, row.pieces, 50ms, row.finish, 30s);
    EXPECT_TRUE(view.closedAfter) << "the listener closes every connection";
    EXPECT_EQ(view.answer, row.heard ? "\n" : "");
    // Destroying the listener stops it, so the zero-wait read below cannot race with a late
    // message.
    listener.reset();  // no message after this
    std::string whole;
    // A heard message is handed on whole, including its newlines, as the concatenation of all its
    // pieces.
    for (const auto& piece : row.pieces) whole += piece;
    EXPECT_EQ(inbox.waitFor(1, 0s), row.heard ? std::vector<std::string>{whole} : std::vector<std::string>{});
  }
}

// A peer that trickles its bytes, or sends nothing, is closed at the deadline of its whole
// connection, and holds nobody else meanwhile.
TEST(MessageListener, SlowPeersAreClosedAtTheirDeadlineAndHoldNobodyElse) {
  Folder folder;
  Inbox inbox;
  // Two seconds, so both slow peers are still held while the control peer connects 200 ms in.
  const MessageLimits limits{2000ms, 64, 4};
  auto listener = listenIn(
      folder, inbox, [](int) { return true; }, limits);
  ASSERT_TRUE(listener);
  const fs::path path = folder.path() / kName;
  PeerView trickle, silent;
  std::atomic<int> slowPeersLetGo = 0;
  std::thread trickling([&] {
    // Sixty pieces 300 ms apart would take 18 s, so only the deadline can end this connection in
    // time.
    trickle = runPeer(path, std::vector<std::string>(60, "x"), 300ms, true, 30s);
    ++slowPeersLetGo;
  });
  std::thread waiting([&] {
    // Sends nothing and never shuts down, so only the deadline closes it.
    silent = runPeer(path, {}, 0ms, false, 30s);
    ++slowPeersLetGo;
  });
  std::this_thread::sleep_for(200ms);
  // A well-behaved peer meanwhile is heard and answered while the slow ones are still held.
  const PeerView control = runPeer(path, {"vorlune://a\n"}, 0ms, true, 30s);
  EXPECT_EQ(control.answer, "\n");
  EXPECT_EQ(inbox.waitFor(1, 10s), std::vector<std::string>{"vorlune://a\n"});
  // Read before the joins, this shows the control peer was served while both slow peers were still
  // connected.
  const bool heldMeanwhile = slowPeersLetGo == 0;
  trickling.join();
  waiting.join();
  EXPECT_TRUE(heldMeanwhile) << "the control peer was served before the slow ones were let go";
  for (const auto& [name, view] : {std::pair{"trickle", trickle}, std::pair{"silent", silent}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(view.closedAfter);
    // closedAfter starts before the connect, so it can be no shorter than the deadline.
    EXPECT_GE(*view.closedAfter, limits.deadline);
    // Generous: the trickle alone would last 18 s.
    EXPECT_LT(*view.closedAfter, limits.deadline + 6s);
    EXPECT_EQ(view.answer, "");
  }
  // Asking for two messages with no wait returns at once; a size of 1 means only the control
  // message arrived.
  EXPECT_EQ(inbox.waitFor(2, 0s).size(), 1u) << "neither slow peer is heard";
}

TEST(MessageListener, PeersPastTheOpenLimitAreClosedUnheardAndStoppingClosesTheRest) {
  Folder folder;
  Inbox inbox;
  // The third value is 2 here, with a 30-second deadline so the two held connections are not
  // closed by the deadline during the test.
  auto listener = listenIn(folder, inbox, [](int) { return true; }, {30000ms, 64, 2});
  ASSERT_TRUE(listener);
  const fs::path path = folder.path() / kName;
  std::vector<UniqueFd> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(vorlune::testing::connectToUnixSocket(path));
    // A 10-second receive timeout makes the recv below fail instead of hanging if the listener
    // never closes these connections.
    const timeval patience{10, 0};
    ::setsockopt(held.back().get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  const PeerView extra = runPeer(path, {}, 0ms, false, 10s);
  EXPECT_TRUE(extra.closedAfter) << "a third connection at once is not kept";
  listener.reset();
  for (const auto& socket : held) {
    char byte = 0;
    // recv returns 0 at end of stream, that is, once the listener has closed its side.
    EXPECT_EQ(::recv(socket.get(), &byte, 1, 0), 0) << "closed when the listener stops";
  }
}

}  // namespace
}  // namespace vorlune::platform::sockets
