// Complete member sessions (connect, hello, two queries, close) per second through the installed,
// signed keeper with its revalidation around every step, against a bare server in the same run
// that speaks the same frames and runs the same memory-limit query without proving anybody's
// identity. The difference is the share of a session spent revalidating.
//
// KEEPER_BENCH_ATTACH="tool args..." runs that tool with the keeper's pid appended while the
// keeper's sessions are timed, and stops it with SIGINT afterwards, for instance
// KEEPER_BENCH_ATTACH="perf record -e cpu-clock -g -o keeper.perf -p" or "strace -c -f -p".
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "keeper/readback.h"
#include "platform/memorylimit/memory_limits.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlune::keeper;
using Clock = std::chrono::steady_clock;

const std::string kProgram = TEST_PROGRAM;
const std::string kSocket = TEST_SOCKET;
// The bare socket sits in the same directory as the keeper's, so install() creates the one
// directory both need.
const std::string kBareSocket = fs::path(TEST_SOCKET).parent_path() / "bare.sock";

// The zeroed address and the copy limit of sizeof sun_path - 1 keep the path NUL-terminated; a
// longer path is cut short.
sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Any bind or listen failure ends the whole benchmark. The 0666 mode lets the member, which runs
// as uid 65534, connect to a socket made by root.
int listening(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  ::chmod(path.c_str(), 0666);
  return fd;
}

// Sends when `out` is set and receives otherwise, looping over short transfers until exactly
// `size` bytes have moved. It returns false on a closed peer (0) or on an error. MSG_NOSIGNAL
// turns a send to a closed peer into an error instead of SIGPIPE.
bool exact(int fd, void* data, std::size_t size, bool out) {
  auto* bytes = static_cast<std::uint8_t*>(data);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n =
        out ? ::send(fd, bytes + done, size - done, MSG_NOSIGNAL) : ::recv(fd, bytes + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The same frames and query with no identity work at all.
[[noreturn]] void bare_server(int listener) {
  vorlune::platform::memorylimit::CgroupMemoryLimits limits =
      vorlune::platform::memorylimit::CgroupMemoryLimits::locate().value();
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // SO_PEERCRED supplies the connecting process's pid, and the query uses it as given, with
    // nothing done to prove who that process is.
    ucred peer{};
    socklen_t length = sizeof peer;
    ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &length);
    // exact() takes a writable pointer, so the constant hello is copied first.
    auto hello = kHello;
    exact(c, hello.data(), hello.size(), true);
    std::array<std::uint8_t, 8> request{};
    // Each 8-byte request gets one reply. The loop ends when the member shuts its write side,
    // because recv then returns 0.
    while (exact(c, request.data(), request.size(), false)) {
      auto reply = reply_frame(query_memory_limits(limits, peer.pid), 0, 0);
      if (!exact(c, reply.data(), reply.size(), true)) break;
    }
    ::close(c);
  }
}

pid_t start_keeper(int listener) {
  const pid_t child = ::fork();
  // The child keeps its pid across execve, so the LISTEN_PID it writes matches the keeper's own
  // pid. Socket-activated listeners start at descriptor 3, which is why the listener is moved
  // there. The environment is replaced whole.
  if (child == 0) {
    if (std::getenv("KEEPER_BENCH_LINES") == nullptr) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDERR_FILENO);
    }
    ::dup2(listener, 3);
    ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    const std::string pid = "LISTEN_PID=" + std::to_string(::getpid());
    const char* envp[] = {"PATH=/usr/bin:/bin", pid.c_str(), "LISTEN_FDS=1", "LISTEN_FDNAMES=PolicyReadback", nullptr};
    const char* argv[] = {kProgram.c_str(), nullptr};
    ::execve(kProgram.c_str(), const_cast<char**>(argv), const_cast<char**>(envp));
    ::_exit(127);
  }
  return child;
}

// Runs `sessions` complete sessions as an unprivileged member; seconds taken, or -1.
double member_sessions(const std::string& path, int sessions) {
  // The child reports its time as a raw double through this pipe. The parent closes its write end,
  // so if the child exits before writing (codes 2, 3 or 4), read() sees end-of-file and the result
  // stays -1.
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The gid is dropped before the uid, because once the uid is 65534 the process can no longer
    // change its gid.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const auto start = Clock::now();
    for (int i = 0; i < sessions; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un address = address_of(path);
      std::array<std::uint8_t, 48> reply{};
      bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                exact(fd, reply.data(), 8, false);
      for (int q = 0; ok && q < 2; ++q) {
        auto request = kRequest;
        ok = exact(fd, request.data(), request.size(), true) && exact(fd, reply.data(), reply.size(), false);
      }
      ::shutdown(fd, SHUT_WR);
      ok = ok && ::recv(fd, reply.data(), 1, 0) == 0;
      ::close(fd);
      if (!ok) ::_exit(3);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::_exit(::write(report[1], &seconds, sizeof seconds) == sizeof seconds ? 0 : 4);
  }
  ::close(report[1]);
  double seconds = -1;
  if (::read(report[0], &seconds, sizeof seconds) != sizeof seconds) seconds = -1;
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return seconds;
}

