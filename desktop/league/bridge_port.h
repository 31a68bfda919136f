/*
 * Adapts a LeagueClient to the bridge's LeaguePort. Each call forwards to the shared client. Calls
 * that answer later wrap the bridge's Reply in the client's Answer through relay, and the
 * submitted selection tokens become the client's submission.
 */
#pragma once
// The page's League requests as the bridge hands them over, after its own payload checks.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/bridge/ports.h"
#include "desktop/league/league_client.h"

namespace vorlune::desktop::league {

class BridgePort final : public bridge::LeaguePort {
 public:
  explicit BridgePort(std::shared_ptr<LeagueClient> client) : client_(std::move(client)) {}
  json::Json pendingJoinPayload() override { return client_->pendingJoinPayload(); }
  bool isPendingPass(const json::Json& join) override { return client_->isPendingPass(join); }
  void measureLeague(bridge::Reply reply, std::vector<std::string> selectionTokens) override {
    client_->submit(std::move(selectionTokens), relay(std::move(reply)));
  }
  void heartbeat(bridge::Reply reply) override { client_->heartbeat(relay(std::move(reply))); }
  void automaticRequestAnswered(const std::string& id) override { client_->automaticEntryEnded(id); }

 private:
  // The lambda owns the moved Reply, so the answer can still run after this call returns.
  static Answer relay(bridge::Reply reply) {
    return [reply = std::move(reply)](bool success, json::Json payload) { reply(success, std::move(payload)); };
  }
  std::shared_ptr<LeagueClient> client_;
};

}  // namespace vorlune::desktop::league
