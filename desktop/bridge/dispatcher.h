#pragma once
// The bridge dispatcher: every message the page posts arrives here on the main thread, is parsed
// into a host request (or dropped unanswered), checked, and handed to the port that owns its type.
// Every answer to the page goes through `resolve`, which evaluates the page's resolver on the main
// queue.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "desktop/bridge/host_script.h"
#include "desktop/bridge/ports.h"
#include "platform/files/directory.h"
#include "platform/queue/serial_queue.h"

namespace vorlune::desktop::bridge {

inline constexpr std::string_view kAutomaticLeaguePrefix = "automatic-league-";

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  using StateDirectory = std::function<Result<platform::Directory, SystemError>()>;
  struct Setup {
    RuntimeObject runtime;
    StateDirectory stateDirectory;
    platform::SerialQueue* mainQueue = nullptr;  // the GTK main loop's queue
    BridgePage* page = nullptr;                  // outlives the dispatcher
    BridgePorts ports;
  };
  static std::shared_ptr<Dispatcher> create(Setup setup);

  // The script for a new web view, from the language saved now.
  Result<std::string, HostError> userScript() const;
  // One message the page posted, as JSON text (main thread).
  void receive(std::string_view body);
  // Answers the request `id` (any thread). Identifiers or payloads that cannot be written as JSON
  // are dropped; the page's promise then stays pending.
  void resolve(const std::string& id, bool success, json::Json payload);
  Reply replyFor(std::string id) { return Reply(std::move(id), weak_from_this()); }

 private:
  explicit Dispatcher(Setup setup) : setup_(std::move(setup)) {}
  void dispatch(const HostRequest& request);
  void changeLanguage(const Reply& reply, const std::string& locale);
  void recordFeature(const Reply& reply, const RecordFeature& event);
  void deleteTelemetryHistory(const Reply& reply);
  void submitLeague(const Reply& reply, const SubmitLeague& submission);

  Setup setup_;
};

// The resolver call for an answer; none when the identifier or the payload cannot be written as JSON.
std::optional<std::string> resolverCall(const std::string& id, bool success, const json::Json& payload);

}  // namespace vorlune::desktop::bridge
