/*
 * Checks three pieces of the desktop host against the app bundle the build lays out. The first
 * test reads the bundle's identity, property-list keys, resource folder and language folders. The
 * second reads host error texts in English, then switches the process-wide localization to German
 * from that bundle's resources and reads them again. Order matters there, because configure
 * changes every later description in the process. The third checks that session tokens are 64
 * lower-case hex digits and never repeat.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/text.h"
#include "desktop/host_error.h"
#include "desktop/session_token.h"
#include "localization/localization.h"
#include "platform/bundle/bundle.h"

namespace vorlune::desktop {
namespace {

// The bundle the build lays out: its property list, resources and language folders.
TEST(AppBundle, InfoPlistAndResourcesAreRead) {
  auto bundle = platform::Bundle::open(VORLUNE_APP_BUNDLE);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier(), "app.vorlune.local");
  EXPECT_EQ(bundle->infoString("CFBundleExecutable"), "VorluneLocal");
  EXPECT_TRUE(bundle->infoString("CFBundleVersion"));
  // A missing key gives an empty result rather than an empty string, so absence stays distinct
  // from a blank value.
  EXPECT_FALSE(bundle->infoString("NoSuchKey"));
  ASSERT_TRUE(bundle->resourceDirectory());
  // The zh-Hant.lproj folder shows that the language folders reach Resources.
  EXPECT_TRUE(std::filesystem::is_directory(*bundle->resourceDirectory() / "zh-Hant.lproj"));
  // containing walks up from a file inside the bundle, here the executable under Contents/MacOS,
  // to the bundle root.
  EXPECT_EQ(platform::Bundle::containing(std::string(VORLUNE_APP_BUNDLE) + "/Contents/MacOS/VorluneLocal")->path(),
            VORLUNE_APP_BUNDLE);
  EXPECT_FALSE(platform::Bundle::open("/nonexistent"));
  EXPECT_FALSE(platform::Bundle::main());  // the test program is not inside a bundle
}

TEST(HostError, TextsInEnglishThenInTheConfiguredLanguage) {
  struct Row {
    HostError error;
    std::string english;
    std::string german;
  };
  // The installationIdentity and updateService errors carry their text unchanged, so both
  // languages expect "carried". The missingResource argument shows up untranslated after the
  // German colon.
  const Row rows[] = {
      {HostError::missingResource("the desktop interface"), "Vorlune AI is missing the desktop interface.",
       "Vorlune AI fehlt Folgendes: the desktop interface."},
      {HostError::installationIdentity("carried"), "carried", "carried"},
      {HostError::updateService("carried"), "carried", "carried"},
      {HostError::of(HostError::Kind::serviceLaunch), "Vorlune AI could not start its private service.",
       "Vorlune AI konnte seinen privaten Dienst nicht starten."},
      {HostError::of(HostError::Kind::invalidHandshake), "The private service returned an invalid handshake.",
       "Der private Dienst hat einen ungültigen Handshake geliefert."},
      {HostError::of(HostError::Kind::serviceUnavailable), "The private service did not become ready.",
       "Der private Dienst wurde nicht bereit."},
      {HostError::of(HostError::Kind::alreadyRunning), "Vorlune AI is already running.",
       "Vorlune AI wird bereits ausgeführt."},
      {HostError::of(HostError::Kind::invalidBridgeRequest), "The native request was rejected.",
       "Die native Anfrage wurde abgelehnt."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.english);
    EXPECT_EQ(description(row.error), row.english);  // nothing configured: the program's English
  }
  EXPECT_EQ(resourceName(Resource::nativeUpdater), "the native updater");
  // From here on the process answers in German, with translations looked up under the bundle's
  // Contents/Resources. The third argument is left empty.
  localization::Localization::process().configure(localization::Language::de,
                                                  {std::string(VORLUNE_APP_BUNDLE) + "/Contents/Resources"}, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.german);
    EXPECT_EQ(description(row.error), row.german);
  }
  EXPECT_EQ(resourceName(Resource::desktopService), "der Desktop-Dienst");
}

TEST(SessionToken, SixtyFourLowerHexDigitsAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = secureToken();
    ASSERT_TRUE(token);
    EXPECT_TRUE(is_lower_hex(*token, 64)) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace vorlune::desktop
