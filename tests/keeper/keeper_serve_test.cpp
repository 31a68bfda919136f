// The keeper serving members: installed and signed inside a private mount namespace, handed its
// listening socket by activation, started as root; members are forked children that drop to an
// unprivileged user and speak the readback protocol.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "keeper/observation.h"
#include "keeper/readback.h"
#include "platform/memorylimit/memory_limits.h"
#include "platform/process/pinned_process.h"
#include "platform/sockets/peer_kernel.h"
#include "support.h"

namespace vorlune::keeper {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using keeper_test::kProgram;
using keeper_test::kSocket;
using keeper_test::unix_address;

// Kept without its newline, since lines() splits the newlines off.
const std::string kFixedLine = "native_macos_policy_keeper_unavailable";
// The group ids every member takes, and its user ids unless MemberIds says otherwise.
constexpr uid_t kNobody = 65534;

// Unlinks any earlier file at path so bind can succeed, and gives mode 0666 so members running
// under unprivileged ids can connect; listen, with a backlog of 64, is called only when asked.
int bound_socket(const std::string& path, int type, bool listening) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  const sockaddr_un address = unix_address(path);
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::chmod(path.c_str(), 0666);
  if (listening) {
    EXPECT_EQ(::listen(fd, 64), 0);
  }
  return fd;
}

