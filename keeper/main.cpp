// app.vorlune.native-policy-keeper: the privileged policy keeper, started by the service manager
// on its socket. It takes no arguments and reads no configuration; everything it reports goes to
// standard error as JSON lines, and it ends only on a failure, with status 1.
#include <openssl/crypto.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "keeper/build_settings.h"
#include "platform/process/standard_descriptors.h"
#include "keeper/json_line.h"
#include "keeper/keeper_run.h"
#include "keeper/readback.h"
#include "platform/sockets/linux_peer_kernel.h"

int main(int argc, char** argv) {
  vorlune::platform::ensure_standard_descriptors(1);
  vorlune::platform::ignore_file_size_limit_signal();
  // A line that cannot be written, or a member that hangs up, must never end the keeper.
  std::signal(SIGPIPE, SIG_IGN);
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  vorlune::platform::sockets::LinuxPeerKernel kernel;
  const auto serve = [&kernel](const vorlune::keeper::RootIssuer& issuer, int connection) {
    vorlune::keeper::serve_current_member(issuer, kernel, connection);
  };
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto result = vorlune::keeper::run(arguments, vorlune::keeper::kBuildSettings, serve);
  if (result != vorlune::keeper::kUnchanged) {
    vorlune::keeper::write_line(STDERR_FILENO, vorlune::keeper::kUnavailableLine);
    return 1;
  }
  return 0;
}
