#pragma once
// The caller check of the "ravave-dozized-" commands: the parent must be the swarm agent at its
// fixed place in the signer's own application bundle, every signature involved must be valid
// for the product's team, the parent must run exactly the bundle's agent file (same cdhash), and
// nothing may have been swapped while the check ran.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/process/pinned_process.h"
#include "signer/signer_context.h"
#include "platform/files/unique_fd.h"

namespace vorlune::signer {

class RavaveDozizedPeerIdentity {
 public:
  enum class Failure { unauthorized };
  enum class Caller { swarmAgent };

  struct Identity {
    std::string identifier;
    std::string team;
    std::vector<std::uint8_t> cdhash;
  };

  // Throws Failure::unauthorized unless the parent passes every step.
  static void authorizeParent(const SignerContext& context, const std::string& ownIdentifier, Caller caller);

  // The process record of a pinned process; every user id must be the signer's effective one.
  static platform::ProcessRecord process(const platform::PinnedProcess& process);
  static std::string processPath(const platform::PinnedProcess& process);
  // The bundle's resources folder for a signer at `executable` (nested application or plain
  // executable in Resources).
  static std::string resourcesPath(const std::string& executable, const std::string& ownIdentifier);
  // Opens an executable by a walk from "/" that follows no link and accepts only folders and
  // files owned by root or the effective user and not writable by group or others; the file
  // must be regular, single-linked, executable and not empty.
  static platform::UniqueFd openSecureExecutable(const std::string& path);
  static bool sameFile(const struct stat& a, const struct stat& b);

  // The helper name belonging to a signer identifier, if it is one of ours.
  static std::optional<std::string> helperName(const std::string& ownIdentifier);
};

}  // namespace vorlune::signer
