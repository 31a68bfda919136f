/*
 * Helpers for the keeper's program tests. run_tool launches a tool with this process's environment
 * and waits for it to finish. install_keeper copies the keeper under test and signs it with that
 * tool. prepare_installation moves the process into its own mount namespace with a tmpfs on /mnt
 * before installing there. unix_address builds a socket address from a path.
 */
#include "support.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process/launcher.h"

namespace vorlune::keeper_test {

namespace fs = std::filesystem;

int run_tool(const std::vector<std::string>& arguments) {
  platform::LaunchSpec spec;
  spec.program = arguments.at(0);
  spec.arguments = arguments;
  spec.environment = platform::currentEnvironment();
  spec.streams.fill(platform::StreamSetup::inherit());
  auto child = platform::posixLauncher().launch(spec);
  if (!child) return -1;
  const auto status = (*child)->wait();
  // Gives -1 when the launch fails, when waiting fails, or when the child did not exit normally,
  // for example when it was killed by a signal.
  return status && status->exited ? status->code : -1;
}

void install_keeper(const std::string& path, const std::string& key) {
  fs::copy_file(KEEPER_UNDER_TEST, path, fs::copy_options::overwrite_existing);
  // If signing fails, the assertion returns from this function, so the chmod below is skipped.
  ASSERT_EQ(run_tool({CODESIGN_TOOL, "sign", "--key", std::string(TEST_KEYS_DIR) + "/" + key + ".key", "--identifier",
                      TEST_IDENTIFIER, "--team", TEST_TEAM, path}),
            0);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

void prepare_installation() {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  // Makes every mount under / private in the new namespace, so the tmpfs mounted next does not
  // spread to the host's mount peers.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("keeper-test", "/mnt", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  // Creates the program's grandparent folder before its parent, and the socket's folder. The mkdir
  // errors are ignored because the folders may already exist, and chmod sets 0755 whatever the
  // umask is.
  for (const auto& dir : {fs::path(kProgram).parent_path().parent_path(), fs::path(kProgram).parent_path(),
                          fs::path(kSocket).parent_path()}) {
    ::mkdir(dir.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
  }
  install_keeper(kProgram, "trusted");
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than sun_path, and the zeroed address keeps the last byte a
  // terminator. A longer path is cut short, not left unterminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

}  // namespace vorlune::keeper_test
