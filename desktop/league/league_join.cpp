/*
 * Validates League passes and converts them to and from their forms. A pass arrives either from a
 * "vorlune:" join link, parsed with GLib's URI parser and a strict query splitter, or from an
 * automatic-entry offer object in a heartbeat reply. Both paths check the UUID, the challenge and
 * the period shape, lower-case the identifier, and produce the same LeagueJoin. joinObject gives
 * the JSON form used for submissions and for the page.
 */
#include "desktop/league/league_join.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/text.h"

namespace vorlune::desktop::league {
namespace {

std::optional<std::string> unescape(std::string_view text) {
  std::unique_ptr<char, decltype(&g_free)> value(
      g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr), g_free);
  if (!value) return std::nullopt;
  return std::string(value.get());
}

// Name to value, or none when an item has no value or a name repeats.
std::optional<std::map<std::string, std::string>> queryItems(const char* query) {
  std::map<std::string, std::string> items;
  // A link with no query yields an empty map, so the field lookups later fail.
  if (!query) return items;
  std::string_view rest = query;
  while (true) {
    std::string_view item = rest.substr(0, rest.find('&'));
    const auto equals = item.find('=');
    // An item without "=" rejects the whole query. This includes an empty query and the empty item
    // after a trailing "&".
    if (equals == std::string_view::npos) return std::nullopt;
    auto name = unescape(item.substr(0, equals));
    auto value = unescape(item.substr(equals + 1));
    // emplace reports false for a name already seen, so a repeated name, even with an equal value,
    // rejects the link.
    if (!name || !value || !items.emplace(*name, *value).second) return std::nullopt;
    // For example, with "a=1&b=2" the first item "a=1" drops four characters, leaving "b=2". That
    // item equals the rest, so the loop ends.
    if (item.size() == rest.size()) return items;
    rest.remove_prefix(item.size() + 1);
  }
}

}  // namespace

bool isChallenge(std::string_view text) {
  return text.size() >= 32 && text.size() <= 128 && std::all_of(text.begin(), text.end(), is_base64url_char);
}

// "D" or "W", "-", 8 digits, "T", 6 digits, "Z".
bool isPeriod(std::string_view text) {
  static constexpr std::string_view kShape = "X-99999999T999999Z";
  // The first shape character is only a placeholder; 'D' or 'W' is checked here.
  // "D-20260101T000000Z" has the required 18 characters.
  if (text.size() != kShape.size() || (text[0] != 'D' && text[0] != 'W')) return false;
  for (std::size_t i = 1; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A '9' in the shape requires a digit, and every other shape character must match literally.
    if (kShape[i] == '9' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

json::Json joinObject(const LeagueJoin& join) {
  return {{"challenge_id", join.challenge_id}, {"challenge", join.challenge}, {"period_id", join.period_id}};
}

json::Json joinPayload(const std::optional<LeagueJoin>& join) { return join ? joinObject(*join) : json::Json(nullptr); }

std::optional<LeagueJoin> offeredPass(const json::Json& offer) {
  if (!offer.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    const auto found = offer.find(key);
    return found != offer.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  };
  const std::string* identifier = text("challenge_id");
  const std::string* challenge = text("challenge");
  const std::string* period = text("period_id");
  // An offer's identifier may be a UUID in either case, while a link's must be lower case after
  // lower-casing.
  if (!identifier || !is_uuid(*identifier) || !challenge || !isChallenge(*challenge) || !period || !isPeriod(*period)) {
    return std::nullopt;
  }
  return LeagueJoin{ascii_lower(*identifier), *challenge, *period};
}

std::optional<LeagueJoin> parseLeagueURL(std::string_view url) {
  const std::string text(url);
  // The scheme as written: the parser would report "Vorlune:" in lower case.
  if (!text.starts_with("vorlune:")) return std::nullopt;
  // The encoded flag keeps the query escaped, so a "%26" or "%3D" inside a value cannot split
  // items before queryItems unescapes each part.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr),
                                                    g_uri_unref);
  if (!uri || std::string_view(g_uri_get_scheme(uri.get())) != "vorlune") return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  if (!host || std::string_view(host) != "league" || std::string_view(g_uri_get_path(uri.get())) != "/join") {
    return std::nullopt;
  }
  auto items = queryItems(g_uri_get_query(uri.get()));
  if (!items) return std::nullopt;
  auto field = [&](const char* name) { return items->count(name) ? std::optional((*items)[name]) : std::nullopt; };
  auto identifier = field("challenge_id");
  auto challenge = field("challenge");
  // The link names the field "period", and the pass stores it as period_id.
  auto period = field("period");
  if (!identifier || !challenge || !period) return std::nullopt;
  const std::string lower = ascii_lower(*identifier);
  if (!is_lower_uuid(lower) || !isChallenge(*challenge) || !isPeriod(*period)) return std::nullopt;
  return LeagueJoin{lower, *challenge, *period};
}

}  // namespace vorlune::desktop::league
