// The start-of-program guards, each run in a forked child so the test's own descriptors and
// trace state stay untouched. A child reports through its exit status: 0 is success.
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/standard_descriptors.h"

namespace vorlune::platform {
namespace {

int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

bool sameFile(int fd, const struct stat& expected) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == expected.st_dev && st.st_ino == expected.st_ino;
}

TEST(StandardDescriptors, ClosedOnesBecomeDevNullAndOpenOnesStay) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  const std::vector<Case> cases{
      {"none closed", {}}, {"all closed", {0, 1, 2}}, {"only output", {1}}, {"input and error", {0, 2}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int result = inChild([&] {
      // Each standard descriptor on its own pipe end, so that a kept one can be told apart.
      struct stat before[3];
      for (int fd = 0; fd <= 2; ++fd) {
        int ends[2];
        if (::pipe(ends) != 0 || ::dup2(ends[0], fd) < 0) return 10;
        ::close(ends[0]);
        ::close(ends[1]);
        ::fstat(fd, &before[fd]);
      }
      for (int fd : c.closed) ::close(fd);
      ensure_standard_descriptors(99);
      struct stat null {};
      ::stat("/dev/null", &null);
      for (int fd = 0; fd <= 2; ++fd) {
        const bool wasClosed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        if (!sameFile(fd, wasClosed ? null : before[fd])) return 20 + fd;
      }
      // The next file the program opens lands past the standard three.
      const int next = ::open("/dev/null", O_RDONLY);
      return next > 2 ? 0 : 30;
    });
    EXPECT_EQ(result, 0);
  }
}

TEST(ProcessTracing, NonDumpableAndTracedStates) {
  EXPECT_EQ(inChild([] { return process_is_traced() ? 1 : 0; }), 0) << "untraced";
  EXPECT_EQ(inChild([] { return make_process_non_dumpable() && !process_is_traced() ? 0 : 1; }), 0);

  // Traced by its parent: the child stops itself so that the tracer is in place when it looks.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
    ::raise(SIGSTOP);
    ::_exit(process_is_traced() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSTOPPED(status));
  ::ptrace(PTRACE_CONT, child, nullptr, nullptr);
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a traced process must see its tracer";
}

}  // namespace
}  // namespace vorlune::platform
