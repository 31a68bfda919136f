#pragma once
#include <string>
#include <variant>

namespace vorlune::desktop {

// The application's closed error set; its description is the localized user text.
struct HostError {
  enum class Kind {
    missingResource,       // name: an already localized phrase (resourceName below)
    installationIdentity,  // message: already localized
    updateService,         // message: already localized
    serviceLaunch,
    invalidHandshake,
    serviceUnavailable,
    alreadyRunning,
    invalidBridgeRequest,
  };
  Kind kind;
  std::string detail;  // the name or message of the first three kinds, empty otherwise

  static HostError missingResource(std::string localizedName) {
    return {Kind::missingResource, std::move(localizedName)};
  }
  static HostError installationIdentity(std::string message) {
    return {Kind::installationIdentity, std::move(message)};
  }
  static HostError updateService(std::string message) { return {Kind::updateService, std::move(message)}; }
  static HostError of(Kind kind) { return {kind, {}}; }
};

// The resources whose absence a missing-resource error names.
enum class Resource { applicationResources, desktopService, installationProofSigner, desktopInterface, nativeUpdater };

// The localized phrase naming a resource ("the desktop service").
std::string resourceName(Resource resource);
// The error's user text in the interface language, English when no table has it.
std::string description(const HostError& error);

}  // namespace vorlune::desktop
