/*
 * Tests two things: parsing of the socket-activation variables LISTEN_PID, LISTEN_FDS and
 * LISTEN_FDNAMES, and a contract that every PeerKernel must meet. activatedDescriptors takes the
 * three values, the caller's pid and a socket name. It returns the descriptors (numbered from 3 by
 * position) whose name matches, or nullopt when the values are absent, malformed or meant for
 * another process. takeActivatedSockets reads the real environment and clears it.
 * PeerKernelContract runs the same tests over forked children that switch user ids (root only) and
 * over FakePeerKernel, so the fake is held to what LinuxPeerKernel reports.
 */
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/sockets/activation.h"
#include "platform/sockets/fake_peer_kernel.h"
#include "platform/sockets/linux_peer_kernel.h"

namespace vorlune::platform::sockets {
namespace {

// By the rows, a descriptor's number is 3 plus its position in the name list;
// "Other:PolicyReadback" yields 4. Every parse error gives nullopt, while a valid list with no
// match gives an empty vector.
TEST(ActivatedDescriptors, TakesOnlyTheNamedSocketsOfThisProcess) {
  struct Row {
    const char* name;
    std::optional<std::string_view> pid, fds, names;
    std::optional<std::vector<int>> expected;
  };
  const std::vector<Row> rows = {
      {"one named socket (control)", "42", "1", "PolicyReadback", std::vector<int>{3}},
      {"two named sockets", "42", "2", "PolicyReadback:PolicyReadback", std::vector<int>{3, 4}},
      {"the second of two", "42", "2", "Other:PolicyReadback", std::vector<int>{4}},
      {"no socket by that name", "42", "1", "Other", std::vector<int>{}},
      {"meant for another process", "43", "1", "PolicyReadback", std::nullopt},
      {"no LISTEN_PID", std::nullopt, "1", "PolicyReadback", std::nullopt},
      {"no names", "42", "1", std::nullopt, std::nullopt},
      {"fewer names than sockets", "42", "2", "PolicyReadback", std::nullopt},
      {"zero sockets", "42", "0", "", std::nullopt},
      {"signed count", "42", "+1", "PolicyReadback", std::nullopt},
      {"count past the cap", "42", "65", "PolicyReadback", std::nullopt},
      {"pid with trailing text", "42x", "1", "PolicyReadback", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 42 is passed as this process's pid, so a LISTEN_PID of "43" belongs to someone else.
    EXPECT_EQ(activatedDescriptors({row.pid, row.fds, row.names}, 42, "PolicyReadback"), row.expected);
  }
}

// Uses the real environment with this process's own pid. The first take clears LISTEN_PID, so a
// second take finds no activation and returns nullopt.
TEST(ActivatedDescriptors, TakingClearsTheVariables) {
  const std::string pid = std::to_string(::getpid());
  ::setenv("LISTEN_PID", pid.c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_FDNAMES", "PolicyReadback", 1);
  EXPECT_EQ(takeActivatedSockets("PolicyReadback"), std::vector<int>{3});
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(takeActivatedSockets("PolicyReadback"), std::nullopt);
}

// A peer process's pid and this side's end of its connection; -1 means no connection was accepted.
struct Peer {
  pid_t pid = 0;
  int connection = -1;
};

// The processes behind a PeerKernel: real children connected over a Unix socket, or fake ones.
class PeerWorld {
 public:
  virtual ~PeerWorld() = default;
  virtual PeerKernel& kernel() = 0;
  // Launches a process running under the given user ids and returns it with an accepted connection
  // to it.
  virtual Peer start(FakePeerKernel::Ids ids) = 0;
  virtual void end(const Peer& peer) = 0;
};

class RealWorld final : public PeerWorld {
 public:
  RealWorld() {
    char pattern[] = "/tmp/vorlune-sockets-test-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    // 0755 on the folder and 0777 on the socket let children that have dropped to unprivileged ids
    // reach and connect to it.
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    address_.sun_family = AF_UNIX;
    std::strcpy(address_.sun_path, (folder_ + "/s").c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_);
    ::chmod(address_.sun_path, 0777);
    ::listen(listener_, 4);
  }
  ~RealWorld() override {
    for (const Peer& peer : peers_) end(peer);
    ::close(listener_);
    std::filesystem::remove_all(folder_);
  }
  PeerKernel& kernel() override { return kernel_; }
  // The child sets its ids, connects and pauses until killed, exiting with 2 or 3 if a step fails.
  // The parent accepts once per fork, which pairs this connection with this child.
  Peer start(FakePeerKernel::Ids ids) override {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setresuid(ids.ruid, ids.euid, ids.svuid) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) ::_exit(3);
      ::pause();
      ::_exit(0);
    }
    Peer peer{child, ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)};
    peers_.push_back(peer);
    return peer;
  }
  void end(const Peer& peer) override {
    // Kills and reaps the child, then closes the accepted connection, so the descriptor in Peer is
    // no longer valid afterwards.
    if (peer.pid <= 0 || ::kill(peer.pid, SIGKILL) != 0) return;
    ::waitpid(peer.pid, nullptr, 0);
    ::close(peer.connection);
    std::erase_if(peers_, [&](const Peer& p) { return p.pid == peer.pid; });
  }

