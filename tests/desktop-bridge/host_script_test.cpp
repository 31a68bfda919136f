// The host API script in a bare JavaScriptCore context: a stand-in window with crypto.randomUUID and
// a "vorlune" message handler that records what is posted.
#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/bridge/dispatcher.h"
#include "desktop/bridge/host_script.h"
#include "tests/support/test_folder.h"
#include "formats/app_locale/app_locale.h"

namespace vorlune::desktop::bridge {
namespace {

using json::Json;

// Sets up the bare page. window is the global object. randomUUID returns ids ending in a 12-digit
// counter from 1, so each request id is predictable. The vorlune handler keeps every posted
// message as JSON text. track records under a name how a promise settles, noting for a rejection
// whether its value is an Error and what its message says.
constexpr const char* kStandInWindow = R"JS(
var window = globalThis;
var posted = [];
var serial = 0;
globalThis.crypto = { randomUUID: function () {
  serial += 1;
  return "00000000-0000-4000-8000-" + String(serial).padStart(12, "0");
} };
window.webkit = { messageHandlers: { vorlune: { postMessage: function (m) { posted.push(JSON.stringify(m)); } } } };
var settled = {};
function track(name, promise) {
  settled[name] = "pending";
  promise.then(function (v) { settled[name] = "resolved " + JSON.stringify(v); },
               function (e) { settled[name] = "rejected " + (e instanceof Error) + " " + e.message; });
}
)JS";

// The first test shows these values reappear as apiBaseUrl, sessionToken, version, build,
// installation and telemetryEnabled.
RuntimeObject sampleRuntime() {
  return {"http://127.0.0.1:41234", std::string(64, 'a'), "1.2.3", 42, "installed", true};
}

// Owns one JavaScriptCore context. The constructor installs the window setup and then the script
// under test. The destructor drops the context reference.
class Page {
 public:
  explicit Page(const std::string& script) : context_(jsc_context_new()) {
    run(kStandInWindow);
    // The script's completion value must be undefined. A thrown exception would come back as
    // "throws: ..." text and fail here.
    EXPECT_EQ(run(script), "undefined");
  }
  ~Page() { g_object_unref(context_); }

  // The value of `code` as text, or "throws: <message>".
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    std::string text;
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      text = std::string("throws: ") + jsc_exception_get_message(exception);
      // Clearing matters: otherwise jsc_context_get_exception would keep reporting this exception
      // on every later run.
      jsc_context_clear_exception(context_);
    } else {
      // jsc_value_to_string returns newly allocated text, which is copied and then released with
      // g_free.
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    g_object_unref(value);
    return text;
  }
  // Parses the most recent posted entry, which was stored as JSON.stringify text.
  Json lastPost() { return Json::parse(run("posted[posted.length - 1]")); }

 private:
  JSCContext* context_;
};

