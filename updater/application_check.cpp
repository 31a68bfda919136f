/*
 * Decides whether a bundle is the product and at which version. applicationIdentity reads the
 * identifier and three Info.plist strings. validateApplication compares them with the expected
 * version and build, then runs two signature checks. validateExistingApplication refuses a link
 * and checks an installed bundle against its own version.
 */
#include "updater/application_check.h"

#include "platform/bundle/bundle.h"
#include "platform/codeidentity/bundle_seal.h"

namespace vorlune::updater {
namespace {

const UpdateError kInvalidApplication = updateError(UpdateErrorKind::invalidApplication);

// Keeps the executable name a single path component, so "Contents/MacOS/" plus the name cannot
// leave that folder: "Vorlune" passes, while "", ".." and "a/b" fail.
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

UpdateResult<ApplicationIdentity> applicationIdentity(const std::string& bundle) {
  const auto opened = platform::Bundle::open(bundle);
  if (!opened || opened->identifier() != "app.vorlune.local") return Failure{kInvalidApplication};
  auto version = opened->infoString("CFBundleShortVersionString");
  auto build = opened->infoString("CFBundleVersion");
  auto executable = opened->infoString("CFBundleExecutable");
  if (!version || !build || !executable || !isPlainName(*executable)) return Failure{kInvalidApplication};
  return ApplicationIdentity{std::move(*version), std::move(*build), std::move(*executable)};
}

UpdateStatus validateApplication(const std::string& bundle, const std::string& version, const std::string& build,
                                 const Context& context) {
  VORLUNE_ASSIGN_OR_RETURN(const ApplicationIdentity identity, applicationIdentity(bundle));
  if (identity.version != version || identity.build != build) return Failure{kInvalidApplication};
  const std::string main = "Contents/MacOS/" + identity.executable;
  platform::CodeIdentityError error{};
  // The pass with false runs first, so a bundle that fails it is reported as invalid; only one
  // that passes it and then fails the pass with true is reported as a codesign failure.
  if (!platform::bundleIdentity(bundle, main, context.anchors, context.requirement, false, &error)) {
    return Failure{kInvalidApplication};
  }
  if (!platform::bundleIdentity(bundle, main, context.anchors, context.requirement, true, &error)) {
    return Failure{commandFailed("codesign")};
  }
  return {};
}

UpdateStatus validateExistingApplication(const std::string& bundle, Context& context) {
  const auto link = context.disk.isSymbolicLink(bundle);
  // An lstat failure is passed on as its own system error, not as an invalid application.
  if (!link) return Failure{link.error()};
  if (*link) return Failure{kInvalidApplication};
  VORLUNE_ASSIGN_OR_RETURN(const ApplicationIdentity identity, applicationIdentity(bundle));
  return validateApplication(bundle, identity.version, identity.build, context);
}

}  // namespace vorlune::updater
