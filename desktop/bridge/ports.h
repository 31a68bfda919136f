#pragma once
// What the bridge asks of the rest of the application. The window, the telemetry, the updates, the
// League and the native panels fill these in; each answers every request it is handed through the
// Reply it is given, from any thread, once (later answers are ignored by the page).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop/bridge/host_request.h"

namespace vorlune::desktop::bridge {

class Dispatcher;

// The answer to one request. Safe to copy to any thread; does nothing once the dispatcher is gone.
class Reply {
 public:
  // `unwritable`: the request's rejection text, sent in place of an answer that cannot be written.
  Reply(std::string id, AnswerText unwritable, std::weak_ptr<Dispatcher> dispatcher)
      : id_(std::move(id)), unwritable_(unwritable), dispatcher_(std::move(dispatcher)) {}
  const std::string& id() const { return id_; }
  void operator()(bool success, json::Json payload) const;
  // Answers false with a localized text.
  void fail(const AnswerText& text) const;

 private:
  std::string id_;
  AnswerText unwritable_;
  std::weak_ptr<Dispatcher> dispatcher_;
};

// The window's web view; called on the main thread only.
class BridgePage {
 public:
  virtual ~BridgePage() = default;
  // Runs JavaScript in the page without waiting for or reading its result.
  virtual void evaluate(const std::string& script) = 0;
  // Removes every user script and adds this one; the page showing keeps its script until it loads again.
  virtual void replaceUserScript(const std::string& source) = 0;
};

class TelemetryPort {
 public:
  virtual ~TelemetryPort() = default;
  virtual json::Json preferencePayload(bool deletionRequested) = 0;
  // The new preference payload; none when the preference could not be saved.
  virtual std::optional<json::Json> setEnabled(bool enabled) = 0;
  virtual void deleteHistory(std::function<void(bool deleted)> completion) = 0;
  virtual void recordFeature(const RecordFeature& event, std::function<void(bool accepted)> completion) = 0;
};

class UpdatePort {
 public:
  virtual ~UpdatePort() = default;
  virtual void checkForUpdates(Reply reply) = 0;
  virtual void installUpdate(Reply reply) = 0;
};

class LeaguePort {
 public:
  virtual ~LeaguePort() = default;
  // The pending League pass as the page reads it (null when none).
  virtual json::Json pendingJoinPayload() = 0;
  // True when `join` is an object whose three strings equal the pending pass exactly.
  virtual bool isPendingPass(const json::Json& join) = 0;
  // Measures and submits with the pending pass (attempt 1).
  virtual void measureLeague(Reply reply, std::vector<std::string> selectionTokens) = 0;
  virtual void heartbeat(Reply reply) = 0;
  // The answer to one of the application's own automatic League requests, `id`, arrived (main thread).
  virtual void automaticRequestAnswered(const std::string& id) = 0;
};

class ApplicationPort {
 public:
  virtual ~ApplicationPort() = default;
  virtual void restartApplication(Reply reply) = 0;
};

// The requests that need the application's native powers: the folder panel and the export download.
class NativePort {
 public:
  virtual ~NativePort() = default;
  virtual void selectFolder(Reply reply) = 0;
  virtual void downloadJob(Reply reply, std::string jobId) = 0;
};

// The owners of the requests, written with designated members so each construction says which is
// which (`.league = ...`), and all five named: one left out is a missing-field warning, an error in
// this tree's build. A row of the request table calls exactly the port it is built from; a port that
// the run does not have (null) has its requests answered false at once.
struct BridgePorts {
  std::shared_ptr<TelemetryPort> telemetry;
  std::shared_ptr<UpdatePort> updates;
  std::shared_ptr<LeaguePort> league;
  std::shared_ptr<ApplicationPort> application;
  std::shared_ptr<NativePort> native;
};

}  // namespace vorlune::desktop::bridge
