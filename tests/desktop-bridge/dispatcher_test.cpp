// The dispatcher with stand-in ports and page: which messages are dropped, which are rejected with
// which text, which reach which port, the language change and the answers' way to the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>

#include "desktop/bridge/dispatcher.h"
#include "platform/queue/manual_queue.h"
#include "tests/support/test_folder.h"

namespace vorlune::desktop::bridge {
namespace {

using json::Json;

// A well-formed lower-case UUID that every message and expected answer in these tests carries; the
// dropped-messages test shows that the same text one character short is refused, while its
// upper-case form is accepted.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kToken(64, '7');

// A page that only records what it is handed: answers() reads and clears `evaluated`, and the
// language test reads `scripts`.
struct RecordingPage : BridgePage {
  // One entry per evaluate call; answers() expects each to be a single
  // window.__vorluneNativeResolve(...) call.
  std::vector<std::string> evaluated;
  // User script sources in the order given; a saved language change adds exactly one, and a
  // refused one adds none.
  std::vector<std::string> scripts;
  void evaluate(const std::string& script) override { evaluated.push_back(script); }
  void replaceUserScript(const std::string& source) override { scripts.push_back(source); }
};

// Every port in one: records the calls and answers what its owner would.
struct RecordingPorts : TelemetryPort, UpdatePort, LeaguePort, ApplicationPort, NativePort {
  // One line per port call, as the method name and its arguments; the tests clear it and compare
  // it whole, so a call that is not expected fails the case.
  std::vector<std::string> calls;
  // When false, setEnabled gives no value, which the dispatcher answers with "The telemetry
  // preference could not be saved."
  bool saveSucceeds = true;
  // When false, the deletion completes with false, which the dispatcher answers with "Analytics
  // history could not be deleted."
  bool deletionSucceeds = true;
  // Echoes the flag it is asked with: a telemetry-preference request expects false here, and a
  // successful delete-telemetry-history expects true, so the dispatcher passes true after a
  // deletion.
  Json preferencePayload(bool deletionRequested) override {
    return {{"enabled", true}, {"deletionRequested", deletionRequested}};
  }
  // std::to_string(bool) goes through int, so enabling logs "setEnabled 1".
  std::optional<Json> setEnabled(bool enabled) override {
    calls.push_back("setEnabled " + std::to_string(enabled));
    if (!saveSucceeds) return std::nullopt;
    return Json{{"enabled", enabled}};
  }
  // Completes at once and logs nothing, so delete-telemetry-history cases expect an empty `calls`.
  void deleteHistory(std::function<void(bool)> completion) override { completion(deletionSucceeds); }
  // The 3.0 case expects "3" in the log, and std::to_string would give "3.000000" for a double, so
  // the dispatcher must hand over a whole-number duration; the diagnostic is appended in compact
  // form, e.g. {"a":1}.
  void recordFeature(const RecordFeature& event, std::function<void(bool)> completion) override {
    calls.push_back("recordFeature " + event.feature + " " + std::to_string(event.durationSeconds) +
                    (event.diagnostic ? " " + event.diagnostic->dump() : ""));
    // Only the feature "accepted" succeeds, so feature "x" is logged and yet answered with the
    // rejection text.
    completion(event.feature == "accepted");
  }
  // Logs the request but never calls the reply, so these words expect no answer at all.
  void checkForUpdates(Reply reply) override { calls.push_back("checkForUpdates " + reply.id()); }
  void installUpdate(Reply reply) override { calls.push_back("installUpdate " + reply.id()); }
  Json pendingJoinPayload() override { return {{"period_id", "D-20260101T000000Z"}}; }
  // Compares the whole join object, so a different period_id fails here and the request is
  // rejected before measureLeague is called.
  bool isPendingPass(const Json& join) override { return join == pendingJoinPayload(); }
  // Logs the token count: one valid token logs "1", while 33 tokens or a 63-character token never
  // get this far.
  void measureLeague(Reply reply, std::vector<std::string> tokens) override {
    calls.push_back("measureLeague " + reply.id() + " " + std::to_string(tokens.size()));
  }
  void heartbeat(Reply reply) override { calls.push_back("heartbeat " + reply.id()); }
  // Reached by resolve with an id that is not a UUID, such as "automatic-league-1234", instead of
  // an answer to the page.
  void automaticRequestAnswered(const std::string& id) override { calls.push_back("automaticRequestAnswered " + id); }
  void restartApplication(Reply reply) override { calls.push_back("restartApplication " + reply.id()); }
  void selectFolder(Reply reply) override { calls.push_back("selectFolder " + reply.id()); }
  void downloadJob(Reply, std::string jobId) override { calls.push_back("downloadJob " + jobId); }
};

// How the stand-in owners answer.
enum class Answering {
  // Every Reply gets success with a JSON null payload.
  succeed,
  // Replies fail with "the owner failed", setEnabled gives nothing, deletions and events complete
  // with false, and no join is a pending pass.
  fail,
  withBytes,  // succeed, with texts that are not UTF-8 (a path under a folder named with bytes FF FE)
};

// Every port in one, answering each request it is handed once as `answering` says.
struct AnsweringPorts : TelemetryPort, UpdatePort, LeaguePort, ApplicationPort, NativePort {
  explicit AnsweringPorts(Answering answering) : answering(answering) {}
  const Answering answering;
  // Only withBytes gives a payload, one holding bytes that are not UTF-8; the other modes answer
  // null.
  Json payload() const {
    if (answering == Answering::withBytes) return {{"filename", "r.zip"}, {"path", "/home/u/\xff\xfe/r.zip"}};
    return nullptr;
  }
  // Answers each Reply exactly once and synchronously, so answers() finds the answer right after
  // receive.
  void answer(const Reply& reply) const {
    if (answering == Answering::fail) return reply(false, "the owner failed");
    reply(true, payload());
  }
  // Ignores the fail mode, so telemetry-preference still succeeds when the owners fail; withBytes
  // adds a text that cannot be written as JSON.
  Json preferencePayload(bool) override {
    Json preference = {{"enabled", true}};
    if (answering == Answering::withBytes) preference["note"] = "\xff\xfe";
    return preference;
  }
  // Success returns the preference payload, so withBytes makes the saved preference unwritable
  // too.
  std::optional<Json> setEnabled(bool) override {
    if (answering == Answering::fail) return std::nullopt;
    return preferencePayload(false);
  }
  void deleteHistory(std::function<void(bool)> completion) override { completion(answering != Answering::fail); }
  void recordFeature(const RecordFeature&, std::function<void(bool)> completion) override {
    completion(answering != Answering::fail);
  }
  void checkForUpdates(Reply reply) override { answer(reply); }
  void installUpdate(Reply reply) override { answer(reply); }
  Json pendingJoinPayload() override { return payload(); }
  // With fail, even a passing submit-league is refused as not pending.
  bool isPendingPass(const Json&) override { return answering != Answering::fail; }
  void measureLeague(Reply reply, std::vector<std::string>) override { answer(reply); }
  void heartbeat(Reply reply) override { answer(reply); }
  void automaticRequestAnswered(const std::string&) override {}
  void restartApplication(Reply reply) override { answer(reply); }
  void selectFolder(Reply reply) override { answer(reply); }
  void downloadJob(Reply reply, std::string) override { answer(reply); }
};

// The native requests answered with one given answer.
struct FixedNative : NativePort {
  // A native port alone; both requests get the same fixed success and payload whatever the job id.
  FixedNative(bool success, Json payload) : success(success), payload(std::move(payload)) {}
  const bool success;
  const Json payload;
  void selectFolder(Reply reply) override { reply(success, payload); }
  void downloadJob(Reply reply, std::string) override { reply(success, payload); }
};

// The same ports in every place, but none in those named by `missing`.
BridgePorts portsWithout(const std::shared_ptr<AnsweringPorts>& all, const std::set<std::string_view>& missing) {
  // The conditional's type is shared_ptr<AnsweringPorts>, so each named port gets an empty pointer
  // and every other port the same object.
  auto unless = [&](std::string_view name) { return missing.contains(name) ? nullptr : all; };
  // C++20 designated initializers must follow the declaration order of BridgePorts' fields.
  return {.telemetry = unless("telemetry"),
          .updates = unless("updates"),
          .league = unless("league"),
          .application = unless("application"),
          .native = unless("native")};
}

class DispatcherTest : public ::testing::Test {
 protected:
  // clock_ is declared before queue_, so it is constructed first; reordering the members would
  // hand the queue an unconstructed clock.
  DispatcherTest() : queue_(clock_) {}
  // Each test starts with a dispatcher over RecordingPorts, reachable through ports_.
  void SetUp() override { dispatcher_ = makeDispatcher(runtime()); }

