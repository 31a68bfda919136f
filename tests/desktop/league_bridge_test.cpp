// The page's League requests through the real dispatcher into the League client and back.
#include <gtest/gtest.h>

#include "desktop/bridge/dispatcher.h"
#include "desktop/league/bridge_port.h"
#include "tests/desktop/league_support.h"

namespace vorlune::testing {
namespace {

// ask stamps every message with this fixed id so resolved() can build the exact script the page
// should receive.
constexpr const char* kId = "6f1c2e3d-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

// Page records every script the dispatcher evaluates and ignores user-script replacement.
struct Page final : desktop::bridge::BridgePage {
  std::vector<std::string> evaluated;
  void evaluate(const std::string& script) override { evaluated.push_back(script); }
  void replaceUserScript(const std::string&) override {}
};

class LeagueBridgeTest : public ::testing::Test {
 protected:
  LeagueBridgeTest() {
    // The product service accepts submissions with entry e-7, which the successful submit below
    // expects to see.
    ground_.maker.reply("/v1/league/submissions", 200, R"({"entry_id":"e-7"})");
    // Only the League port is wired in and every other port is null, so these tests reach nothing
    // but the League client.
    dispatcher_ = desktop::bridge::Dispatcher::create(
        {{"http://127.0.0.1:5000", std::string(64, 'e'), "1.0.0", 1, "installed", false},
         [] { return platform::Directory::open("/tmp"); },
         &ground_.main,
         &page_,
         {.telemetry = nullptr,
          .updates = nullptr,
          .league = std::make_shared<desktop::league::BridgePort>(ground_.client),
          .application = nullptr,
          .native = nullptr}});
  }
  // The answer the page got for one message.
  std::string ask(Json message) {
    message["id"] = kId;
    page_.evaluated.clear();
    dispatcher_->receive(message.dump());
    // settle runs the queued work, so the asynchronous answer is evaluated before the count is
    // checked. Each message must produce exactly one script.
    ground_.settle();
    EXPECT_EQ(page_.evaluated.size(), 1u);
    return page_.evaluated.empty() ? "" : page_.evaluated.back();
  }
  static std::string resolved(bool success, const Json& payload) {
    return "window.__vorluneNativeResolve(\"" + std::string(kId) + "\", " + (success ? "true" : "false") + ", " +
           payload.dump() + ");";
  }

  LeagueGround ground_;
  Page page_;
  std::shared_ptr<desktop::bridge::Dispatcher> dispatcher_;
};

TEST_F(LeagueBridgeTest, ThePendingPassIsReadUntilAnEntryUsesIt) {
  const Json pending = {{"type", "pending-league-join"}};
  EXPECT_EQ(ask(pending), resolved(true, nullptr));
  const Json submit = {
      {"type", "submit-league"}, {"join", desktop::league::joinObject(pass())}, {"selectionTokens", Json::array()}};
  // With no pending pass the entry is refused before any measurement, which the empty metrics log
  // on the next line confirms.
  EXPECT_EQ(ask(submit), resolved(false, "The League pass was rejected.")) << "no pass yet";
  EXPECT_TRUE(ground_.service.requests("/api/v1/league/metrics").empty());

  ground_.pending = pass();
  EXPECT_EQ(ask(pending), resolved(true, desktop::league::joinObject(pass())));
  // Reading the pending pass twice returns it both times. Only a successful entry clears it, as
  // the last ask shows.
  EXPECT_EQ(ask(pending), resolved(true, desktop::league::joinObject(pass())));
  EXPECT_EQ(ask(submit), resolved(true, Json{{"entry_id", "e-7"}}));
  EXPECT_EQ(ask(pending), resolved(true, nullptr));
}

TEST_F(LeagueBridgeTest, HeartbeatAnswersReachThePage) {
  ground_.maker.reply("/v1/league/heartbeats", 200, "{}");
  EXPECT_EQ(ask({{"type", "league-heartbeat"}}), resolved(true, Json{{"status", "peer-online"}}));
  // A 404 from the enrollment endpoint is still answered as success, but with the status
  // enrollment-inactive.
  ground_.service.script({{"league_enrollment", {{"status", 404}}}});
  EXPECT_EQ(ask({{"type", "league-heartbeat"}}), resolved(true, Json{{"status", "enrollment-inactive"}}));
}

}  // namespace
}  // namespace vorlune::testing
