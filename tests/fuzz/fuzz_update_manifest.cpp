// Any bytes as the update manifest the application downloads: decoded into the checked struct or
// nothing, its signing text standing for exactly one manifest (or none), and the judgement against
// a test update key. A manifest whose fields pass is signed again with that key: then it must be
// accepted, and any change of a signed field or of the signature must be refused.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/update/update_manifest.h"
#include "tests/desktop-update/update_fixtures.h"

namespace {

using namespace vorlune::desktop::update;
using vorlune::testing::toJson;

constexpr const char* kDownload = "https://vorlune.example/api/downloads/macos";

const ManifestTrust& trust() {
  static const ManifestTrust trust{kDownload, vorlune::testing::testUpdateKey()};
  return trust;
}

bool ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The signing text read back line by line gives the manifest's own fields, in their order.
bool stands_for(const std::string& text, const UpdateManifest& m) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size() || lines.size() != 12 + m.releaseNotes.size()) return false;
  const std::vector<std::string> fields = {"vorlune-update-v1",
                                           m.updateKeyId,
                                           m.platform,
                                           m.version,
                                           std::to_string(m.build),
                                           m.minimumMacos,
                                           m.downloadUrl,
                                           m.sha256,
                                           std::to_string(m.bytes),
                                           m.publishedAt,
                                           m.isUnsigned ? "1" : "0",
                                           std::to_string(m.releaseNotes.size())};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (lines[i] != fields[i]) return false;
  }
  for (std::size_t i = 0; i < m.releaseNotes.size(); ++i) {
    if (lines[12 + i] != m.releaseNotes[i]) return false;
  }
  return ascii(text);
}

// Changes that keep every field rule but alter what the signature covers.
const std::vector<std::pair<const char*, std::function<void(UpdateManifest&)>>>& signed_changes() {
  static const std::vector<std::pair<const char*, std::function<void(UpdateManifest&)>>> changes = {
      {"build", [](UpdateManifest& m) { m.build += m.build < 1000 ? 1 : -1; }},
      {"bytes", [](UpdateManifest& m) { m.bytes += m.bytes < 1000 ? 1 : -1; }},
      {"version", [](UpdateManifest& m) { m.version = "0" + m.version; }},
      {"sha256", [](UpdateManifest& m) { m.sha256[0] = m.sha256[0] == '0' ? '1' : '0'; }},
      {"published_at", [](UpdateManifest& m) { m.publishedAt += "Z"; }},
      {"note", [](UpdateManifest& m) { m.releaseNotes.back().back() ^= 1; }},
      {"notes moved", [](UpdateManifest& m) { m.releaseNotes.insert(m.releaseNotes.begin(), m.releaseNotes.back()); }},
      {"signature", [](UpdateManifest& m) { m.updateSignature[m.updateSignature.size() / 2] ^= 1; }},
  };
  return changes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto m = decodeUpdateManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  // The test writer's form of the decoded manifest decodes to the same manifest.
  const auto again = decodeUpdateManifest(toJson(*m).dump());
  if (!again || toJson(*again) != toJson(*m)) __builtin_trap();

  const auto text = canonical(*m);
  const bool accepted = valid(*m, trust());
  if (!text) {
    if (accepted) __builtin_trap();  // nothing is accepted without a signing text
    return 0;
  }
  if (!stands_for(*text, *m)) __builtin_trap();

  UpdateManifest resigned = *m;
  vorlune::testing::sign(resigned);
  const bool fields_pass = valid(resigned, trust());
  if (accepted && !fields_pass) __builtin_trap();  // the signature was the only difference
  if (!fields_pass) return 0;
  if (valid(resigned, ManifestTrust{kDownload, "tkv52W95FMDN9NyOJsRhFZNOefff+Gl0qqSpGYBFE60="})) __builtin_trap();
  for (const auto& [name, change] : signed_changes()) {
    UpdateManifest changed = resigned;
    change(changed);
    if (valid(changed, trust())) __builtin_trap();
  }
  return 0;
}