TEST(HostApiScript, RuntimeObjectIsFrozenAndCarriesTheSavedLanguageOnly) {
  auto withoutLocale = hostApiScript(sampleRuntime(), std::nullopt);
  ASSERT_TRUE(withoutLocale);
  Page page(*withoutLocale);
  EXPECT_EQ(Json::parse(page.run("JSON.stringify(window.__VORLUNE_RUNTIME__)")),
            (Json{{"apiBaseUrl", "http://127.0.0.1:41234"},
                  {"sessionToken", std::string(64, 'a')},
                  {"host", "vorlune-macos"},
                  {"version", "1.2.3"},
                  {"build", 42},
                  {"installation", "installed"},
                  {"telemetryEnabled", true},
                  {"signed", true}}));

  struct Attempt {
    const char* name;
    const char* code;
    const char* result;
  };
  // Writes to the runtime object are silently ignored in sloppy mode and throw in strict mode.
  // vorluneHost and the resolver cannot be replaced, deleted or redefined. The method object
  // accepts no additions or replacements. vorluneHost is not enumerable on window and has 13 keys.
  // The script's internal pending and request names are not globals.
  const Attempt attempts[] = {
      {"control: the runtime is readable", "window.__VORLUNE_RUNTIME__.host", "vorlune-macos"},
      {"sloppy write to a runtime value", "window.__VORLUNE_RUNTIME__.host = 'x'; window.__VORLUNE_RUNTIME__.host",
       "vorlune-macos"},
      {"strict write to a runtime value", "'use strict'; window.__VORLUNE_RUNTIME__.host = 'x'",
       "throws: Attempted to assign to readonly property."},
      {"replace the host API", "window.vorluneHost = {}; typeof window.vorluneHost.setAppLocale", "function"},
      {"strict replace of the host API", "'use strict'; window.vorluneHost = {}",
       "throws: Attempted to assign to readonly property."},
      {"delete the resolver", "delete window.__vorluneNativeResolve; typeof window.__vorluneNativeResolve", "function"},
      {"redefine the host API", "Object.defineProperty(window, 'vorluneHost', {value: 1})",
       "throws: Attempting to change value of a readonly property."},
      {"add a method", "window.vorluneHost.extra = 1; window.vorluneHost.extra", "undefined"},
      {"replace a method", "window.vorluneHost.selectFolder = 1; typeof window.vorluneHost.selectFolder", "function"},
      {"not enumerable", "Object.keys(window).indexOf('vorluneHost')", "-1"},
      {"thirteen methods", "Object.keys(window.vorluneHost).length", "13"},
      {"the pending map is out of reach", "typeof pending + typeof request", "undefinedundefined"},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    EXPECT_EQ(page.run(attempt.code), attempt.result);
  }

  auto withLocale = hostApiScript(sampleRuntime(), localization::Language::zhHant);
  ASSERT_TRUE(withLocale);
  // appLocale appears only when a language is passed, and zhHant is written as the tag "zh-Hant".
  EXPECT_EQ(Page(*withLocale).run("window.__VORLUNE_RUNTIME__.appLocale"), "zh-Hant");
}

TEST(HostApiScript, EachMethodPostsItsTypeIdAndPayload) {
  Page page(*hostApiScript(sampleRuntime(), std::nullopt));
  struct Call {
    const char* call;
    Json payload;
  };
  // Arguments pass through unchanged, so the number 5 and the string 'true' are posted as they
  // are. recordFeature sends durationSeconds 0 when it is missing or undefined, and omits
  // diagnostic when it is null or missing.
  const Call calls[] = {
      {"setAppLocale('de')", {{"type", "set-app-locale"}, {"locale", "de"}}},
      {"setAppLocale(5)", {{"type", "set-app-locale"}, {"locale", 5}}},
      {"selectFolder()", {{"type", "select-folder"}}},
      {"checkForUpdates()", {{"type", "check-for-updates"}}},
      {"installUpdate()", {{"type", "install-update"}}},
      {"telemetryPreference()", {{"type", "telemetry-preference"}}},
      {"setTelemetryEnabled('true')", {{"type", "set-telemetry-preference"}, {"enabled", "true"}}},
      {"deleteTelemetryHistory()", {{"type", "delete-telemetry-history"}}},
      {"recordFeature('x', 'y')",
       {{"type", "record-feature"}, {"feature", "x"}, {"outcome", "y"}, {"durationSeconds", 0}}},
      {"recordFeature('x', 'y', 3, null)",
       {{"type", "record-feature"}, {"feature", "x"}, {"outcome", "y"}, {"durationSeconds", 3}}},
      {"recordFeature('x', 'y', undefined, {a: 1})",
       {{"type", "record-feature"},
        {"feature", "x"},
        {"outcome", "y"},
        {"durationSeconds", 0},
        {"diagnostic", {{"a", 1}}}}},
      {"downloadJob('ab')", {{"type", "download-job"}, {"jobId", "ab"}}},
      {"pendingLeagueJoin()", {{"type", "pending-league-join"}}},
      {"submitLeague({period_id: 'p'}, ['t'])",
       {{"type", "submit-league"}, {"join", {{"period_id", "p"}}}, {"selectionTokens", {"t"}}}},
      {"leagueHeartbeat()", {{"type", "league-heartbeat"}}},
      {"restartApplication()", {{"type", "restart-application"}}},
  };
  // Mirrors the page's counter: each call takes exactly one UUID, so the nth call's id ends in n
  // padded to 12 digits, as with padStart.
  int serial = 0;
  for (const Call& call : calls) {
    SCOPED_TRACE(call.call);
    ASSERT_EQ(page.run(std::string("window.vorluneHost.") + call.call + " instanceof Promise"), "true");
    Json expected = call.payload;
    // The id is 36 characters plus the terminator, so 40 bytes hold it.
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++serial);
    expected["id"] = id;
    EXPECT_EQ(page.lastPost(), expected);
  }
}

