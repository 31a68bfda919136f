#pragma once
// The keeper's own identity: still the same root process, in the same boot, running the same
// program. Captured once at start, observed around every step.
#include <memory>
#include <optional>
#include <utility>

#include "keeper/build_settings.h"
#include "keeper/observation.h"
#include "keeper/policy_peer.h"
#include "keeper/program.h"
#include "platform/memorylimit/memory_limits.h"

namespace vorlune::keeper {

class RootIssuer {
 public:
  struct Captured;
  // Writes the detail lines of a failed scope, boot or program capture; the caller writes the
  // "issuer_capture" line with the returned code.
  static Captured capture(const BuildSettings& settings, const SigningPolicy& policy);

  struct Observed {
    RootIssuerObservation observation;
    Validation result = kUnchanged;
  };
  Observed observe() const;
  // Every check looks its kernel facts up in `listing`, read once for this observation.
  Observed observe(KernelListing& listing) const;
  Validation revalidate() const { return observe().result; }
  // The issuer's observation, then the member's, both from one reading of the keeper's own
  // kernel listings.
  EndpointObservation observe_peer(int connection, const MacPolicyKernelPeer& peer) const;
  // observe both: the issuer's result when that is not unchanged, else the member's.
  Validation revalidate_peer(int connection, const MacPolicyKernelPeer& peer) const;

  NativeProcessScope scope;
  NativeBootIdentity boot;
  Program program;
  // The memory-limit query, resolved at capture.
  std::shared_ptr<platform::memorylimit::MemoryLimitReader> query;
};

struct RootIssuer::Captured {
  std::optional<RootIssuer> issuer;
  Validation code = kUnchanged;
};

}  // namespace vorlune::keeper
