// The update client against a scripted web site: the check answer, the manifest fetch, the download
// checks, staging, the updater's command line and environment, one install at a time, telemetry.
#include <gtest/gtest.h>

#include <functional>

#include "desktop/update/update_ports.h"  // compiled here: the adapters the application wires in
#include "tests/desktop-update/update_harness.h"

namespace vorlune::desktop::update {
namespace {

using testing::UpdateHarness;
namespace fs = std::filesystem;

// The fixed user-facing failure texts; the tests compare whole payloads against them, so different
// causes of one kind of failure must give the same words.
const json::Json kUnavailable = "The update service is temporarily unavailable.";
const json::Json kNoneAvailable = "No verified update is currently available.";
const json::Json kDownloadFailed = "The verified update could not be downloaded.";
const json::Json kVerificationFailed = "The downloaded update failed verification.";

TEST(UpdateCheckTest, AnswersWithTheElevenKeys) {
  UpdateHarness h;
  const auto [success, payload] = h.check();
  ASSERT_TRUE(success) << payload;
  // The running build 41 is below the manifest's build 42, so update_available is true. The sha256
  // and bytes fields come from the harness image, which ties the answer to what the manifest
  // declares.
  const json::Json expected = {{"current_version", "1.3.0"},
                               {"current_build", 41},
                               {"latest_version", "1.4.0"},
                               {"latest_build", 42},
                               {"update_available", true},
                               {"manual_install", false},
                               {"download_url", "https://vorlune.example/api/downloads/macos"},
                               {"sha256", sha256_hex(h.image)},
                               {"bytes", h.image.size()},
                               {"published_at", "2026-07-14T09:30:00Z"},
                               {"release_notes", {"Faster model downloads.", "League progress after restarts."}}};
  EXPECT_EQ(payload, expected);
  // A check logs "started" and then one outcome event; "available" here, "current" or "failed" in
  // the tests below.
  EXPECT_EQ(h.telemetry.events, (std::vector<std::string>{"update_check started", "update_check available"}));

  const auto requests = h.http.requests();
  // A check sends only the manifest GET, with an 8-second timeout; it never starts a download.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].url, "https://vorlune.example/updates/macos-arm64.json");
  EXPECT_EQ(requests[0].headers, (platform::HttpHeaders{{"Accept", "application/json"}}));
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(8));
}

TEST(UpdateCheckTest, OnlyAHigherBuildIsAnUpdate) {
  struct Row {
    const char* name;
    std::int64_t runningBuild;
    std::string runningVersion;
    bool available;
  };
  // Only the build decides availability: an update exists when the running build is strictly below
  // the manifest's 42. So build 7 at version 9.9.9 sees one, while build 50 at 1.0.0 and the equal
  // build 42 do not.
  const Row rows[] = {
      {"control: lower build", 41, "1.3.0", true},
      {"equal build", 42, "1.4.0", false},
      {"higher build, lower version", 50, "1.0.0", false},
      {"lower build, higher version", 7, "9.9.9", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateHarness h;
    h.application.build = row.runningBuild;
    h.application.version = row.runningVersion;
    const auto [success, payload] = h.check();
    ASSERT_TRUE(success);
    EXPECT_EQ(payload["update_available"], row.available);
    EXPECT_EQ(h.telemetry.events.back(), row.available ? "update_check available" : "update_check current");
    // When no update is available, install answers kNoneAvailable and adds no telemetry, so only
    // the check's two events remain.
    if (!row.available) {
      EXPECT_EQ(h.install(), std::make_pair(false, kNoneAvailable));
      EXPECT_EQ(h.telemetry.events.size(), 2u) << "an install that finds no update records nothing";
    }
  }
}

// A manifest body padded with spaces to `size` bytes (still the same JSON document).
std::string padded(std::string body, std::size_t size) {
  // The spaces go in before the last character, the object's closing brace, so the JSON still
  // parses the same and the length becomes exactly size. For example, a 1,000-byte body padded to
  // 32,768 gets 31,768 spaces. The size must be at least the body's length.
  body.insert(body.size() - 1, size - body.size(), ' ');
  return body;
}

TEST(UpdateCheckTest, EveryFetchFailureLooksTheSame) {
  struct Row {
    const char* name;
    std::function<void(UpdateHarness&)> change;
    bool accepted;
  };
  // The 32,768-byte body is accepted and the 32,769-byte one is not, which puts the manifest limit
  // at 32 KiB inclusive. Every rejected row, whether transport, status, parse, signature or
  // address, must give the same kUnavailable payload and end with "update_check failed".
  const Row rows[] = {
      {"control", [](UpdateHarness&) {}, true},
      {"body of 32,768 bytes", [](UpdateHarness& h) { h.manifestReply.body = padded(h.manifestReply.body, 32'768); },
       true},
      {"body of 32,769 bytes", [](UpdateHarness& h) { h.manifestReply.body = padded(h.manifestReply.body, 32'769); },
       false},
      {"status 404", [](UpdateHarness& h) { h.manifestReply.status = 404; }, false},
      {"status 204", [](UpdateHarness& h) { h.manifestReply.status = 204; }, false},
      {"empty body", [](UpdateHarness& h) { h.manifestReply.body.clear(); }, false},
      {"no connection", [](UpdateHarness& h) { h.manifestReply.failure = platform::HttpStatus::couldNotConnect; },
       false},
      {"time-out", [](UpdateHarness& h) { h.manifestReply.failure = platform::HttpStatus::timedOut; }, false},
      {"not JSON", [](UpdateHarness& h) { h.manifestReply.body = "<html>"; }, false},
      {"signed by another key",
       [](UpdateHarness& h) {
         auto m = h.manifest;
         // The canonical form is signed with an arbitrary other private key, so the signature
         // cannot verify against the key the client checks with.
         m.updateSignature = base64_encode(*platform::signEd25519(*canonical(m), std::array<std::uint8_t, 32>{1}));
         h.setManifest(m);
       },
       false},
      {"another download address",
       [](UpdateHarness& h) {
         // This row is re-signed with testing::sign, so the signature is valid and only the
         // download host differs. The client must still reject an address off the web site.
         auto m = h.manifest;
         m.downloadUrl = "https://mirror.example/api/downloads/macos";
         testing::sign(m);
         h.setManifest(m);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateHarness h;
    row.change(h);
    const auto [success, payload] = h.check();
    EXPECT_EQ(success, row.accepted);
    if (!row.accepted) {
      EXPECT_EQ(payload, kUnavailable);
      EXPECT_EQ(h.telemetry.events, (std::vector<std::string>{"update_check started", "update_check failed"}));
    }
  }
}

TEST(UpdateInstallTest, StagesStartsTheUpdaterAndQuitsHalfASecondLater) {
  UpdateHarness h;
  // Session variables mix here with PATH, LD_PRELOAD and a session token. The launch spec must
  // keep the session ones, drop the last two, and replace PATH with fixed system directories.
  h.environment = {{"DISPLAY", ":7"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
                   {"XDG_RUNTIME_DIR", "/run/user/0"},
                   {"HOME", "/home/someone"},
                   {"LANG", "de_DE.UTF-8"},
                   {"XDG_DATA_HOME", "/home/someone/data"},
                   {"PATH", "/opt/evil/bin"},
                   {"LD_PRELOAD", "/tmp/x.so"},
                   {"VORLUNE_SESSION_TOKEN", "secret"}};
  const auto [success, payload] = h.install();
  ASSERT_TRUE(success) << payload;
  EXPECT_EQ(payload, (json::Json{{"status", "installing"}, {"version", "1.4.0"}}));
  // No check events appear, yet two requests follow. Install fetches the manifest again itself,
  // then the image.
  EXPECT_EQ(h.telemetry.events, (std::vector<std::string>{"update_download started", "update_download completed",
                                                          "update_install started"}));

  const auto requests = h.http.requests();
  // The image request has a 600-second timeout and carries a source header next to the disk-image
  // Accept header.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].url, "https://vorlune.example/api/downloads/macos");
  EXPECT_EQ(requests[1].headers, (platform::HttpHeaders{{"Accept", "application/x-apple-diskimage"},
                                                        {"X-Vorlune-Download-Source", "app_update"}}));
  EXPECT_EQ(requests[1].timeout, std::chrono::seconds(600));

  // Staging locks down the updates folder (0700), the image (0600) and the updater (0700,
  // executable). The localization bundle is copied beside the updater.
  const fs::path updates = h.updates();
  EXPECT_EQ(testing::modeOf(updates), 0700u);
  EXPECT_EQ(testing::readFile(h.stagedImage()), h.image);
  EXPECT_EQ(testing::modeOf(h.stagedImage()), 0600u);
  EXPECT_EQ(testing::modeOf(updates / "VorluneUpdater"), 0700u);
  EXPECT_TRUE(fs::exists(updates / "VorluneUpdaterLocalization.bundle/en.lproj/Localizable.strings"));
  EXPECT_TRUE(fs::is_empty(h.root / "tmp")) << "the download's temporary file is removed";

  ASSERT_EQ(h.launches.size(), 1u);
  const platform::LaunchSpec& spec = h.launches[0];
  EXPECT_EQ(spec.program, (updates / "VorluneUpdater").string());
  EXPECT_EQ(spec.arguments, h.expectedUpdaterArguments("4242"));
  // The expected order is PATH first, then DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS.
  // This is not the order of h.environment, so the client writes variables in its own fixed order.
  EXPECT_EQ(spec.environment,
            (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "DISPLAY=:7", "XDG_RUNTIME_DIR=/run/user/0",
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/0/bus", "HOME=/home/someone",
                                      "LANG=de_DE.UTF-8", "XDG_DATA_HOME=/home/someone/data"}));

  // The quit fires exactly 500 ms after a successful install. At 499 ms nothing has happened; the
  // 500th millisecond fires it once.
  h.main.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(h.quits, 0);
  h.main.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(h.quits, 1);
}

TEST(UpdateInstallTest, DownloadResponseChecks) {
  struct Row {
    const char* name;
    std::function<void(UpdateHarness&)> change;
    bool accepted;
  };
  // The image reply moves to `elsewhere[url]`, and the download address answers with a redirect
  // there. A followed redirect therefore still finds the image, and only the redirect check
  // decides the row.
  const auto redirectTo = [](std::string url) {
    return [url](UpdateHarness& h) {
      h.elsewhere[url] = h.imageReply;
      h.imageReply = UpdateHarness::Reply{};
      h.imageReply.redirectTo = url;
    };
  };
  // A redirect is accepted only to the same host over https, on the default port (an explicit :443
  // is fine), with no user part. The response must declare its length, have status 200 exactly,
  // and match the manifest's byte count.
  const Row rows[] = {
      {"control", [](UpdateHarness&) {}, true},
      {"redirect on the web site over https", redirectTo("https://vorlune.example/files/1.4.0.dmg"), true},
      {"redirect with the default port written", redirectTo("https://vorlune.example:443/files/1.4.0.dmg"), true},
      {"redirect to another host", redirectTo("https://cdn.example/files/1.4.0.dmg"), false},
      {"redirect to a sub-domain", redirectTo("https://downloads.vorlune.example/files/1.4.0.dmg"), false},
      {"redirect to plain http on the web site", redirectTo("http://vorlune.example/files/1.4.0.dmg"), false},
      {"redirect to another port", redirectTo("https://vorlune.example:8443/files/1.4.0.dmg"), false},
      {"redirect with a user part", redirectTo("https://u@vorlune.example/files/1.4.0.dmg"), false},
      {"no declared length", [](UpdateHarness& h) { h.imageReply.declareLength = false; }, false},
      {"status 206", [](UpdateHarness& h) { h.imageReply.status = 206; }, false},
      {"status 404", [](UpdateHarness& h) { h.imageReply.status = 404; }, false},
      {"transfer failed", [](UpdateHarness& h) { h.imageReply.failure = platform::HttpStatus::transferFailed; }, false},
      {"shorter than the manifest says", [](UpdateHarness& h) { h.imageReply.body.pop_back(); }, false},
      {"longer than the manifest says", [](UpdateHarness& h) { h.imageReply.body += "x"; }, false},
      // The user's temporary folder is made on a fresh machine, and never written into when it is
      // open to others or a link to somewhere else.
      {"download folder missing", [](UpdateHarness& h) { fs::remove_all(h.root / "tmp"); }, true},
      {"download folder open to others",
       [](UpdateHarness& h) { fs::permissions(h.root / "tmp", fs::perms(0777), fs::perm_options::replace); }, false},
      {"download folder is a link",
       [](UpdateHarness& h) {
         // The temporary folder is replaced by a link to a private 0700 folder. The rejection
         // therefore rests on the link itself, not on its target's permissions.
         fs::remove_all(h.root / "tmp");
         fs::create_directory(h.root / "elsewhere");
         fs::permissions(h.root / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(h.root / "elsewhere", h.root / "tmp");
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateHarness h;
    row.change(h);
    const auto [success, payload] = h.install();
    EXPECT_EQ(success, row.accepted) << payload;
    EXPECT_EQ(h.launches.size(), row.accepted ? 1u : 0u);
    // A download failure happens before staging: the temporary file is gone and the updates folder
    // is never created.
    if (!row.accepted) {
      EXPECT_EQ(payload, kDownloadFailed);
      EXPECT_EQ(h.telemetry.events, (std::vector<std::string>{"update_download started", "update_download failed"}));
      EXPECT_TRUE(fs::is_empty(h.root / "tmp"));
      EXPECT_FALSE(fs::exists(h.updates()));
    }
  }
}

TEST(UpdateInstallTest, AnImageWithAnotherDigestIsRemoved) {
  UpdateHarness h;
  // With the length unchanged, the size checks pass and only the digest differs. The failure comes
  // after "update_install started", so verification belongs to the install step, and it removes
  // the staged image.
  h.imageReply.body = std::string(h.image.size(), 'x');  // the declared size is right
  EXPECT_EQ(h.install(), std::make_pair(false, kVerificationFailed));
  EXPECT_FALSE(fs::exists(h.stagedImage()));
  EXPECT_FALSE(fs::exists(h.updates() / "VorluneUpdater"));
  EXPECT_TRUE(h.launches.empty());
  EXPECT_EQ(h.telemetry.events, (std::vector<std::string>{"update_download started", "update_download completed",
                                                          "update_install started", "update_install failed"}));
}

TEST(UpdateInstallTest, StagingFailuresAnswerWithTheirText) {
  struct Row {
    const char* name;
    std::function<void(UpdateHarness&)> change;
    std::string message;
  };
  // Messages are matched as prefixes, so "copy of" covers any copy failure whatever path follows
  // it.
  const Row rows[] = {
      {"updater missing", [](UpdateHarness& h) { fs::remove(h.resources() / "VorluneUpdater"); },
       "Vorlune AI is missing the native updater."},
      {"updater not executable",
       [](UpdateHarness& h) { fs::permissions(h.resources() / "VorluneUpdater", fs::perms(0644)); },
       "Vorlune AI is missing the native updater."},
      {"language bundle missing",
       [](UpdateHarness& h) { fs::remove_all(h.resources() / "VorluneUpdaterLocalization.bundle"); }, "copy of"},
      {"running from a disk image, no Applications folder",
       [](UpdateHarness& h) {
         h.application.installed = false;
         fs::remove(h.root / "Applications");
       },
       "Applications is not writable. Move Vorlune AI there once, then retry."},
      {"launch refused", [](UpdateHarness& h) { h.launchError = EACCES; }, "posix_spawn: Permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UpdateHarness h;
    row.change(h);
    const auto [success, payload] = h.install();
    EXPECT_FALSE(success);
    // rfind(message, 0) == 0 is a prefix test.
    EXPECT_EQ(payload.get<std::string>().rfind(row.message, 0), 0u) << payload;
    EXPECT_EQ(h.telemetry.events.back(), "update_install failed");
    // A second later, still no quit: a failed install never schedules one.
    h.main.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.quits, 0);
  }
}

// A copy that stops part-way (here at an entry it cannot copy) leaves nothing of itself behind.
TEST(UpdateInstallTest, AStagedCopyThatFailsIsRemoved) {
  UpdateHarness h;
  // A named pipe inside the bundle makes the recursive copy stop part-way.
  ASSERT_EQ(::mkfifo((h.resources() / "VorluneUpdaterLocalization.bundle/pipe").c_str(), 0600), 0);
  const auto [success, payload] = h.install();
  EXPECT_FALSE(success);
  EXPECT_EQ(payload.get<std::string>().rfind("copy of", 0), 0u) << payload;
  EXPECT_FALSE(fs::exists(h.updates() / "VorluneUpdaterLocalization.bundle"));
}

TEST(UpdateInstallTest, TargetFollowsTheInstallationState) {
  {
    UpdateHarness h;  // installed: "Vorlune AI.app" beside the running bundle, whatever its name
    // The "./" and the other bundle name show the target is normalized and always named "Vorlune
    // AI.app" in the running bundle's folder. Argument 6 is that target.
    h.application.bundle = h.root / "Installed/./Other Name.app";
    ASSERT_TRUE(h.install().first);
    EXPECT_EQ(h.launches.at(0).arguments.at(6), (h.root / "Installed/Vorlune AI.app").string());
  }
  {
    UpdateHarness h;  // from a disk image: the Applications folder
    h.application.installed = false;
    ASSERT_TRUE(h.install().first);
    EXPECT_EQ(h.launches.at(0).arguments.at(6), (h.root / "Applications/Vorlune AI.app").string());
  }
}

TEST(UpdateInstallTest, StagingAgainReplacesEveryStagedEntry) {
  UpdateHarness h;
  // Old entries are left with looser modes and an extra file. Staging must overwrite contents,
  // restore the 0600 and 0700 modes, and drop entries the bundle lacks rather than merging.
  testing::writeFile(h.stagedImage(), "old image", fs::perms(0644));
  testing::writeFile(h.updates() / "VorluneUpdater", "old updater", fs::perms(0755));
  testing::writeFile(h.updates() / "VorluneUpdaterLocalization.bundle/stale.strings", "old", fs::perms(0644));
  fs::permissions(h.updates(), fs::perms(0755), fs::perm_options::replace);
  ASSERT_TRUE(h.install().first);
  EXPECT_EQ(testing::readFile(h.stagedImage()), h.image);
  EXPECT_EQ(testing::modeOf(h.stagedImage()), 0600u);
  EXPECT_EQ(testing::readFile(h.updates() / "VorluneUpdater"), "#!/bin/sh\nexit 0\n");
  EXPECT_FALSE(fs::exists(h.updates() / "VorluneUpdaterLocalization.bundle/stale.strings"));
  EXPECT_EQ(testing::modeOf(h.updates()), 0700u);
}

TEST(UpdateInstallTest, OneInstallAtATime) {
  UpdateHarness h;
  h.start();
  // Network work runs only at runReady, so the second call arrives while the first is pending and
  // is refused at once.
  h.client->installUpdate(h.recorder());
  h.client->installUpdate(h.recorder());  // while the first one is still at work
  ASSERT_EQ(h.answers.size(), 1u);
  EXPECT_EQ(h.answers[0], std::make_pair(false, json::Json("An update is already being installed.")));
  h.network.runReady();
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_TRUE(h.answers[1].first);
  // The application is quitting: no second updater.
  EXPECT_FALSE(h.install().first);
  // Once an install has succeeded and a quit is pending, a further install is refused before any
  // request: still one launch and two requests.
  EXPECT_EQ(h.launches.size(), 1u);
  EXPECT_EQ(h.http.requests().size(), 2u);
}

TEST(UpdateInstallTest, AFailedInstallLetsTheNextOneRun) {
  UpdateHarness h;
  // A download failure releases the one-at-a-time guard, so the retry proceeds.
  h.imageReply.status = 500;
  EXPECT_EQ(h.install(), std::make_pair(false, kDownloadFailed));
  h.imageReply.status = 200;
  EXPECT_TRUE(h.install().first);
  EXPECT_EQ(h.launches.size(), 1u);
}

TEST(UpdateInstallTest, NothingHappensOnceTheClientIsGone) {
  UpdateHarness h;
  h.start().checkForUpdates(h.recorder());
  h.client->installUpdate(h.recorder());
  // The client is destroyed before its queued work runs. That work must then do nothing at all: no
  // answer, no telemetry (not even "started"), and no request.
  h.client.reset();
  h.network.runReady();
  EXPECT_TRUE(h.answers.empty());
  EXPECT_TRUE(h.telemetry.events.empty());
  EXPECT_TRUE(h.http.requests().empty());
}

TEST(UpdateFileDigestTest, StreamsTheFileAndReportsAMissingOne) {
  UpdateHarness h;
  // The test file is 3 × 1,048,576 + 17 bytes, not a whole number of mebibytes. A streamed digest
  // must handle the final partial read.
  const std::string bytes(3 * 1'048'576 + 17, 'q');
  testing::writeFile(h.root / "big", bytes, fs::perms(0600));
  const auto digest = fileSha256(h.root / "big");
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256_hex(bytes));
  // A missing file gives an error whose operation names the failed step.
  EXPECT_EQ(fileSha256(h.root / "empty-missing").error().operation, "open");
}

}  // namespace
}  // namespace vorlune::desktop::update
