// Stands in for the programs that run the device signer: copies of this program, signed under
// the identifiers a test needs, start the signer as their child so that its parent is a signed
// executable of the test's choosing.
//
//   signer_test_parent [--real-uid UID] [--orphan] [--closed-standard] [--traced] [--no-capabilities] SIGNER
//   [ARGUMENT...]
//
// The child gets the given arguments, standard input/output/error of this process, and an
// environment of PATH and VORLUNE_SIGNER_TEST_HOME only. The exit status is the child's.
// --real-uid changes the real user id first (root only); --orphan exits at once and lets the
// child start the signer only after this process is gone. --closed-standard closes standard
// input, output and error first, so the child starts with all three closed. --traced makes this
// process the child's tracer (PTRACE_TRACEME before the exec), continuing every stop.
// --no-capabilities empties the capability bounding set and drops every capability, so that
// even a child run by root holds none (it then counts as an ordinary process of its user).
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/launcher.h"

int main(int argc, char** argv) {
  int i = 1;
  long realUid = -1;
  bool orphan = false;
  bool closedStandard = false;
  bool traced = false;
  bool noCapabilities = false;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--real-uid") == 0 && i + 1 < argc) {
      realUid = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--orphan") == 0) {
      orphan = true;
    } else if (std::strcmp(argv[i], "--closed-standard") == 0) {
      closedStandard = true;
    } else if (std::strcmp(argv[i], "--traced") == 0) {
      traced = true;
    } else if (std::strcmp(argv[i], "--no-capabilities") == 0) {
      noCapabilities = true;
    } else {
      break;
    }
  }
  if (i >= argc) return 64;
  std::vector<char*> childArgs(argv + i, argv + argc);
  childArgs.push_back(nullptr);

  std::vector<std::string> environment;
  for (const char* name : {"PATH", "VORLUNE_SIGNER_TEST_HOME"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> childEnv;
  for (auto& e : environment) childEnv.push_back(e.data());
  childEnv.push_back(nullptr);

  if (realUid >= 0 && ::setresuid(static_cast<uid_t>(realUid), static_cast<uid_t>(-1), static_cast<uid_t>(-1)) != 0) {
    return 65;
  }

  if (noCapabilities) {
    // Without a bounding set, an exec by root grants no capabilities either.
    for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capset, &header, data) != 0) return 67;
  }

  if (closedStandard) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
  }

  if (traced) {
    const pid_t child = ::fork();
    if (child < 0) return 66;
    if (child == 0) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
      ::execve(childArgs[0], childArgs.data(), childEnv.data());
      ::_exit(127);
    }
    int status = 0;
    for (;;) {
      if (::waitpid(child, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return 66;
      }
      if (!WIFSTOPPED(status)) break;
      // The stop after exec is ours; any other signal goes on to the child.
      const int signal = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
  }

  if (orphan) {
    int gate[2];
    if (::pipe(gate) != 0) return 66;
    const pid_t child = ::fork();
    if (child < 0) return 66;
    if (child == 0) {
      ::close(gate[1]);
      char byte;
      while (::read(gate[0], &byte, 1) > 0) {
      }
      ::close(gate[0]);
      // The parent has exited: the signer starts without it.
      ::execve(childArgs[0], childArgs.data(), childEnv.data());
      ::_exit(127);
    }
    ::_exit(0);
  }

  vorlune::platform::LaunchSpec spec;
  spec.program = argv[i];
  spec.arguments.assign(argv + i, argv + argc);
  spec.environment = environment;
  spec.streams.fill(vorlune::platform::StreamSetup::inherit());
  auto child = vorlune::platform::posixLauncher().launch(spec);
  if (!child) return 66;
  const auto status = (*child)->wait();
  if (!status) return 66;
  return status->shellCode();
}
