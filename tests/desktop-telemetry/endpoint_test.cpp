// The update status report over real HTTPS (libcurl) to the maker's stand-in on loopback: what
// arrives there, and the status file's fate after each answer.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/telemetry/telemetry.h"
#include "platform/queue/manual_queue.h"
#include "platform/queue/thread_queue.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::desktop::telemetry {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Runs Telemetry twice against maker, a local HTTPS server that records each request and answers
// /api/telemetry with a chosen status. A status file reporting a failed update must survive a 500
// and be gone after a 202. The first run writes an event_id into the file, and the second report
// must carry that same id. Each run builds its own network ThreadQueue and Telemetry, waits until
// maker has seen a given number of requests, and then lets both go out of scope.
TEST(TelemetryEndpoint, StatusReportReachesTheWebSiteAndTheFileGoesOnlyAfterItWasAccepted) {
  std::string pattern = (fs::temp_directory_path() / "vorlune-telemetry-endpoint-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the folder it created.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path state = pattern;
  fs::create_directories(state / "updates");
  const fs::path statusFile = state / "updates" / "update-status.json";
  // The file has no event_id, so the first report has to create one and store it back.
  std::ofstream(statusFile) << Json{
      {"format", "vorlune-update-status"},
      {"schema", 1},
      {"status", "failed"},
      {"version", "2.0.0"},
      {"build", 7},
      {"message", "no"}}.dump(2);

  testing::MakerStandIn maker(MAKER_TEST_CA);
  // The first field's host is never contacted here; only maker.host() and the test CA file are
  // used.
  MakerServices services{"unused.invalid", maker.host(), fs::path(MAKER_TEST_CA) / "ca.pem"};
  platform::CurlHttpClient http({services.caFile});
  platform::ManualClock clock;
  platform::ManualQueue main(clock);
  // total is cumulative because maker.requests() is never cleared: 2 requests after the first run
  // and 4 after the second. status is the reply maker gives every request in that run.
  auto run = [&](int status, std::size_t total) {
    maker.reply("/api/telemetry", status, "{}");
    platform::ThreadQueue network("telemetry-test");
    auto folder = platform::Directory::open(state.string());
    ASSERT_TRUE(folder);
    Environment environment{http,
                            main,
                            network,
                            clock,
                            [] { return std::int64_t{0}; },
                            [] { return false; },
                            Endpoint::of(services),
                            AppVersion{"1.0.0", 1}};
    auto telemetry = Telemetry::create(std::move(*folder), std::move(environment));
    ASSERT_TRUE(telemetry);
    (*telemetry)->start();
    // The poll gives up after 4800 × 25 ms, that is 120 s at most, so a missing request fails the
    // assertions instead of hanging.
    for (int i = 0; i < 4800 && maker.requests().size() < total; ++i) std::this_thread::sleep_for(25ms);
  };  // the network queue finishes the request under way before it goes

  run(500, 2);
  ASSERT_TRUE(fs::exists(statusFile));
  // After the 500 the file still exists and now carries the event_id that the first report sent.
  const std::string kept = Json::parse(std::ifstream(statusFile))["event_id"];
  run(202, 4);
  EXPECT_FALSE(fs::exists(statusFile));

  const auto requests = maker.requests();
  std::vector<Json> reports;
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/telemetry");
    EXPECT_EQ(request.headers.at("origin"), "https://" + maker.host());
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    const Json event = Json::parse(request.body);
    // Only update events are compared. Any other request is still checked for method, target and
    // headers.
    if (event["event_type"] == "update") reports.push_back(event);
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["event_id"], kept);
  EXPECT_EQ(reports[1]["event_id"], kept);
  // The outcome is the file's "status" value, copied into the report.
  EXPECT_EQ(reports[1]["outcome"], "failed");
  fs::remove_all(state);
}

}  // namespace
}  // namespace vorlune::desktop::telemetry
