/*
 * Builds the single line that tells the desktop service about the swarm agent. Without a
 * connection it is a three-key version-1 object. With a connection it becomes a twelve-key
 * version-2 object filled from the connection and the bundle's version strings. The object is
 * written by canonical_line with finite numbers and a size cap. The token copy inside the JSON
 * object is then overwritten.
 */
#include "desktop/service/swarm_connection_document.h"

#include <charconv>
#include <cstdint>

#include "common/json/writer.h"

namespace vorlune::desktop::service {
namespace {

// Size cap passed to canonical_line; a longer line becomes serviceLaunch.
constexpr std::size_t kDocumentLimit = 65'536;

// A decimal integer with an optional sign, at least 1.
std::optional<std::int64_t> positiveBuild(std::string_view text) {
  // One leading '+' is dropped because from_chars does not take it, and a second one, as in "++5",
  // is refused. "+42" gives 42, while "0", "-3" and "12a" give none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string, HostError> swarmConnectionDocument(const std::optional<supervision::SwarmAgentConnection>& swarm,
                                                       const BundleInfo& bundleInfo) {
  json::Json document = {{"available", false}, {"format", "vorlune-swarm-connection"}, {"version", 1}};
  if (swarm) {
    const auto version = bundleInfo("CFBundleShortVersionString");
    const auto buildText = bundleInfo("CFBundleVersion");
    // A missing build string and a malformed one both end in serviceLaunch.
    const auto build = buildText ? positiveBuild(*buildText) : std::nullopt;
    if (!version || !build) return HostError::of(HostError::Kind::serviceLaunch);
    document = {{"app_build", *build},
                {"app_version", *version},
                {"available", true},
                {"channel", "lite"},
                {"endpoint", swarm->endpoint},
                {"format", "vorlune-swarm-connection"},
                {"member_session", swarm->memberSession},
                {"platform", "macos-arm64"},
                {"product", "ai"},
                {"protocol", 2},
                {"session_token", swarm->sessionToken},
                {"version", 2}};
  }
  auto line = json::canonical_line(document, json::Numbers::finite, kDocumentLimit);
  // The JSON object's copy of the token is overwritten with NULs of the same length, even when
  // writing failed. The returned line still holds the token.
  if (swarm) document["session_token"].get_ref<std::string&>().assign(swarm->sessionToken.size(), '\0');
  if (!line) return HostError::of(HostError::Kind::serviceLaunch);
  return std::move(line).value();
}

}  // namespace vorlune::desktop::service
