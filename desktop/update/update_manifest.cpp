/*
 * Turns manifest JSON into an UpdateManifest and decides whether it can be trusted.
 * decodeUpdateManifest checks only that every required key exists with the right JSON type. valid
 * then applies the field rules and checks an Ed25519 signature over a line-per-field canonical
 * text rebuilt from the decoded values, using the trusted key from ManifestTrust. Callers are
 * expected to decode first and then validate.
 */
#include "desktop/update/update_manifest.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/json/json.h"
#include "common/text.h"
#include "platform/codeidentity/code_identity.h"

namespace vorlune::desktop::update {
namespace {

using json::Json;

bool readText(const Json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// An unsigned value above the int64 maximum, such as 2^63, is rejected rather than wrapped.
// Negative integers are accepted here and left to the field rules.
bool readInteger(const Json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

bool readFlag(const Json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

bool readNotes(const Json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  // One non-string element rejects the whole array.
  for (const Json& note : value) {
    if (!note.is_string()) return false;
    out.push_back(note.get<std::string>());
  }
  return true;
}

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Three runs of ASCII digits joined by two dots, nothing before or after.
bool isReleaseVersion(std::string_view text) {
  const auto first = text.find('.');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return isDigits(text.substr(0, first)) && isDigits(text.substr(first + 1, second - first - 1)) &&
         isDigits(text.substr(second + 1));
}

bool isAcceptableNote(std::string_view note) {
  return !note.empty() && note.size() <= kMaxReleaseNoteLength && note.find('\n') == std::string_view::npos &&
         note.find('\r') == std::string_view::npos;
}

// The rules on fields, in their order; the signature comes after.
bool fieldsAcceptable(const UpdateManifest& m, const ManifestTrust& trust) {
  // downloadUrl must equal the trusted URL exactly, and a manifest marked unsigned is rejected
  // outright.
  return m.format == kManifestFormat && m.schema == 1 && m.platform == kManifestPlatform && m.build >= 1 &&
         m.bytes >= 1 && m.minimumMacos == kMinimumMacos && m.downloadUrl == trust.downloadUrl &&
         isReleaseVersion(m.version) && is_digest_text(m.sha256) && m.updateKeyId == kUpdateKeyId &&
         !m.isUnsigned && !m.releaseNotes.empty() && m.releaseNotes.size() <= kMaxReleaseNotes &&
         std::all_of(m.releaseNotes.begin(), m.releaseNotes.end(), isAcceptableNote);
}

bool isSignableLine(std::string_view text) {
  // Every byte must be ASCII and no line break is allowed, so no field can add or split lines in
  // the canonical text.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\n' && c != '\r';
  });
}

}  // namespace

std::optional<UpdateManifest> decodeUpdateManifest(std::string_view text) {
  // With exceptions off, malformed input gives a discarded value instead of throwing.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  UpdateManifest m;
  // A missing key or a wrong type fails the field, and && stops at the first failure. Keys not
  // listed are ignored.
  const auto field = [&](std::string_view key, auto read, auto& out) {
    const auto it = document.find(key);
    return it != document.end() && read(*it, out);
  };
  const bool ok = field("format", readText, m.format) && field("schema", readInteger, m.schema) &&
                  field("platform", readText, m.platform) && field("version", readText, m.version) &&
                  field("build", readInteger, m.build) && field("minimum_macos", readText, m.minimumMacos) &&
                  field("download_url", readText, m.downloadUrl) && field("sha256", readText, m.sha256) &&
                  field("bytes", readInteger, m.bytes) && field("published_at", readText, m.publishedAt) &&
                  field("unsigned", readFlag, m.isUnsigned) && field("release_notes", readNotes, m.releaseNotes) &&
                  field("update_key_id", readText, m.updateKeyId) &&
                  field("update_signature", readText, m.updateSignature);
  if (!ok) return std::nullopt;
  return m;
}

std::optional<std::string> canonical(const UpdateManifest& m) {
  // The note count precedes the notes and every line ends with "\n", so text cannot move between
  // fields or notes without changing the signed bytes.
  std::vector<std::string> lines = {"vorlune-update-v1",       m.updateKeyId,  m.platform,
                                    m.version,                 std::to_string(m.build), m.minimumMacos,
                                    m.downloadUrl,             m.sha256,       std::to_string(m.bytes),
                                    m.publishedAt,             m.isUnsigned ? "1" : "0",
                                    std::to_string(m.releaseNotes.size())};
  lines.insert(lines.end(), m.releaseNotes.begin(), m.releaseNotes.end());
  std::string text;
  for (const std::string& line : lines) {
    if (!isSignableLine(line)) return std::nullopt;
    text += line;
    text += '\n';
  }
  return text;
}

bool valid(const UpdateManifest& m, const ManifestTrust& trust) {
  if (!fieldsAcceptable(m, trust)) return false;
  const auto signature = base64_decode_strict(m.updateSignature);
  // Ed25519 signatures are 64 bytes and public keys 32 bytes; any other length fails before
  // verification.
  if (!signature || signature->size() != 64) return false;
  // The signed text is rebuilt from the decoded values, so the signature covers the parsed fields
  // rather than the raw JSON.
  const auto text = canonical(m);
  if (!text) return false;
  const auto key = base64_decode_strict(trust.publicKeyBase64);
  if (!key || key->size() != 32) return false;
  std::array<std::uint8_t, 32> publicKey{};
  std::copy(key->begin(), key->end(), publicKey.begin());
  return platform::verifyEd25519(publicKey, *text, *signature);
}

}  // namespace vorlune::desktop::update