// The tool of KEEPER_BENCH_ATTACH attached to `keeper`, or 0 when none is asked for.
pid_t attach_tool(pid_t keeper) {
  const char* command = std::getenv("KEEPER_BENCH_ATTACH");
  if (command == nullptr) return 0;
  std::istringstream words(command);
  // Words are split on whitespace with no quoting. The pid is appended, so "strace -c -f -p"
  // becomes "strace -c -f -p 1234".
  std::vector<std::string> argv_text{std::istream_iterator<std::string>(words), {}};
  argv_text.push_back(std::to_string(keeper));
  const pid_t tool = ::fork();
  if (tool == 0) {
    std::vector<char*> argv;
    for (auto& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let it attach before the timing starts
  return tool;
}

void detach_tool(pid_t tool) {
  // A tool of 0 means none was started.
  if (tool <= 0) return;
  ::kill(tool, SIGINT);
  ::waitpid(tool, nullptr, 0);
}

void install() {
  // MS_REC | MS_PRIVATE stops the tmpfs on /mnt and the installed files from propagating outside
  // this process. Forked children, the keeper among them, share the namespace.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("keeper-bench", "/mnt", "tmpfs", 0, "mode=0755") != 0) {
    std::perror("private mount namespace");
    std::exit(1);
  }
  // mkdir makes one level at a time, so directories are listed outermost first. Errors, such as a
  // directory that already exists, are ignored.
  for (const fs::path& dir : {fs::path(kProgram).parent_path().parent_path(), fs::path(kProgram).parent_path(),
                              fs::path(kSocket).parent_path()}) {
    ::mkdir(dir.c_str(), 0755);
  }
  fs::copy_file(KEEPER_UNDER_TEST, kProgram);
  const std::string sign = std::string(CODESIGN_TOOL) + " sign --key " + TEST_KEY + " --identifier " + TEST_IDENTIFIER +
                           " --team " + TEST_TEAM + " " + kProgram;
  // Any failure to sign or to make the copy executable exits with 1.
  if (std::system(sign.c_str()) != 0 || ::chmod(kProgram.c_str(), 0755) != 0) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "keeper_bench runs the keeper as root: run it as root\n");
    return 2;
  }
  // atoi gives 0 for text that is not a number, and the check below rejects it.
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 100;
  if (sessions < 1) return 2;
  // Must run before listening(), since it creates the socket directory.
  install();
  const int keeper_listener = listening(kSocket);
  const int bare_listener = listening(kBareSocket);
  const pid_t keeper = start_keeper(keeper_listener);
  // The bare server is forked after the keeper and never returns.
  const pid_t bare = ::fork();
  if (bare == 0) bare_server(bare_listener);

  member_sessions(kBareSocket, 5);  // warm both before timing
  member_sessions(kSocket, 5);
  // The bare server is timed before the tool attaches, so only the keeper's figure carries the
  // tool's overhead.
  const double bare_seconds = member_sessions(kBareSocket, sessions);
  const pid_t tool = attach_tool(keeper);
  const double keeper_seconds = member_sessions(kSocket, sessions);
  detach_tool(tool);
  ::kill(keeper, SIGKILL);
  ::kill(bare, SIGKILL);
  ::waitpid(keeper, nullptr, 0);
  ::waitpid(bare, nullptr, 0);
  // member_sessions returns -1 whenever a session or its report fails.
  if (bare_seconds <= 0 || keeper_seconds <= 0) {
    std::fprintf(stderr, "a session failed\n");
    return 1;
  }
  std::printf("sessions: %d (connect, hello, two queries, close)\n", sessions);
  std::printf("keeper:   %.1f sessions/s (%.2f ms each)\n", sessions / keeper_seconds,
              1000 * keeper_seconds / sessions);
  std::printf("bare:     %.1f sessions/s (%.3f ms each)\n", sessions / bare_seconds, 1000 * bare_seconds / sessions);
  // With keeper 2.0 s and bare 0.5 s, the ratio is 4.0 and the share is 100 × (1 − 0.25) = 75.0%.
  std::printf("keeper/bare time ratio: %.1f; share of a session spent proving identities: %.1f%%\n",
              keeper_seconds / bare_seconds, 100.0 * (1.0 - bare_seconds / keeper_seconds));
  return 0;
}
