#include "signer/installation_parent_check.h"

#include <unistd.h>

#include "platform/process/pinned_process.h"
#include "signer/signer_error.h"

namespace vorlune::signer {

void authorizeInstallationParent(const SignerContext& context, const std::string& expectedIdentifier) {
  const pid_t parentPid = ::getppid();
  auto parent = platform::PinnedProcess::pin(parentPid);
  // Re-reading the parent id after pinning proves the pinned entry is still our parent and not
  // a process that took over its id after it exited.
  if (parentPid < 2 || !parent || ::getppid() != parentPid) fail(SignerError::unauthorizedCaller);
  auto self = platform::PinnedProcess::pin(::getpid());
  if (!self) fail(SignerError::unauthorizedCaller);

  platform::CodeIdentityError error{};
  auto own = platform::dynamicIdentity(*self, context.anchors, std::nullopt, &error);
  if (!own || own->identifier != kOwnIdentifier || own->team.empty()) fail(SignerError::unauthorizedCaller);

  const platform::CodeRequirement parentRequirement{expectedIdentifier, own->team};
  auto parentIdentity = platform::dynamicIdentity(*parent, context.anchors, parentRequirement, &error);
  if (!parentIdentity || parentIdentity->identifier != expectedIdentifier || parentIdentity->team != own->team) {
    fail(SignerError::unauthorizedCaller);
  }
  if (::getppid() != parentPid) fail(SignerError::unauthorizedCaller);
}

}  // namespace vorlune::signer
