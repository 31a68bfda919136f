/*
 * Builds update manifests carrying a valid Ed25519 signature made from a fixed test seed, for the
 * manifest and update client tests. signedManifest fills every field with values that pass
 * validation, then sign computes the canonical signing text and stores its base64 signature.
 * testUpdateKey gives the matching public key in base64, and toJson writes a manifest back under
 * the JSON key names that decoding reads.
 */
#pragma once
// Manifests signed with a test update key, for the manifest and update client tests.
#include <array>
#include <cstdint>
#include <string>

#include "common/json/json.h"
#include "common/text.h"
#include "desktop/update/update_manifest.h"
#include "platform/codeidentity/code_identity.h"

namespace vorlune::testing {

// The 32-byte seed that both sign and testUpdateKey derive from, so any manifest signed here
// verifies against testUpdateKey().
inline constexpr std::array<std::uint8_t, 32> kTestUpdateSeed = {
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

inline std::string testUpdateKey() {
  const auto key = platform::ed25519PublicKey(kTestUpdateSeed);
  return base64_encode(*key);
}

// Signs the manifest's current fields (when they have a signing text).
inline void sign(desktop::update::UpdateManifest& manifest) {
  const auto text = desktop::update::canonical(manifest);
  // With no signing text the previous updateSignature is left as it was, so a manifest with a line
  // break in a signed field keeps its old signature.
  if (!text) return;
  manifest.updateSignature = base64_encode(*platform::signEd25519(*text, kTestUpdateSeed));
}

// Only the download URL, digest, size and build (42 by default) vary; every other field is fixed
// to values the validation rules accept.
inline desktop::update::UpdateManifest signedManifest(const std::string& downloadUrl, const std::string& sha256,
                                                      std::int64_t bytes, std::int64_t build = 42) {
  desktop::update::UpdateManifest m;
  m.format = "vorlune-update";
  m.schema = 1;
  m.platform = "macos-arm64";
  m.version = "1.4.0";
  m.build = build;
  m.minimumMacos = "13.0";
  m.downloadUrl = downloadUrl;
  m.sha256 = sha256;
  m.bytes = bytes;
  m.publishedAt = "2026-07-14T09:30:00Z";
  m.isUnsigned = false;
  m.releaseNotes = {"Faster model downloads.", "League progress after restarts."};
  m.updateKeyId = "vl-update-prod-ed25519-2026-07";
  sign(m);
  return m;
}

// camelCase fields go out under snake_case keys, and isUnsigned under "unsigned", the names the
// decoder expects.
inline json::Json toJson(const desktop::update::UpdateManifest& m) {
  return json::Json{{"format", m.format},
                    {"schema", m.schema},
                    {"platform", m.platform},
                    {"version", m.version},
                    {"build", m.build},
                    {"minimum_macos", m.minimumMacos},
                    {"download_url", m.downloadUrl},
                    {"sha256", m.sha256},
                    {"bytes", m.bytes},
                    {"published_at", m.publishedAt},
                    {"unsigned", m.isUnsigned},
                    {"release_notes", m.releaseNotes},
                    {"update_key_id", m.updateKeyId},
                    {"update_signature", m.updateSignature}};
}

}  // namespace vorlune::testing
