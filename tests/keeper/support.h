#pragma once
// What the keeper's program tests share: a private mount namespace with a tmpfs on /mnt holding
// the keeper installed and signed at its test program path, Unix socket addresses, and tools run
// to their end.
#include <sys/un.h>

#include <string>
#include <vector>

namespace vorlune::keeper_test {

inline const std::string kProgram = TEST_PROGRAM;
inline const std::string kSocket = TEST_SOCKET;

// Runs `arguments` (argv[0] a path) with this process's environment; its exit status, or -1.
int run_tool(const std::vector<std::string>& arguments);

// Copies the keeper under test to `path`, signs it with the test key `key` ("trusted" or
// "untrusted") and makes it mode 0755.
void install_keeper(const std::string& path, const std::string& key);

// Leaves the host's mounts alone from here on: a mount namespace of this process's own, a fresh
// tmpfs on /mnt, the folders of the program and socket paths (mode 0755) and the keeper signed
// with the trusted key at its program path. Fails the test when it cannot.
void prepare_installation();

sockaddr_un unix_address(const std::string& path);

}  // namespace vorlune::keeper_test