// The answers reach the page through the same resolver call the dispatcher evaluates.
TEST(HostApiScript, ResolverSettlesEachPromiseOnceWithTheExactText) {
  Page page(*hostApiScript(sampleRuntime(), std::nullopt));
  // The three calls take ids ending in 1, 2 and 3, in that order.
  page.run(
      "track('a', window.vorluneHost.setAppLocale('xx')); track('b', window.vorluneHost.selectFolder());"
      "track('c', window.vorluneHost.telemetryPreference());");
  const std::string a = "00000000-0000-4000-8000-000000000001";
  const std::string b = "00000000-0000-4000-8000-000000000002";
  // Quote, backslash, newline, U+2028 and "</script>" must all come back character for character
  // through the resolver text.
  const std::string tricky = "quote \" backslash \\ line\nbreak \u2028 </script>";
  page.run(*resolverCall(a, false, "APP_LOCALE_REJECTED"));
  page.run(*resolverCall(a, true, {{"locale", "de"}}));  // a second answer changes nothing
  page.run(*resolverCall(b, false, tricky));
  page.run(*resolverCall("00000000-0000-4000-8000-000000000099", true, nullptr));  // never pending
  // A rejection settles with an Error whose message is the given text.
  EXPECT_EQ(page.run("settled.a"), "rejected true APP_LOCALE_REJECTED");
  EXPECT_EQ(page.run("settled.b"), "rejected true " + tricky);
  // c stays pending because no answer so far carried its id, the one ending in 3.
  EXPECT_EQ(page.run("settled.c"), "pending");
  page.run(*resolverCall("00000000-0000-4000-8000-000000000003", true, {{"enabled", true}, {"url", "a/b"}}));
  // The resolved value comes through as the same JSON object.
  EXPECT_EQ(page.run("settled.c"), R"(resolved {"enabled":true,"url":"a/b"})");
}

// The byte 0xff makes the version invalid UTF-8, so no script is built and the error has kind
// serviceLaunch.
TEST(HostApiScript, RuntimeTextThatIsNotUtf8FailsTheBuild) {
  RuntimeObject runtime = sampleRuntime();
  runtime.version = "1.\xff";
  auto script = hostApiScript(runtime, std::nullopt);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().kind, HostError::Kind::serviceLaunch);
}

// With nothing saved, the appLocale key is absent from the runtime object. Once de is written to
// the state folder, a newly built script carries "de".
TEST(HostApiScript, BuiltFromTheStateDirectoryReadsTheSavedLanguage) {
  testing::TestFolder folder;
  auto state = platform::Directory::open(folder.path().string());
  ASSERT_TRUE(state);
  EXPECT_EQ(Page(*hostApiScript(sampleRuntime(), *state)).run("'appLocale' in window.__VORLUNE_RUNTIME__"), "false");
  ASSERT_TRUE(formats::writeAppLocale(*state, localization::Language::de));
  EXPECT_EQ(Page(*hostApiScript(sampleRuntime(), *state)).run("window.__VORLUNE_RUNTIME__.appLocale"), "de");
}

}  // namespace
}  // namespace vorlune::desktop::bridge