// A running keeper and what it has written to standard error so far.
class Keeper {
 public:
  // Starts the installed keeper with `sockets` passed as activated descriptors named `names`.
  Keeper(const std::vector<int>& sockets, const std::string& names) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(pipe_fds[1], STDERR_FILENO);
      std::vector<int> high;
      // Copying each socket to 100 or above first keeps dup2 into 3, 4 and on from overwriting a
      // source still waiting its turn: with sockets {4, 3}, putting 4 on 3 first would lose socket
      // 3. The copies are close-on-exec and the dup2 targets are not, so only 3 onward reach the
      // keeper.
      for (int fd : sockets) high.push_back(::fcntl(fd, F_DUPFD_CLOEXEC, 100));
      for (std::size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
      // execve keeps the pid, so the child's own pid is the one LISTEN_PID must name; LISTEN_FDS
      // counts descriptors from 3, and LISTEN_FDNAMES holds their names separated by colons.
      const std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
      const std::string count = "LISTEN_FDS=" + std::to_string(sockets.size());
      const std::string named = "LISTEN_FDNAMES=" + names;
      std::vector<const char*> envp = {"PATH=/usr/bin:/bin", pid.c_str(), count.c_str(), named.c_str(), nullptr};
      const char* argv[] = {kProgram.c_str(), nullptr};
      ::execve(kProgram.c_str(), const_cast<char**>(argv), const_cast<char**>(envp.data()));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Drained all the time: a keeper blocked on a full pipe would stop serving.
    reader_ = std::thread([this, fd = pipe_fds[0]] {
      // Reads until end of file, which comes only once every copy of the write end, the keeper's
      // included, is closed; finished_ then tells wait_exit that the text is whole.
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      finished_ = true;
    });
  }
  ~Keeper() {
    // A keeper not seen to exit is killed and reaped, which also closes its pipe end so the reader
    // thread can be joined.
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  pid_t pid() const { return pid_; }

  // Every complete line so far, waiting up to `wait` for at least `count` of them.
  std::vector<std::string> lines(std::size_t count = 0, std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    const auto until = Clock::now() + wait;
    while (complete_lines().size() < count && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return complete_lines();
  }
  // Waits for count lines of any kind but returns only those starting with '{', the observation
  // objects; the fixed line and other text are skipped.
  std::vector<Json> observations(std::size_t count) {
    std::vector<Json> out;
    for (const auto& line : lines(count)) {
      if (line.front() == '{') out.push_back(Json::parse(line));
    }
    return out;
  }
  // The exit status once the keeper has ended (waiting up to 60 s), or -1.
  int wait_exit() {
    // 1200 polls 50 ms apart make the 60 s wait.
    for (int i = 0; i < 1200 && !exited_; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // An end by signal also gives -1, the same as a keeper that has not ended.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The last lines can still be in the pipe when the exit is seen: read on to its end.
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (exited_ && !finished_ && Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exited_ ? status_ : -1;
  }

 private:
  // Splits the whole text again on each call, under the lock the reader thread takes to append.
  std::vector<std::string> complete_lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      out.push_back(text_.substr(start, end - start));
    }
    return out;
  }
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string text_;
  // Atomic because the reader thread sets it while wait_exit reads it without the lock.
  std::atomic<bool> finished_ = false;
  bool exited_ = false;
  int status_ = -1;
};

// A member process: a child that takes the given user ids, connects and runs `script` on the
// connection; its exit status is the script's (0 when every check held).
struct MemberIds {
  // All three default to kNobody; rows make one differ, or all zero, for a member the keeper must
  // refuse.
  uid_t ruid = kNobody, euid = kNobody, svuid = kNobody;
};
using Script = std::function<int(int connection)>;

// The child blocks on the ready pipe before changing ids and connecting, so `before` runs on the
// child pid first. Exit statuses 90 to 92 mean the member's own setup failed; any other comes from
// the script.
pid_t start_member(const Script& script, MemberIds ids = {}, const std::function<void(pid_t)>& before = {},
                   const std::string& socket = kSocket) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    char go;
    if (::read(ready[0], &go, 1) != 1) ::_exit(90);
    // Group ids go first, while the process may still change them; after setresuid to an
    // unprivileged user, setresgid would be refused.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(ids.ruid, ids.euid, ids.svuid) != 0) ::_exit(91);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = unix_address(socket);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(92);
    // With the timeout, a recv that gets nothing for 60 s fails, so read_exact and at_end return
    // false rather than blocking.
    timeval tv{60, 0};  // only a hung keeper meets it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::_exit(script(fd));
  }
  if (before) before(child);
  EXPECT_EQ(::write(ready[1], "g", 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return child;
}

// A normal exit passes its status through; a killed member gives 100 plus the signal, for example
// 111 for SIGSEGV (11), so it never reads as 0.
int member_status(pid_t member) {
  int status = 0;
  ::waitpid(member, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Script pieces; each returns 0 or a number naming the check that failed.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  // recv may return fewer bytes than asked; the loop adds them up and fails on end of stream,
  // error or timeout.
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
bool send_bytes(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
  // that would kill the member; a short send also counts as failure.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}
const std::string kRequestText(reinterpret_cast<const char*>(kRequest.data()), kRequest.size());

int expect_hello(int fd) {
  std::array<std::uint8_t, 8> hello{};
  return read_exact(fd, hello.data(), hello.size()) && hello == kHello ? 0 : 10;
}
bool at_end(int fd) {
  std::uint8_t byte;
  // True only for an orderly close; a received byte, an error or the receive timeout all give
  // false.
  return ::recv(fd, &byte, 1, 0) == 0;
}
// Little-endian: bytes 01 02 00 00 give 0x0201. The top byte is widened first because an int
// shifted left by 24 would overflow for bytes of 128 or more.
std::uint32_t get32(const std::uint8_t* at) { return at[0] | at[1] << 8 | at[2] << 16 | std::uint32_t{at[3]} << 24; }

// A reply about this very process, with the given hard and soft limits (-1: none).
int expect_reply(int fd, std::int32_t hard = -1, std::int32_t soft = -1) {
  // Little-endian words: magic first, zeros at 8 and 12, the hard limit at 16 with a flag at 20
  // that is 1 only when a hard limit is given (hard -1 must read back as -1 with flag 0), the soft
  // limit at 24 with 0 at 28, the 64-bit unique id at 32 low word first, the pid version at 40,
  // zero at 44. Codes 20 to 27 name the failed check.
  std::array<std::uint8_t, 48> reply{};
  if (!read_exact(fd, reply.data(), reply.size())) return 20;
  if (!std::equal(kReplyMagic.begin(), kReplyMagic.end(), reply.begin())) return 21;
  if (get32(&reply[8]) != 0 || get32(&reply[12]) != 0) return 22;
  if (static_cast<std::int32_t>(get32(&reply[16])) != hard || get32(&reply[20]) != (hard >= 0 ? 1u : 0u)) return 23;
  if (static_cast<std::int32_t>(get32(&reply[24])) != soft || get32(&reply[28]) != 0) return 24;
  // The expected ids come from this member's own start time, so the reply must describe the
  // connected process itself.
  auto self = platform::PinnedProcess::pin(::getpid());
  const auto record = self->record();
  const std::uint64_t unique = get32(&reply[32]) | std::uint64_t{get32(&reply[36])} << 32;
  if (unique != platform::sockets::uniqueProcessId(::getpid(), record->startTime)) return 25;
  if (static_cast<std::int32_t>(get32(&reply[40])) != platform::sockets::pidVersion(record->startTime)) return 26;
  return get32(&reply[44]) == 0 ? 0 : 27;
}

// A member stays the same process until the keeper has closed the connection.
int finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  return at_end(fd) ? 0 : 50;
}

// Leaves the connection open after two answered requests, so callers can test what a third brings
// or end it with finish.
int ask_twice_and_stay(int fd) {
  if (int e = expect_hello(fd)) return e;
  for (int i = 0; i < 2; ++i) {
    if (!send_bytes(fd, kRequestText)) return 30;
    if (int e = expect_reply(fd)) return e;
  }
  return 0;
}

int ask_twice(int fd) {
  if (int e = ask_twice_and_stay(fd)) return e;
  return finish(fd);
}

// operation_error stays JSON because observations give it as null or a string.
struct Seen {
  std::string stage, outcome;
  Json operation_error = nullptr;
};
std::vector<Seen> seen(const std::vector<Json>& observations) {
  std::vector<Seen> out;
  for (const auto& o : observations) {
    const Json& f = o.at("facts");
    out.push_back({f.at("stage"), f.at("outcome"), f.at("operation_error")});
  }
  return out;
}
std::string describe(const std::vector<Seen>& lines) {
  std::string text;
  for (const auto& s : lines) text += s.stage + "/" + s.outcome + "/" + s.operation_error.dump() + " ";
  return text;
}

class KeeperServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the keeper runs as root and members switch users; these tests need root";
    keeper_test::prepare_installation();
    if (HasFatalFailure()) return;
    listener_ = bound_socket(kSocket, SOCK_STREAM, true);
  }
  void TearDown() override {
    // Closing the listener and detaching anything on /mnt lets SetUp run again within one test.
    if (listener_ >= 0) ::close(listener_);
    ::umount2("/mnt", MNT_DETACH);
  }
  int listener_ = -1;
};

// One keeper serves every row in turn; each row's lines are the last ones of the running total.
TEST_F(KeeperServe, ProtocolOutcomesAndTheirLines) {
  Keeper keeper({listener_}, "PolicyReadback");
  struct Row {
    const char* name;
    Script script;
    std::vector<std::pair<std::string, std::string>> lines;  // stage, outcome
    MemberIds ids{};
  };
  const Row rows[] = {
      {"control: two queries, then the end of the stream",
       ask_twice,
       {{"GET8", "native_snapshot_only"},
        {"GET8", "native_snapshot_only"},
        {"read_request", "transport_error_or_peer_eof"}}},
      {"a third request is refused",
       [](int fd) {
         // After the two allowed queries, a third request must get no reply, only the keeper's
         // close.
         if (int e = ask_twice_and_stay(fd)) return e;
         if (!send_bytes(fd, kRequestText)) return 40;
         return at_end(fd) ? 0 : 41;
       },
       {{"GET8", "native_snapshot_only"},
        {"GET8", "native_snapshot_only"},
        {"read_request", "control_query_budget_exhausted"}}},
      {"eight wrong bytes",
       [](int fd) {
         if (int e = expect_hello(fd)) return e;
         // Seven characters and a zero byte make eight bytes that are not the request; the keeper
         // records all eight as received.
         if (!send_bytes(fd, "VLMP01Q")) return 40;
         if (!send_bytes(fd, std::string(1, '\0'))) return 41;
         return at_end(fd) ? 0 : 42;
       },
       {{"read_request", "protocol_error"}}},
      {"a request in two pieces",
       [](int fd) {
         if (int e = expect_hello(fd)) return e;
         if (!send_bytes(fd, kRequestText.substr(0, 3))) return 40;
         // The pause lets the keeper see the first three bytes alone, so it must wait for the
         // rest.
         std::this_thread::sleep_for(std::chrono::milliseconds(400));
         if (!send_bytes(fd, kRequestText.substr(3))) return 41;
         if (int e = expect_reply(fd)) return e;
         return finish(fd);
       },
       {{"GET8", "native_snapshot_only"}, {"read_request", "transport_error_or_peer_eof"}}},
      {"two requests in one write",
       [](int fd) {
         if (int e = expect_hello(fd)) return e;
         // Both requests arrive together, so the keeper must keep the bytes after the first and
         // answer both.
         if (!send_bytes(fd, kRequestText + kRequestText)) return 40;
         if (int e = expect_reply(fd)) return e;
         if (int e = expect_reply(fd)) return e;
         return finish(fd);
       },
       {{"GET8", "native_snapshot_only"},
        {"GET8", "native_snapshot_only"},
        {"read_request", "transport_error_or_peer_eof"}}},
      {"a member running as root",
       [](int fd) { return at_end(fd) ? 0 : 40; },
       {{"authenticate_member", "capture_context_error"}},
       MemberIds{0, 0, 0}},
      {"a member whose real and effective ids differ",
       [](int fd) { return at_end(fd) ? 0 : 40; },
       {{"authenticate_member", "capture_context_error"}},
       MemberIds{kNobody - 1, kNobody, kNobody}},
      {"a member whose saved id differs",
       [](int fd) { return at_end(fd) ? 0 : 40; },
       {{"authenticate_member", "capture_context_error"}},
       MemberIds{kNobody, kNobody, kNobody - 1}},
      {"a member that shut down its reading side",
       [](int fd) {
         if (int e = expect_hello(fd)) return e;
         ::shutdown(fd, SHUT_RD);
         // Only the read side is shut, so the request still gets through while the reply write
         // fails.
         if (!send_bytes(fd, kRequestText)) return 40;
         // Staying alive while the keeper writes makes the broken pipe come from the shutdown, not
         // from the member's exit.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         return 0;
       },
       {{"GET8", "native_snapshot_only"}, {"write_reply", "transport_error"}}},
  };
  std::size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(member_status(start_member(row.script, row.ids)), 0);
    total += row.lines.size();
    const auto lines = seen(keeper.observations(total));
    // observations waits up to 60 s for total lines and returns all so far, which describe prints
    // when some are missing.
    ASSERT_GE(lines.size(), total) << describe(lines);
    for (std::size_t i = 0; i < row.lines.size(); ++i) {
      const Seen& s = lines[total - row.lines.size() + i];
      EXPECT_EQ(s.stage, row.lines[i].first) << describe(lines);
      EXPECT_EQ(s.outcome, row.lines[i].second) << describe(lines);
    }
  }
  // Indices follow the rows' running total: 0 to 2 are the control row, 6 the eight wrong bytes,
  // 12 the member running as root, and the last the failed reply write.
  const auto all = keeper.observations(total);
  // Words that the rows above only imply.
  EXPECT_EQ(all[2]["facts"]["transport_error"], Json::parse(R"({"stage":"read_request","errno":null,"kind":"eof"})"));
  EXPECT_TRUE(all[2]["facts"]["operation_error"].is_null());
  EXPECT_EQ(all[6]["facts"]["operation_error"], "changed");
  EXPECT_EQ(all[6]["facts"]["request_prefix"]["received"], 8);
  EXPECT_EQ(all[6]["facts"]["transport_error"], nullptr);
  const Json& refused = all[12]["facts"];
  EXPECT_EQ(refused["before"], nullptr);
  EXPECT_EQ(refused["after"]["member"], nullptr);
  EXPECT_TRUE(refused["after"]["root_issuer"].is_object());
  EXPECT_EQ(refused["operation_error"], "changed");
  const Json& broken = all.back()["facts"];
  EXPECT_EQ(broken["transport_error"]["kind"], "broken_pipe");
  EXPECT_EQ(broken["frame_origin"], "prepared_reply_sent_prefix_unknown");
  EXPECT_EQ(broken["operation_error"], nullptr);
  const Json& member = all[0]["facts"]["before"]["member"];
  EXPECT_EQ(member["role"], "root_observes_member");
  EXPECT_EQ(member["original_local_task_name"][0], keeper.pid());
  EXPECT_EQ(member["validation"], "same_original");
  // wait_exit gives -1 after 60 s with no exit, which shows that no member ended the keeper.
  EXPECT_EQ(keeper.wait_exit(), -1) << "no member ends the keeper";
}

TEST_F(KeeperServe, APartialRequestTimesOut) {
  Keeper keeper({listener_}, "PolicyReadback");
  const auto started = Clock::now();
  // Sends seven bytes of the request and then nothing; only the keeper's close ends the member.
  EXPECT_EQ(member_status(start_member([](int fd) {
              if (int e = expect_hello(fd)) return e;
              if (!send_bytes(fd, kRequestText.substr(0, 7))) return 40;
              return at_end(fd) ? 0 : 41;
            })),
            0);
  // At least 1900 ms must pass, so the close comes from the keeper's deadline and not from the
  // short request itself.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
  const auto lines = keeper.observations(1);
  ASSERT_EQ(lines.size(), 1u);
  const Json& f = lines[0]["facts"];
  EXPECT_EQ(f["outcome"], "transport_error_or_peer_eof");
  EXPECT_EQ(f["transport_error"]["kind"], "deadline");
  EXPECT_EQ(f["operation_error"], "unavailable");
  EXPECT_EQ(f["request_prefix"]["received"], 7);
}

TEST_F(KeeperServe, AMemberInAMemoryLimitedCgroupSeesItsLimits) {
  auto reader = platform::memorylimit::CgroupMemoryLimits::locate();
  if (!reader) GTEST_SKIP() << "no memory controller is mounted";
  auto self = platform::PinnedProcess::pin(::getpid());
  // The cgroup path comes from this process's own cgroup entry, read in the format of the mounted
  // version.
  auto path =
      platform::memorylimit::memoryCgroupPath(self->readEntry("cgroup").value_or(""), reader->hierarchy().version);
  const bool v2 = reader->hierarchy().version == platform::memorylimit::CgroupVersion::v2;
  const std::string group = reader->hierarchy().mountPoint + path.value_or("/") + "/vorlune-keeper-test";
  std::error_code error;
  fs::create_directory(group, error);
  auto write = [&](const std::string& file, const std::string& value) {
    std::ofstream out(group + "/" + file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  };
  // Any failure removes the new group and skips: v2 takes memory.max and memory.high, v1
  // limit_in_bytes and soft_limit_in_bytes.
  if (!path || error || !write(v2 ? "memory.max" : "memory.limit_in_bytes", "50331648") ||
      !write(v2 ? "memory.high" : "memory.soft_limit_in_bytes", "33554432")) {
    ::rmdir(group.c_str());
    GTEST_SKIP() << "control groups cannot be written here";
  }
  Keeper keeper({listener_}, "PolicyReadback");
  bool entered = false;
  // The child is written into cgroup.procs while it waits on its ready pipe, so it is in the group
  // before it connects.
  const pid_t member = start_member(
      [](int fd) {
        if (int e = expect_hello(fd)) return e;
        if (!send_bytes(fd, kRequestText)) return 40;
        // The limits written above must come back as hard 48 and soft 32.
        if (int e = expect_reply(fd, 48, 32)) return e;
        return finish(fd);
      },
      {}, [&](pid_t child) { entered = write("cgroup.procs", std::to_string(child)); });
  EXPECT_TRUE(entered);
  EXPECT_EQ(member_status(member), 0);
  const auto lines = keeper.observations(1);
  ASSERT_FALSE(lines.empty());
  // The observation shows the same two numbers from the native call, with the attribute flag set
  // only for the hard limit.
  EXPECT_EQ(
      lines[0]["facts"]["native_call"],
      Json::parse(
          R"({"return_code":0,"errno":0,"properties":{"active":48,"active_attr":1,"inactive":32,"inactive_attr":0}})"));
  ::rmdir(group.c_str());
}

// Each ask_twice session gives three lines, two GET8 and one end of stream, so fifty sessions must
// give exactly 150.
TEST_F(KeeperServe, FiftySessionsInARowWithoutAFailureLine) {
  Keeper keeper({listener_}, "PolicyReadback");
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(member_status(start_member(ask_twice)), 0)
        << "session " << i << "\n"
        << [&] {
             std::string text;
             // On failure, prints each line so far cut to its first 160 characters and, for lines
             // over 200, its last 200.
             for (const auto& line : keeper.lines(0, std::chrono::milliseconds(300))) {
               text += line.substr(0, 160) + " ... " + (line.size() > 200 ? line.substr(line.size() - 200) : "") + "\n";
             }
             return text;
           }();
  }
  const auto lines = keeper.lines(150);
  ASSERT_EQ(lines.size(), 150u);
  for (const auto& line : lines) EXPECT_EQ(line.find("startup_failure"), std::string::npos) << line;
  EXPECT_EQ(keeper.wait_exit(), -1);
}

TEST_F(KeeperServe, AChangeBetweenAcceptsEndsTheKeeperWithItsLine) {
  const std::string folder = fs::path(kSocket).parent_path();
  struct Row {
    const char* name;
    std::function<void(pid_t keeper)> change;
    std::string stage;
  };
  // Each row changes the socket, its folder, the binary, a tracer or the boot identity while the
  // keeper waits between connections; the stage names the check that must catch it.
  const Row rows[] = {
      {"socket mode", [](pid_t) { ::chmod(kSocket.c_str(), 0600); }, "socket_path_revalidate"},
      {"extra link", [](pid_t) { ::link(kSocket.c_str(), (kSocket + ".2").c_str()); }, "socket_path_revalidate"},
      {"socket renamed and another bound in its place",
       [](pid_t) {
         ::rename(kSocket.c_str(), (kSocket + ".old").c_str());
         ::close(bound_socket(kSocket, SOCK_STREAM, true));
       },
       "socket_path_revalidate"},
      {"folder mode", [&](pid_t) { ::chmod(folder.c_str(), 0775); }, "socket_path_revalidate"},
      {"binary touched", [](pid_t) { ::utimes(kProgram.c_str(), nullptr); }, "issuer_revalidate"},
      {"tracer attached", [](pid_t keeper) { ::ptrace(PTRACE_SEIZE, keeper, nullptr, nullptr); }, "issuer_revalidate"},
      {"boot identity changed",
       [](pid_t) {
         // A file with other contents is bind-mounted over the kernel's boot identity; it is
         // detached after the row.
         const std::string fake = "/mnt/vorlune-keeper-test/boot_id";
         std::ofstream(fake) << "0f0e0d0c-0b0a-4908-8706-050403020100\n";
         ::mount(fake.c_str(), "/proc/sys/kernel/random/boot_id", nullptr, MS_BIND, nullptr);
       },
       "issuer_revalidate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    {
      Keeper keeper({listener_}, "PolicyReadback");
      // Three lines from the control session show the keeper serving before anything changes.
      ASSERT_EQ(member_status(start_member(ask_twice)), 0);  // control: served before the change
      ASSERT_EQ(keeper.lines(3).size(), 3u);
      row.change(keeper.pid());
      // Found once the connection accepted meanwhile has been served; a root peer can still
      // connect after the socket's mode has changed, and reaches a renamed listener by its new
      // name (the keeper may already be waiting in accept when the change is made).
      const std::string renamed = kSocket + ".old";
      // A root member, which can still connect after the mode change; its result is ignored, it
      // only brings the next accept.
      member_status(start_member([](int fd) { return at_end(fd) ? 0 : 1; }, MemberIds{0, 0, 0}, {},
                                 fs::exists(renamed) ? renamed : kSocket));
      EXPECT_EQ(keeper.wait_exit(), 1);
      auto lines = keeper.lines();
      // A sanitizer build's leak checker says at exit that it cannot run under a tracer.
      std::erase_if(lines, [](const std::string& line) { return line.starts_with("=="); });
      ASSERT_GE(lines.size(), 2u);
      // The failure line is second to last, and startup_failure_line ends with the newline that
      // lines() removed.
      EXPECT_EQ(lines[lines.size() - 2] + "\n", startup_failure_line(row.stage, "Changed", keeper.pid()))
          << lines[lines.size() - 2].substr(0, 300);
      EXPECT_EQ(lines.back(), kFixedLine) << lines.back().substr(0, 300);
    }
    ::umount2("/proc/sys/kernel/random/boot_id", MNT_DETACH);
    // Closes this row's listener before the next SetUp binds a new one; the fixture's own TearDown
    // runs again after the test.
    TearDown();
  }
}

TEST_F(KeeperServe, ActivationVariants) {
  const std::string folder = fs::path(kSocket).parent_path();
  struct Row {
    const char* name;
    std::function<std::vector<int>(int listener)> sockets;
    std::string names;
    std::string stage, error;
  };
  // Each row hands the keeper a wrong activation and expects exit 1 with exactly a failure line
  // and the fixed line.
  const Row rows[] = {
      {"two sockets under the name",
       [](int l) {
         // The same listener twice, as descriptors 3 and 4, under two names.
         return std::vector<int>{l, l};
       },
       "PolicyReadback:PolicyReadback", "launchd_socket_activation", "Unavailable"},
      {"a datagram socket",
       [&](int) { return std::vector<int>{bound_socket(folder + "/datagram", SOCK_DGRAM, false)}; }, "PolicyReadback",
       "launchd_socket_activation", "Unavailable"},
      {"a stream socket bound to another path",
       [&](int) { return std::vector<int>{bound_socket(folder + "/other.sock", SOCK_STREAM, true)}; }, "PolicyReadback",
       "launchd_socket_activation", "Changed"},
      {"another name only", [](int l) { return std::vector<int>{l}; }, "Other", "launchd_socket_activation",
       "Unavailable"},
      {"a socket that is not listening",
       [&](int) { return std::vector<int>{bound_socket(kSocket, SOCK_STREAM, false)}; }, "PolicyReadback",
       "listener_accept", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // For the last row bound_socket replaces the file at kSocket with a socket that never listens,
    // so the failure comes at listener_accept.
    Keeper keeper(row.sockets(listener_), row.names);
    EXPECT_EQ(keeper.wait_exit(), 1);
    const auto lines = keeper.lines();
    ASSERT_EQ(lines.size(), 2u);
    const Json failure = Json::parse(lines[0]);
    EXPECT_EQ(failure["stage"], row.stage);
    // An empty error leaves the field unchecked, as for the failed accept.
    if (!row.error.empty()) {
      EXPECT_EQ(failure["error"], row.error);
    }
    EXPECT_EQ(lines[1], kFixedLine);
    TearDown();
  }
}

}  // namespace
}  // namespace vorlune::keeper
