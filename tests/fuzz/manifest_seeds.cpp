// Manifests as the update tests publish them: signed with the test update key.
#include <string>
#include <utility>
#include <vector>

#include "tests/desktop-update/update_fixtures.h"

namespace vorlune::fuzzing {

// Each seed pairs a name with JSON text; the second manifest is dumped indented by two spaces.
std::vector<std::pair<std::string, std::string>> update_manifests() {
  using vorlune::testing::signedManifest;
  using vorlune::testing::toJson;
  const std::string download = "https://vorlune.example/api/downloads/macos";
  // Sixty-four characters, the length of a SHA-256 digest written in hex.
  const std::string sha256(64, 'a');
  auto many_notes = signedManifest(download, sha256, 1, 1);
  // Fills the notes to their maximum count, each at maximum length; sign runs again because the
  // notes changed after signedManifest returned.
  many_notes.releaseNotes.assign(desktop::update::kMaxReleaseNotes,
                                 std::string(desktop::update::kMaxReleaseNoteLength, 'n'));
  vorlune::testing::sign(many_notes);
  return {{"signed", toJson(signedManifest(download, sha256, 1048576)).dump()},
          {"twelve-long-notes", toJson(many_notes).dump(2)}};
}

}  // namespace vorlune::fuzzing