  // LanguageIsNotSavedWhenTheScriptCannotBeBuilt copies this and replaces only the version.
  static RuntimeObject runtime() { return {"http://127.0.0.1:5000", kToken, "1.0.0", 1, "installed", false}; }
  // Makes fresh RecordingPorts each call and points ports_ at them, so ports_ follows the
  // dispatcher made last by this overload, not those made by the other.
  std::shared_ptr<Dispatcher> makeDispatcher(RuntimeObject runtime) {
    auto all = std::make_shared<RecordingPorts>();
    ports_ = all;
    return makeDispatcher(std::move(runtime),
                          {.telemetry = all, .updates = all, .league = all, .application = all, .native = all});
  }
  // The state folder is opened again on each call of the callable, from a path copied into it;
  // queue_ and page_ are passed by address and belong to the fixture.
  std::shared_ptr<Dispatcher> makeDispatcher(RuntimeObject runtime, BridgePorts ports) {
    std::string state = folder_.path().string();
    StateDirectory stateDirectory = [state] { return platform::Directory::open(state); };
    return Dispatcher::create({std::move(runtime), stateDirectory, &queue_, &page_, std::move(ports)});
  }
  // The answers given since the last call, as [id, success, payload] arrays.
  std::vector<Json> answers() {
    // Answers are posted to the main queue, so pending work must run before the page holds them.
    queue_.runReady();
    std::vector<Json> out;
    constexpr std::string_view kHead = "window.__vorluneNativeResolve(";
    for (const std::string& call : page_.evaluated) {
      EXPECT_TRUE(call.starts_with(kHead) && call.ends_with(");")) << call;
      // Cuts the head and the closing ");" and wraps the argument list in brackets, so
      // `window.__vorluneNativeResolve("id",true,null);` parses as ["id",true,null].
      out.push_back(Json::parse("[" + call.substr(kHead.size(), call.size() - kHead.size() - 2) + "]"));
    }
    // Cleared so the next call returns only newer answers.
    page_.evaluated.clear();
    return out;
  }
  std::optional<std::string> savedFile() {
    std::ifstream in(folder_.path() / "app-locale.v1.json");
    // No file gives nullopt, which the failure cases compare against.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TestFolder folder_;
  platform::ManualClock clock_;
  platform::ManualQueue queue_;
  RecordingPage page_;
  std::shared_ptr<RecordingPorts> ports_;
  // Declared last so it is destroyed first, before the page and queue it holds pointers to.
  std::shared_ptr<Dispatcher> dispatcher_;
};

// Sets "type" and "id" after the payload's own keys, overwriting any of the same name.
Json message(const char* type, Json payload = Json::object()) {
  payload["type"] = type;
  payload["id"] = kId;
  return payload;
}

TEST_F(DispatcherTest, MessagesThatFailAcceptanceGetNoAnswerAndDoNothing) {
  // Each body is refused before any type check or port: broken JSON, a non-object, a missing or
  // non-string type or id, an id that is not a UUID, and a type that matches no word exactly.
  const std::pair<const char*, std::string> dropped[] = {
      {"not JSON", "{"},
      {"a string", R"("select-folder")"},
      {"an array", R"([{"type":"select-folder"}])"},
      {"null", "null"},
      {"empty object", "{}"},
      {"no type", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"numeric type", R"({"type":5,"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {"no id", R"({"type":"select-folder"})"},
      {"numeric id", R"({"type":"select-folder","id":7})"},
      {"id not a UUID", R"({"type":"select-folder","id":"0f8fad5b-d9cb-469f-a165-70867728950"})"},
      {"unknown type", message("select-folders").dump()},
      {"type in another case", message("Select-Folder").dump()},
  };
  for (const auto& [name, body] : dropped) {
    SCOPED_TRACE(name);
    dispatcher_->receive(body);
    EXPECT_TRUE(answers().empty());
  }
  // No refused message reaches a port either.
  EXPECT_TRUE(ports_->calls.empty());
  // Control: the same request with an upper-case UUID is accepted.
  Json upper = message("select-folder");
  upper["id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  dispatcher_->receive(upper.dump());
  // The port gets the id exactly as sent, upper case included.
  EXPECT_EQ(ports_->calls, std::vector<std::string>{"selectFolder 0F8FAD5B-D9CB-469F-A165-70867728950E"});
}

TEST_F(DispatcherTest, EachTypeIsCheckedAndAnsweredOrHandedToItsOwner) {
  const std::string token(64, 'c');
  struct Case {
    const char* name;
    Json message;
    std::optional<Json> answer;  // [success, payload]; none: no answer from the dispatcher itself
    std::vector<std::string> calls;
  };
  // Value checks are strict: a boolean must be a JSON boolean, not "true" or 1; a duration of 3.0
  // passes but 1.5 does not; the diagnostic must be an object; and a job id of 32 lower-case
  // characters passes while upper case or 31 characters fail.
  const std::vector<Case> cases = {
      {"set-app-locale with a number",
       message("set-app-locale", {{"locale", 5}}),
       Json{false, "APP_LOCALE_REJECTED"},
       {}},
      {"set-app-locale without locale", message("set-app-locale"), Json{false, "APP_LOCALE_REJECTED"}, {}},
      {"select-folder", message("select-folder"), std::nullopt, {std::string("selectFolder ") + kId}},
      {"check-for-updates", message("check-for-updates"), std::nullopt, {std::string("checkForUpdates ") + kId}},
      {"install-update", message("install-update"), std::nullopt, {std::string("installUpdate ") + kId}},
      {"telemetry-preference",
       message("telemetry-preference"),
       Json{true, {{"enabled", true}, {"deletionRequested", false}}},
       {}},
      {"set-telemetry-preference true",
       message("set-telemetry-preference", {{"enabled", true}}),
       Json{true, {{"enabled", true}}},
       {"setEnabled 1"}},
      {"set-telemetry-preference with a string",
       message("set-telemetry-preference", {{"enabled", "true"}}),
       Json{false, "The telemetry preference was rejected."},
       {}},
      {"set-telemetry-preference with 1",
       message("set-telemetry-preference", {{"enabled", 1}}),
       Json{false, "The telemetry preference was rejected."},
       {}},
      {"delete-telemetry-history",
       message("delete-telemetry-history"),
       Json{true, {{"enabled", true}, {"deletionRequested", true}}},
       {}},
      {"record-feature accepted",
       message("record-feature", {{"feature", "accepted"}, {"outcome", "ok"}, {"durationSeconds", 0}}),
       Json{true, nullptr},
       {"recordFeature accepted 0"}},
      {"record-feature 3.0 with diagnostic",
       message("record-feature",
               {{"feature", "accepted"}, {"outcome", "ok"}, {"durationSeconds", 3.0}, {"diagnostic", {{"a", 1}}}}),
       Json{true, nullptr},
       {R"(recordFeature accepted 3 {"a":1})"}},
      {"record-feature not accepted",
       message("record-feature", {{"feature", "x"}, {"outcome", "ok"}, {"durationSeconds", 2}}),
       Json{false, "The anonymous product event was rejected."},
       {"recordFeature x 2"}},
      {"record-feature without durationSeconds",
       message("record-feature", {{"feature", "x"}, {"outcome", "ok"}}),
       Json{false, "The anonymous product event was rejected."},
       {}},
      {"record-feature with 1.5",
       message("record-feature", {{"feature", "x"}, {"outcome", "ok"}, {"durationSeconds", 1.5}}),
       Json{false, "The anonymous product event was rejected."},
       {}},
      {"record-feature with a diagnostic string",
       message("record-feature", {{"feature", "x"}, {"outcome", "ok"}, {"durationSeconds", 1}, {"diagnostic", "d"}}),
       Json{false, "The anonymous product event was rejected."},
       {}},
      {"pending-league-join", message("pending-league-join"), Json{true, {{"period_id", "D-20260101T000000Z"}}}, {}},
      {"submit-league",
       message("submit-league", {{"join", {{"period_id", "D-20260101T000000Z"}}}, {"selectionTokens", {token}}}),
       std::nullopt,
       {std::string("measureLeague ") + kId + " 1"}},
      {"submit-league with 33 tokens",
       message("submit-league", {{"join", {{"period_id", "D-20260101T000000Z"}}},
                                 {"selectionTokens", Json(std::vector<std::string>(33, token))}}),
       Json{false, "The League pass was rejected."},
       {}},
      {"submit-league with a 63-digit token",
       message("submit-league",
               {{"join", {{"period_id", "D-20260101T000000Z"}}}, {"selectionTokens", {token.substr(1)}}}),
       Json{false, "The League pass was rejected."},
       {}},
      {"submit-league with another period",
       message("submit-league", {{"join", {{"period_id", "D-20260102T000000Z"}}}, {"selectionTokens", Json::array()}}),
       Json{false, "The League pass was rejected."},
       {}},
      {"league-heartbeat", message("league-heartbeat"), std::nullopt, {std::string("heartbeat ") + kId}},
      {"restart-application", message("restart-application"), std::nullopt, {std::string("restartApplication ") + kId}},
      {"download-job",
       message("download-job", {{"jobId", std::string(32, 'e')}}),
       std::nullopt,
       {"downloadJob " + std::string(32, 'e')}},
      {"download-job upper case",
       message("download-job", {{"jobId", std::string(32, 'E')}}),
       Json{false, "The download request was rejected."},
       {}},
      {"download-job of 31 digits",
       message("download-job", {{"jobId", std::string(31, 'e')}}),
       Json{false, "The download request was rejected."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so each case's expected calls stand alone.
    ports_->calls.clear();
    dispatcher_->receive(c.message.dump());
    const auto given = answers();
    // RecordingPorts never call a Reply, so any answer seen here comes from the dispatcher itself.
    if (c.answer) {
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0], (Json{kId, (*c.answer)[0], (*c.answer)[1]}));
    } else {
      EXPECT_TRUE(given.empty());
    }
    EXPECT_EQ(ports_->calls, c.calls);
  }
}

// Every request word of the table, whether its owners succeed, fail, answer what cannot be written
// or are missing (all, or one at a time), and whether its payload passes its check or is left out,
// gets one answer: none stays pending, and a run without one port still answers the others.
TEST_F(DispatcherTest, EveryRequestWordGetsExactlyOneAnswer) {
  // A payload that passes each word's check; a word not listed takes none. A new word whose payload
  // is missing here shows up as a failure of the first row.
  const std::map<std::string_view, Json> passing = {
      {"set-app-locale", {{"locale", "de"}}},
      {"set-telemetry-preference", {{"enabled", true}}},
      {"record-feature", {{"feature", "x"}, {"outcome", "ok"}, {"durationSeconds", 0}}},
      {"download-job", {{"jobId", std::string(32, 'e')}}},
      {"submit-league", {{"join", Json::object()}, {"selectionTokens", Json::array()}}},
  };
  // The port that owns each word; the dispatcher answers "set-app-locale" itself.
  const std::map<std::string_view, std::string_view> ownerOf = {
      {"set-app-locale", "dispatcher"},
      {"select-folder", "native"},
      {"download-job", "native"},
      {"check-for-updates", "updates"},
      {"install-update", "updates"},
      {"telemetry-preference", "telemetry"},
      {"set-telemetry-preference", "telemetry"},
      {"delete-telemetry-history", "telemetry"},
      {"record-feature", "telemetry"},
      {"pending-league-join", "league"},
      {"submit-league", "league"},
      {"league-heartbeat", "league"},
      {"restart-application", "application"},
  };
  // Guards the map keys: a misspelled word here would otherwise never be looked up and the test
  // would pass silently.
  for (const auto& pass : passing) {
    const std::string_view word = pass.first;
    EXPECT_TRUE(std::ranges::any_of(requestKinds(), [&](const RequestKind& kind) { return kind.word == word; }))
        << word;
  }
  // The text for any owner missing from the run, whichever port it is, even for download-job,
  // which has its own rejection text.
  const std::string ownerAbsent = "The native request was rejected.";
  struct Owners {
    const char* name;
    Answering answering;
    std::set<std::string_view> missing;  // the ports the run lacks
    // Of the answer to a passing payload from a port the run has, when every word has the same.
    std::optional<bool> success;
  };
  // Fail and withBytes give no single success, because answers differ between words:
  // set-app-locale is answered by the dispatcher, and telemetry-preference succeeds even when the
  // owners fail.
  const Owners rows[] = {
      {"control: the owners succeed", Answering::succeed, {}, true},
      {"the owners fail", Answering::fail, {}, std::nullopt},
      {"the owners answer bytes that are not UTF-8", Answering::withBytes, {}, std::nullopt},
      {"the owners are missing", Answering::succeed, {"telemetry", "updates", "league", "application", "native"}, true},
      {"only telemetry is missing", Answering::succeed, {"telemetry"}, true},
      {"only updates are missing", Answering::succeed, {"updates"}, true},
      {"only the League is missing", Answering::succeed, {"league"}, true},
      {"only the application is missing", Answering::succeed, {"application"}, true},
      {"only the native requests are missing", Answering::succeed, {"native"}, true},
  };
  // The answers to one request of `kind`.
  auto ask = [this](const RequestKind& kind, Json body) {
    body["type"] = kind.word;
    body["id"] = kId;
    dispatcher_->receive(body.dump());
    return answers();
  };
  for (const Owners& row : rows) {
    // A new dispatcher for each row; ports_ keeps the RecordingPorts from SetUp, which this test
    // does not read.
    dispatcher_ = makeDispatcher(runtime(), portsWithout(std::make_shared<AnsweringPorts>(row.answering), row.missing));
    for (const RequestKind& kind : requestKinds()) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::string(kind.word));
      // A new request kind without a known owner stops the row here instead of being checked
      // against no rule.
      ASSERT_TRUE(ownerOf.contains(kind.word)) << "a word whose owner this test does not know";
      const auto sample = passing.find(kind.word);
      const auto given = ask(kind, sample == passing.end() ? Json::object() : sample->second);
      ASSERT_EQ(given.size(), 1u);
      EXPECT_EQ(given[0][0], kId);
      // The "dispatcher" owner is never in a row's missing set, so set-app-locale always takes the
      // other branches.
      if (row.missing.contains(ownerOf.at(kind.word))) {
        EXPECT_EQ(given[0], (Json{kId, false, ownerAbsent}));
      } else if (row.success) {
        EXPECT_EQ(given[0][1], *row.success) << given[0];
      }
      if (sample != passing.end()) {
        // An empty payload must also get exactly one answer, whether a rejection or the owner's
        // reply.
        EXPECT_EQ(ask(kind, Json::object()).size(), 1u) << "without its payload";
      }
    }
  }
}

// An owner's answer that cannot be written as JSON becomes a failure with the request's rejection
// text, or "The native request was rejected." for a request that has none, so the page settles.
TEST_F(DispatcherTest, AnswersThatCannotBeWrittenBecomeFailures) {
  // Bytes FF FE are not valid UTF-8, so any answer naming this folder cannot be written as JSON.
  const std::string folder = "/home/u/Downloads \xff\xfe";
  struct Case {
    const char* name;
    const char* word;
    bool success;
    Json payload;  // the native port's answer
    Json answer;   // [success, payload] as the page gets it
  };
  // An unwritable answer from download-job becomes its own rejection text, whether it was a
  // success or a failure; select-folder has no rejection text of its own, so it gets the native
  // one.
  const Case cases[] = {
      {"control: an export saved under a UTF-8 path",
       "download-job",
       true,
       {{"filename", "r.zip"}, {"path", "/home/u/Downloads/r.zip"}},
       {true, {{"filename", "r.zip"}, {"path", "/home/u/Downloads/r.zip"}}}},
      {"an export saved in a folder named with bytes FF FE",
       "download-job",
       true,
       {{"filename", "r.zip"}, {"path", folder + "/r.zip"}},
       {false, "The download request was rejected."}},
      {"an export failure naming that folder",
       "download-job",
       false,
       "Could not write " + folder,
       {false, "The download request was rejected."}},
      {"control: a registered folder", "select-folder", true, {{"name", "Chosen"}}, {true, {{"name", "Chosen"}}}},
      {"a folder answer naming that folder",
       "select-folder",
       true,
       {{"name", folder}},
       {false, "The native request was rejected."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = std::make_shared<AnsweringPorts>(Answering::succeed);
    dispatcher_ = makeDispatcher(runtime(), {.telemetry = all,
                                             .updates = all,
                                             .league = all,
                                             .application = all,
                                             .native = std::make_shared<FixedNative>(c.success, c.payload)});
    // Both words get a jobId; the select-folder control row shows that the extra field does not
    // refuse it.
    dispatcher_->receive(message(c.word, {{"jobId", std::string(32, 'e')}}).dump());
    EXPECT_EQ(answers(), (std::vector<Json>{{kId, c.answer[0], c.answer[1]}}));
  }
}

TEST_F(DispatcherTest, FailingOwnersAnswerWithTheirTexts) {
  ports_->saveSucceeds = false;
  ports_->deletionSucceeds = false;
  dispatcher_->receive(message("set-telemetry-preference", {{"enabled", false}}).dump());
  dispatcher_->receive(message("delete-telemetry-history").dump());
  // Answers keep the order the messages were received in, and a failed save or deletion has a text
  // distinct from the rejection texts.
  EXPECT_EQ(answers(), (std::vector<Json>{{kId, false, "The telemetry preference could not be saved."},
                                          {kId, false, "Analytics history could not be deleted."}}));
}

TEST_F(DispatcherTest, LanguageChangeSavesReplacesTheScriptAndAnswers) {
  struct Case {
    const char* locale;
    std::optional<std::string> saved;
    Json answer;
  };
  // Locales are matched by exact case: "DE", "de-DE" and "zh-hant" are refused with
  // APP_LOCALE_SAVE_FAILED, while a non-string locale gives APP_LOCALE_REJECTED.
  const Case cases[] = {
      {"DE", std::nullopt, {kId, false, "APP_LOCALE_SAVE_FAILED"}},
      {"de-DE", std::nullopt, {kId, false, "APP_LOCALE_SAVE_FAILED"}},
      {"zh-hant", std::nullopt, {kId, false, "APP_LOCALE_SAVE_FAILED"}},
      {"de", R"({"locale":"de"})", {kId, true, {{"locale", "de"}}}},
      {"zh-Hant", R"({"locale":"zh-Hant"})", {kId, true, {{"locale", "zh-Hant"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    // Cleared per case, so the size check counts only this change's script.
    page_.scripts.clear();
    dispatcher_->receive(message("set-app-locale", {{"locale", c.locale}}).dump());
    EXPECT_EQ(answers(), std::vector<Json>{c.answer});
    if (!c.saved) {
      EXPECT_TRUE(page_.scripts.empty());
      continue;
    }
    EXPECT_EQ(savedFile(), c.saved);
    struct stat status {};
    ASSERT_EQ(::stat((folder_.path() / "app-locale.v1.json").c_str(), &status), 0);
    // Masking with 07777 keeps the special bits as well as the permission bits, so the file must
    // be exactly owner read and write.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(page_.scripts.size(), 1u);
    EXPECT_NE(page_.scripts[0].find(std::string(R"("appLocale":")") + c.locale + "\""), std::string::npos);
    // One entry in the state folder means the saved file and nothing written next to it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);  // no temporary left
  }
}

// A script that cannot be built must not leave a language saved behind a failure answer.
TEST_F(DispatcherTest, LanguageIsNotSavedWhenTheScriptCannotBeBuilt) {
  RuntimeObject broken = runtime();
  // 0xC3 must be followed by a continuation byte, and "(" is not one, so the version cannot be
  // written into the page script.
  broken.version = "\xc3(";
  dispatcher_ = makeDispatcher(broken);
  dispatcher_->receive(message("set-app-locale", {{"locale", "fr"}}).dump());
  EXPECT_EQ(answers(), (std::vector<Json>{{kId, false, "APP_LOCALE_SAVE_FAILED"}}));
  // The locale file is absent, so building the script precedes saving it.
  EXPECT_EQ(savedFile(), std::nullopt);
  EXPECT_TRUE(page_.scripts.empty());
}

TEST_F(DispatcherTest, ResolveRunsOnTheMainQueueAndOnlyWhileTheDispatcherLives) {
  dispatcher_->resolve(kId, true, nullptr);
  // resolve only posts to the main queue; the page sees nothing until answers() runs it.
  EXPECT_TRUE(page_.evaluated.empty());  // nothing before the main queue runs
  // A non-UUID id goes to automaticRequestAnswered rather than the page, so it has no entry in the
  // answers below.
  dispatcher_->resolve("automatic-league-1234", true, {{"ok", true}});
  dispatcher_->resolve(kId, true, "\xff");  // not UTF-8: a failure in its place
  // When the payload cannot be written, the text given as the fourth argument is used in the
  // failure instead of the native one.
  dispatcher_->resolve(kId, true, {{"path", "\xff"}}, {{}, "DOWNLOAD_REFUSED"});
  // With no id that can be written there is no answer and no port call.
  dispatcher_->resolve("\xff", true, nullptr);  // an identifier that cannot be written: dropped
  EXPECT_EQ(answers(), (std::vector<Json>{{kId, true, nullptr},
                                          {kId, false, "The native request was rejected."},
                                          {kId, false, "DOWNLOAD_REFUSED"}}));
  EXPECT_EQ(ports_->calls, std::vector<std::string>{"automaticRequestAnswered automatic-league-1234"});

  Reply late = dispatcher_->replyFor(kId);
  // Queued but not run before the dispatcher is released.
  dispatcher_->resolve(kId, false, "queued before the end");
  dispatcher_.reset();
  // A reply used after the dispatcher is gone; neither it nor the resolve queued above reaches the
  // page when the queue runs.
  late(true, nullptr);
  EXPECT_TRUE(answers().empty());
}

}  // namespace
}  // namespace vorlune::desktop::bridge
