#include "desktop/bridge/host_script.h"

#include <string_view>

#include "desktop/bridge/host_request.h"
#include "formats/app_locale/app_locale.h"

namespace vorlune::desktop::bridge {
namespace {

// The runtime object's JSON follows the head, as the argument of Object.freeze; the host API's
// methods stand between the middle and the tail. The pending map and the request function stay
// local to the function, out of the page's reach.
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

constexpr std::string_view kScriptMiddle = R"JS());
  constant("vorluneHost", Object.freeze({
)JS";

constexpr std::string_view kScriptTail = R"JS(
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

// One method for each request kind, in the table's order: it posts the kind's word with the payload
// made from its arguments.
std::string hostMethods() {
  std::string methods;
  for (const RequestKind& kind : requestKinds()) {
    const std::size_t open = kind.method.find('(');
    if (!methods.empty()) methods += ",\n";
    methods.append("    ").append(kind.method.substr(0, open)).append(": function ");
    methods.append(kind.method.substr(open)).append(" { return request(\"").append(kind.word).append("\"");
    if (!kind.sent.empty()) methods.append(", ").append(kind.sent);
    methods.append("); }");
  }
  return methods;
}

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
  static const std::string methods = hostMethods();
  std::string source;
  source.append(kScriptHead).append(serialized).append(kScriptMiddle).append(methods).append(kScriptTail);
  return source;
}

Result<std::string, HostError> hostApiScript(const RuntimeObject& runtime, const platform::Directory& stateDirectory) {
  return hostApiScript(runtime, formats::readAppLocale(stateDirectory));
}

}  // namespace vorlune::desktop::bridge
