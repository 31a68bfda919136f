/*
 * Turns a HostError or a Resource into localized user text by looking up a key and an English
 * fallback in tables indexed by the enum's value.
 */
#include "desktop/host_error.h"

#include <string_view>

#include "localization/localization.h"

namespace vorlune::desktop {
namespace {

struct Text {
  std::string_view key;
  std::string_view english;
};

// Indexed by HostError::Kind, so the rows must stay in enum order; the two empty rows sit at
// installationIdentity and updateService, whose detail is returned as it is.
constexpr Text kErrorTexts[] = {
    {"hostError.missingResource", "Vorlune AI is missing {{name}}."},
    {"", ""},  // the message itself
    {"", ""},  // the message itself
    {"hostError.serviceLaunch", "Vorlune AI could not start its private service."},
    {"hostError.invalidHandshake", "The private service returned an invalid handshake."},
    {"hostError.serviceUnavailable", "The private service did not become ready."},
    {"hostError.alreadyRunning", "Vorlune AI is already running."},
    {"hostError.invalidBridgeRequest", "The native request was rejected."},
};

constexpr Text kResourceNames[] = {
    {"resource.applicationResources", "its application resources"},
    {"resource.desktopService", "the desktop service"},
    {"resource.installationProofSigner", "the installation proof signer"},
    {"resource.desktopInterface", "the desktop interface"},
    {"resource.nativeUpdater", "the native updater"},
};

}  // namespace

std::string resourceName(Resource resource) {
  // The Resource value is the row index; for example, desktopService (1) gives
  // resource.desktopService.
  const Text& text = kResourceNames[static_cast<int>(resource)];
  return localization::text(text.key, text.english);
}

std::string description(const HostError& error) {
  switch (error.kind) {
    case HostError::Kind::installationIdentity:
    case HostError::Kind::updateService:
      return error.detail;
    case HostError::Kind::missingResource: {
      const Text& text = kErrorTexts[0];
      return localization::text(text.key, text.english, {{"{{name}}", error.detail}});
    }
    default: {
      // For example, serviceUnavailable has value 5, which selects the row
      // hostError.serviceUnavailable.
      const Text& text = kErrorTexts[static_cast<int>(error.kind)];
      return localization::text(text.key, text.english);
    }
  }
}

}  // namespace vorlune::desktop
