// Check and install over HTTPS against the maker's stand-in web site, with the real download into
// a private file and the real detached launch of a recording updater.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "tests/desktop-update/update_harness.h"
#include "tests/maker-services/maker_stand_in.h"

namespace vorlune::desktop::update {
namespace {

namespace fs = std::filesystem;

// Collects, in order, the remainder of every line that begins with prefix. The fake updater writes
// one "arg " or "env " line per item.
std::vector<std::string> linesOf(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

TEST(UpdateEndToEndTest, InstallStartsTheStagedUpdaterWithItsArgumentsAndSessionEnvironment) {
  testing::MakerStandIn site(MAKER_TEST_CA);
  testing::UpdateHarness h;
  h.services = MakerServices{"127.0.0.1:1", site.host(), fs::path(MAKER_TEST_CA) / "ca.pem"};
  // The recording updater replaces the harness's script, so the real launch leaves a record in the
  // updates folder.
  testing::writeFile(h.resources() / "VorluneUpdater", testing::readFile(FAKE_UPDATER), fs::perms(0755));
  h.setManifest(testing::signedManifest(h.services.webSiteUrl("/api/downloads/macos"), sha256_hex(h.image),
                                        static_cast<std::int64_t>(h.image.size())));
  site.reply("/updates/macos-arm64.json", 200, h.manifestReply.body);
  site.reply("/api/downloads/macos", 200, h.image);

  platform::CurlHttpClient http({h.services.caFile});
  auto setup = h.setup();
  // With these callbacks null, the client launches for real and reads this process's environment.
  // The setenv calls that follow put DISPLAY, which must reach the updater, and a secret, which
  // must not.
  setup.launch = nullptr;       // the real detached launch
  setup.environment = nullptr;  // this process's environment
  ::setenv("DISPLAY", ":42", 1);
  ::setenv("VORLUNE_TEST_SECRET", "must-not-pass", 1);
  auto client = UpdateClient::create(setup, http, h.telemetry, h.network, h.main);

  client->checkForUpdates(h.recorder());
  client->installUpdate(h.recorder());
  // A single runReady runs both queued jobs in order, giving the check answer and then the install
  // answer.
  h.network.runReady();
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_TRUE(h.answers[0].first) << h.answers[0].second;
  EXPECT_EQ(h.answers[0].second["latest_build"], 42);
  ASSERT_TRUE(h.answers[1].first) << h.answers[1].second;
  EXPECT_EQ(h.telemetry.events,
            (std::vector<std::string>{"update_check started", "update_check available", "update_download started",
                                      "update_download completed", "update_install started"}));

  const fs::path record = h.updates() / "launch-record.txt";
  // This polls up to 12,000 × 10 ms = 120 s. The updater writes a ".part" file and renames it, so
  // once the record exists it is complete.
  for (int i = 0; i < 12'000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string text = testing::readFile(record);
  // The harness's application has another process id; the real one is what the updater waits for.
  std::vector<std::string> recorded = linesOf(text, "arg ");
  // The 17 arguments include argv[0], the staged updater's own path.
  ASSERT_EQ(recorded.size(), 17u) << text;
  recorded[2] = std::to_string(::getpid());
  EXPECT_EQ(recorded, h.expectedUpdaterArguments(std::to_string(::getpid())));

  const std::vector<std::string> environment = linesOf(text, "env ");
  // PATH must come first, and every variable name must be on the allowed list.
  EXPECT_EQ(environment.front(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "DISPLAY=:42"), environment.end());
  for (const std::string& entry : environment) {
    const std::string name = entry.substr(0, entry.find('='));
    static const std::vector<std::string> allowed = {"PATH",
                                                     "DISPLAY",
                                                     "XAUTHORITY",
                                                     "WAYLAND_DISPLAY",
                                                     "XDG_RUNTIME_DIR",
                                                     "DBUS_SESSION_BUS_ADDRESS",
                                                     "HOME",
                                                     "LANG",
                                                     "LANGUAGE",
                                                     "LC_ALL",
                                                     "LC_MESSAGES",
                                                     "XDG_DATA_HOME",
                                                     "XDG_CACHE_HOME",
                                                     "XDG_STATE_HOME",
                                                     "XDG_DOWNLOAD_DIR"};
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << entry;
  }

  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/api/downloads/macos");
  EXPECT_EQ(requests[2].headers.at("x-vorlune-download-source"), "app_update");
  EXPECT_EQ(requests[2].headers.at("accept"), "application/x-apple-diskimage");
}

}  // namespace
}  // namespace vorlune::desktop::update
