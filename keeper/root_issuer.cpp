/*
 * Captures the keeper's root identity once and re-checks it against fresh kernel listings. capture
 * checks in a fixed order (root uids, start path, loader variables, memory controller, process
 * scope, boot identity, program), then revalidates the assembled issuer once and drops it unless
 * unchanged. observe and the peer methods read one KernelListing and share it between the program
 * check and the member's observation, so both sides are judged from one reading.
 */
#include "keeper/root_issuer.h"

#include <sys/auxv.h>
#include <unistd.h>

#include "keeper/paths.h"

// The process environment, scanned for loader variables during capture.
extern char** environ;

namespace vorlune::keeper {

namespace {

constexpr Validation kUnavailable = static_cast<Validation>(InfrastructureScopeError::Unavailable);
constexpr Validation kChanged = static_cast<Validation>(InfrastructureScopeError::Changed);
constexpr Validation kUnsupported = static_cast<Validation>(InfrastructureScopeError::Unsupported);

// The memory-limit query needs a mounted memory controller; without one the keeper has nothing
// to answer.
std::shared_ptr<platform::memorylimit::MemoryLimitReader> resolve_query() {
  auto located = platform::memorylimit::CgroupMemoryLimits::locate();
  // No located controller makes capture answer Unsupported rather than Unavailable.
  if (!located) return nullptr;
  return std::make_shared<platform::memorylimit::CgroupMemoryLimits>(std::move(*located));
}

// Both the path the program was started by and the file the kernel runs must be the program
// path: a link placed there that leads to a binary elsewhere is refused.
bool started_from(std::string_view program_path) {
  // AT_EXECFN is the path given to exec; a missing entry yields null and fails.
  const auto* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started == nullptr || !same_path(started, program_path)) return false;
  const auto running = kernel_image_path();
  return running.path && same_path(*running.path, program_path);
}

}  // namespace

RootIssuer::Captured RootIssuer::capture(const BuildSettings& settings, const SigningPolicy& policy) {
  // Both real and effective uid must be 0, so a setuid start by a non-root user is refused.
  if (::getuid() != 0 || ::geteuid() != 0) return {std::nullopt, kUnavailable};
  if (!started_from(settings.program_path)) return {std::nullopt, kUnavailable};
  if (has_loader_variable(environ)) return {std::nullopt, kUnavailable};
  auto query = resolve_query();
  if (!query) return {std::nullopt, kUnsupported};
  auto scope = capture_current_process();
  if (!scope.scope) {
    observe_startup_failure("issuer_process_identity", error_name(scope.error));
    return {std::nullopt, kUnavailable};
  }
  auto boot = current_boot_identity();
  if (!boot) {
    observe_startup_failure("issuer_boot_identity", InfrastructureScopeError::Unavailable);
    return {std::nullopt, kUnavailable};
  }
  auto program = Program::capture_observed(policy);
  if (!program.program) return {std::nullopt, kUnavailable};
  Captured captured{
      RootIssuer{std::move(*scope.scope), std::move(*boot), std::move(*program.program), std::move(query)}, kUnchanged};
  // The new issuer is observed once at once, so capture succeeds only if its facts already hold
  // against a fresh listing.
  captured.code = captured.issuer->revalidate();
  if (captured.code != kUnchanged) captured.issuer.reset();
  return captured;
}

RootIssuer::Observed RootIssuer::observe() const {
  KernelListing listing;
  return observe(listing);
}

RootIssuer::Observed RootIssuer::observe(KernelListing& listing) const {
  Observed seen;
  auto& o = seen.observation;
  o.original_boot_sha256 = boot;
  o.original_process = scope;
  o.real_uid = ::getuid();
  o.effective_uid = ::geteuid();
  o.observed_boot_sha256 = listing.boot_identity();
  o.observed_process = listing.process_scope().scope;
  const Validation program_result = program.revalidate(listing);
  // Uid or boot mismatch is Changed, a process missing from the listing is Unavailable, then a
  // changed program or scope is Changed; program.revalidate runs before these checks in every
  // case.
  if (o.real_uid != 0 || o.effective_uid != 0 || !o.observed_boot_sha256 || *o.observed_boot_sha256 != boot) {
    seen.result = kChanged;
  } else if (!o.observed_process) {
    seen.result = kUnavailable;
  } else if (program_result != kUnchanged || !(*o.observed_process == scope)) {
    seen.result = kChanged;
  }
  o.validation = seen.result;
  return seen;
}

EndpointObservation RootIssuer::observe_peer(int connection, const MacPolicyKernelPeer& peer) const {
  KernelListing listing;
  Observed issuer = observe(listing);
  MacPolicyProvenance member = peer.observe(connection, listing);
  EndpointObservation endpoint;
  // The issuer's failure outranks the member's, as in revalidate_peer.
  endpoint.validation = issuer.result != kUnchanged ? issuer.result : member.validation;
  // The member's provenance moves into the writer and is written when the line is emitted.
  endpoint.member = [member = std::move(member)](JsonLine& out) { member.write_json(out); };
  endpoint.root_issuer = std::move(issuer.observation);
  return endpoint;
}

Validation RootIssuer::revalidate_peer(int connection, const MacPolicyKernelPeer& peer) const {
  KernelListing listing;
  const Validation issuer = observe(listing).result;
  return issuer != kUnchanged ? issuer : peer.observe(connection, listing).validation;
}

}  // namespace vorlune::keeper
