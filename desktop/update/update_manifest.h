#pragma once
// The signed update manifest the maker publishes: decoded at the edge into a struct (presence and
// JSON types only), then judged by one fixed sequence of checks ending in an Ed25519 signature
// check against the update key this build trusts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune::desktop::update {

struct UpdateManifest {
  std::string format;
  std::int64_t schema = 0;
  std::string platform;
  std::string version;
  std::int64_t build = 0;
  std::string minimumMacos;
  std::string downloadUrl;
  std::string sha256;
  std::int64_t bytes = 0;
  std::string publishedAt;
  bool isUnsigned = true;
  std::vector<std::string> releaseNotes;
  std::string updateKeyId;
  std::string updateSignature;
};

inline constexpr std::string_view kManifestFormat = "vorlune-update";
inline constexpr std::string_view kManifestPlatform = "macos-arm64";
inline constexpr std::string_view kMinimumMacos = "13.0";
inline constexpr std::string_view kUpdateKeyId = "vl-update-prod-ed25519-2026-07";
inline constexpr std::size_t kMaxReleaseNotes = 12;
inline constexpr std::size_t kMaxReleaseNoteLength = 240;

// What a manifest is judged against: the download endpoint it must name, and the update key (32
// bytes as 44 characters of standard base64), decoded anew for every judgement.
struct ManifestTrust {
  std::string downloadUrl;
  std::string publicKeyBase64;
};

// The fourteen keys, each present with its JSON type (integers within 64-bit signed); other keys
// are ignored. Anything else, malformed JSON included, gives nothing.
std::optional<UpdateManifest> decodeUpdateManifest(std::string_view json);

// The bytes the signature covers: fixed lines, each ended by a line feed. Nothing when a character
// is outside ASCII, or when a string holds a line feed or carriage return (it would shift the
// lines, so that one text could stand for two manifests).
std::optional<std::string> canonical(const UpdateManifest& manifest);

// True only when every rule holds and the signature verifies; every failure is the same false.
bool valid(const UpdateManifest& manifest, const ManifestTrust& trust);

}  // namespace vorlune::desktop::update
