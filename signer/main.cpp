// VorluneDeviceSigner: one command per run. "public-key" and "sign" serve the desktop
// application and the desktop service; the "ravave-dozized-" commands serve the swarm agent of
// the same bundle. Success writes one answer to standard output and exits 0; every failure
// writes the rejection line to standard error and exits 1.
#include <openssl/crypto.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/process/standard_descriptors.h"
#include "signer/build_settings.h"
#include "signer/output.h"
#include "signer/signer_context.h"
#include "signer/signer_entry.h"

int main(int argc, char** argv) {
  vorlune::platform::ensure_standard_descriptors(1);
  vorlune::platform::ignore_file_size_limit_signal();
  // A caller that closes its end early must show up as a failed write, not kill us silently.
  std::signal(SIGPIPE, SIG_IGN);
  // The signer reads no configuration file: the crypto library must not load one named by the
  // caller's environment.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  const std::vector<std::string> arguments(argv, argv + argc);
  const auto context = vorlune::signer::contextFromBuildSettings(vorlune::signer::kBuildSettings);
  if (!context || !vorlune::signer::closedToTracers()) vorlune::signer::rejectRequest();

  const bool ok = vorlune::signer::isBrokerCommand(arguments)
                      ? vorlune::signer::runBrokerPath(arguments, *context)
                      : vorlune::signer::runInstallationPath(arguments, *context);
  if (!ok) vorlune::signer::rejectRequest();
  return 0;
}