 private:
  LinuxPeerKernel kernel_;
  std::string folder_;
  sockaddr_un address_{};
  int listener_ = -1;
  std::vector<Peer> peers_;
};

class FakeWorld final : public PeerWorld {
 public:
  PeerKernel& kernel() override { return kernel_; }
  // Fake pids start at 4001 and increase by one for each start.
  Peer start(FakePeerKernel::Ids ids) override {
    kernel_.start(++lastPid_, ids);
    return Peer{lastPid_, kernel_.connect(lastPid_)};
  }
  void end(const Peer& peer) override { kernel_.end(peer.pid); }

 private:
  FakePeerKernel kernel_;
  pid_t lastPid_ = 4000;
};

class PeerKernelContract : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // setresuid to other users needs root, so the real world is skipped otherwise; the fake world
    // always runs.
    if (GetParam() && ::geteuid() != 0) GTEST_SKIP() << "real peers switch user ids, which needs root";
    world_ = GetParam() ? std::unique_ptr<PeerWorld>(new RealWorld) : std::unique_ptr<PeerWorld>(new FakeWorld);
  }
  std::unique_ptr<PeerWorld> world_;
};

TEST_P(PeerKernelContract, ALiveConnectedPeerIsNamedByEveryFact) {
  PeerKernel& kernel = world_->kernel();
  const Peer peer = world_->start({65534, 65533, 65532});
  ASSERT_GE(peer.connection, 0);
  auto token = kernel.peerToken(peer.connection);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->pid(), peer.pid);
  EXPECT_EQ(token->effectiveUid(), 65534u);
  EXPECT_EQ(token->realUid(), 65533u);
  // words[0] carries the saved uid given at start, 65532.
  EXPECT_EQ(token->words[0], 65532u);

  auto first = kernel.uniqueIdentifiers(peer.pid);
  auto second = kernel.uniqueIdentifiers(peer.pid);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->unique, 0u);
  // Asking twice for the same live process must give the same nonzero unique value.
  EXPECT_EQ(first->unique, second->unique);
  EXPECT_EQ(first->version, token->pidVersion());

  auto start = kernel.processStart(peer.pid);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->pid, peer.pid);
  EXPECT_EQ(start->uid, 65534u);
  EXPECT_EQ(start->ruid, 65533u);
  EXPECT_EQ(start->svuid, 65532u);
  // Only the part of the start time below one second is checked, so it must be under a million.
  EXPECT_LT(start->microseconds, 1000000u);

  auto task = kernel.openTask(peer.pid);
  ASSERT_TRUE(task);
  auto rights = kernel.taskRights(*task);
  ASSERT_TRUE(rights);
  EXPECT_TRUE(rights->send);
  EXPECT_FALSE(rights->dead);
  auto named = kernel.taskPid(*task);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, peer.pid);
  kernel.releaseTask(*task);
}

TEST_P(PeerKernelContract, AnEndedPeerAnswersNoMore) {
  PeerKernel& kernel = world_->kernel();
  const Peer peer = world_->start({65534, 65534, 65534});
  const Peer other = world_->start({65534, 65534, 65534});
  auto task = kernel.openTask(peer.pid);
  ASSERT_TRUE(task);
  // RealWorld::end closes its own descriptor, so the real check uses this duplicate, which still
  // refers to the ended peer's socket; the fake keeps the original number.
  const int connection = ::dup(peer.connection);  // the real world closes its copy
  world_->end(peer);

  EXPECT_FALSE(kernel.peerToken(GetParam() ? connection : peer.connection));
  EXPECT_FALSE(kernel.uniqueIdentifiers(peer.pid));
  EXPECT_FALSE(kernel.processStart(peer.pid));
  auto rights = kernel.taskRights(*task);
  ASSERT_TRUE(rights);
  EXPECT_TRUE(rights->dead);
  auto named = kernel.taskPid(*task);
  ASSERT_TRUE(named);
  // A task whose process has ended names pid -1.
  EXPECT_EQ(*named, -1);
  kernel.releaseTask(*task);
  if (connection >= 0) ::close(connection);
  EXPECT_TRUE(kernel.peerToken(other.connection));  // control: the other peer still answers
}

// Instances are named Linux for the real world and Fake for the fake one.
INSTANTIATE_TEST_SUITE_P(RealAndFake, PeerKernelContract, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Linux" : "Fake"; });

}  // namespace
}  // namespace vorlune::platform::sockets
