#pragma once
// The bridge dispatcher: every message the page posts arrives here on the main thread, is parsed
// into a host request (or dropped unanswered), checked, and handed to the handler of its kind,
// which answers it or hands it to the port that owns it (request_table.cpp); a request whose owner
// is absent is answered with a failure at once. Every answer to the page goes through `resolve`,
// which evaluates the page's resolver on the main queue, and an answer that cannot be written
// becomes a failure, so every request the page can make is answered.
#include <functional>
#include <memory>
#include <optional>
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

using StateDirectory = std::function<Result<platform::Directory, SystemError>()>;

// What the dispatcher and the requests' handlers act on.
struct DispatcherSetup {
  RuntimeObject runtime;
  StateDirectory stateDirectory;
  platform::SerialQueue* mainQueue = nullptr;  // the GTK main loop's queue
  BridgePage* page = nullptr;                  // outlives the dispatcher
  BridgePorts ports;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  static std::shared_ptr<Dispatcher> create(DispatcherSetup setup);

  // The script for a new web view, from the language saved now.
  Result<std::string, HostError> userScript() const;
  // One message the page posted, as JSON text (main thread).
  void receive(std::string_view body);
  // Answers the request `id` (any thread). An answer that cannot be written as JSON (text that is
  // not UTF-8, such as a path of other bytes) is answered false with `unwritable`, or with "The
  // native request was rejected." when that is empty. An identifier that cannot be written is
  // dropped; a page request always has one that can (a UUID).
  void resolve(const std::string& id, bool success, json::Json payload, const AnswerText& unwritable = {});
  // The reply to the request `id`; `unwritable` is its kind's rejection text.
  Reply replyFor(std::string id, AnswerText unwritable = {}) {
    return Reply(std::move(id), unwritable, weak_from_this());
  }

 private:
  explicit Dispatcher(DispatcherSetup setup) : setup_(std::move(setup)) {}

  DispatcherSetup setup_;
};

// The resolver call for an answer; none when the identifier or the payload cannot be written as JSON.
std::optional<std::string> resolverCall(const std::string& id, bool success, const json::Json& payload);

}  // namespace vorlune::desktop::bridge
