#pragma once
// The host API script injected into the page at document start: the frozen runtime object
// (window.__VORLUNE_RUNTIME__), the frozen host API (window.vorluneHost) whose thirteen methods, one
// for each request kind of host_request.h, post host requests to the "vorlune" handler and return
// promises, and the resolver (window.__vorluneNativeResolve) through which the application settles
// each promise once.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/result.h"
#include "desktop/host_error.h"
#include "localization/languages.h"
#include "platform/files/directory.h"

namespace vorlune::desktop::bridge {

// Facts about the application and the session, fixed for the run.
struct RuntimeObject {
  std::string apiBaseUrl;    // the desktop service's loopback base URL
  std::string sessionToken;  // 64 lower-case hexadecimal characters
  std::string version;       // "0.0.0" when the bundle gives none
  std::int64_t build = 0;
  std::string installation;  // "installed" or "disk-image"
  bool telemetryEnabled = false;
};

// The runtime object as the page sees it; `appLocale` only when a language is saved.
json::Json runtimeJson(const RuntimeObject& runtime, std::optional<localization::Language> appLocale);

// The script's source for a runtime object and the saved language. Fails with serviceLaunch when a
// text of the runtime object is not valid UTF-8.
Result<std::string, HostError> hostApiScript(const RuntimeObject& runtime,
                                             std::optional<localization::Language> appLocale);
// The same with the language saved in the state directory now.
Result<std::string, HostError> hostApiScript(const RuntimeObject& runtime, const platform::Directory& stateDirectory);

}  // namespace vorlune::desktop::bridge
