#include "desktop/bridge/host_script.h"

#include <string_view>

#include "formats/app_locale/app_locale.h"

namespace vorlune::desktop::bridge {
namespace {

// The runtime object's JSON stands between the two texts, as the argument of Object.freeze. The
// pending map and the request function stay local to the function, out of the page's reach.
constexpr std::string_view kScriptHead = R"JS((function () {
  "use strict";
  var pending = new Map();
  function request(type, payload) {
    if (payload === undefined) payload = {};
    var id = crypto.randomUUID();
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      var message = { type: type, id: id };
      Object.keys(payload).forEach(function (key) { message[key] = payload[key]; });
      window.webkit.messageHandlers.vorlune.postMessage(message);
    });
  }
  function constant(name, value) {
    Object.defineProperty(window, name, { value: value, configurable: false, writable: false, enumerable: false });
  }
  constant("__VORLUNE_RUNTIME__", Object.freeze()JS";

constexpr std::string_view kScriptTail = R"JS());
  constant("vorluneHost", Object.freeze({
    setAppLocale: function (locale) { return request("set-app-locale", { locale: locale }); },
    selectFolder: function () { return request("select-folder"); },
    checkForUpdates: function () { return request("check-for-updates"); },
    installUpdate: function () { return request("install-update"); },
    telemetryPreference: function () { return request("telemetry-preference"); },
    setTelemetryEnabled: function (enabled) { return request("set-telemetry-preference", { enabled: enabled }); },
    deleteTelemetryHistory: function () { return request("delete-telemetry-history"); },
    recordFeature: function (feature, outcome, durationSeconds = 0, diagnostic) {
      var payload = { feature: feature, outcome: outcome, durationSeconds: durationSeconds };
      if (diagnostic) payload.diagnostic = diagnostic;
      return request("record-feature", payload);
    },
    downloadJob: function (jobId) { return request("download-job", { jobId: jobId }); },
    pendingLeagueJoin: function () { return request("pending-league-join"); },
    submitLeague: function (join, selectionTokens) {
      return request("submit-league", { join: join, selectionTokens: selectionTokens });
    },
    leagueHeartbeat: function () { return request("league-heartbeat"); },
    restartApplication: function () { return request("restart-application"); }
  }));
  constant("__vorluneNativeResolve", function (id, success, payload) {
    var entry = pending.get(id);
    if (entry === undefined) return;
    pending.delete(id);
    if (success) entry.resolve(payload);
    else entry.reject(new Error(String(payload)));
  });
})();
)JS";

}  // namespace

json::Json runtimeJson(const RuntimeObject& runtime, std::optional<localization::Language> appLocale) {
  json::Json object = {
      {"apiBaseUrl", runtime.apiBaseUrl},
      {"sessionToken", runtime.sessionToken},
      {"host", "vorlune-macos"},
      {"version", runtime.version},
      {"build", runtime.build},
      {"installation", runtime.installation},
      {"telemetryEnabled", runtime.telemetryEnabled},
      {"signed", true},
  };
  if (appLocale) object["appLocale"] = std::string(localization::code(*appLocale));
  return object;
}

Result<std::string, HostError> hostApiScript(const RuntimeObject& runtime,
                                             std::optional<localization::Language> appLocale) {
  std::string serialized;
  try {
    serialized = runtimeJson(runtime, appLocale).dump();
  } catch (const json::Json::type_error&) {
    return HostError::of(HostError::Kind::serviceLaunch);  // a text that is not UTF-8
  }
  std::string source;
  source.reserve(kScriptHead.size() + serialized.size() + kScriptTail.size());
  source.append(kScriptHead).append(serialized).append(kScriptTail);
  return source;
}

Result<std::string, HostError> hostApiScript(const RuntimeObject& runtime, const platform::Directory& stateDirectory) {
  return hostApiScript(runtime, formats::readAppLocale(stateDirectory));
}

}  // namespace vorlune::desktop::bridge
