#pragma once
// A League pass and the join links that carry one: "vorlune://league/join?challenge_id=...&
// challenge=...&period=...".
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace vorlune::desktop::league {

struct LeagueJoin {
  std::string challenge_id;  // lower-case UUID
  std::string challenge;     // 32 to 128 base64url characters
  std::string period_id;     // "D-20260101T000000Z" or "W-..."

  bool operator==(const LeagueJoin&) const = default;
};

// The forms of a pass's challenge (32 to 128 base64url characters) and period.
bool isChallenge(std::string_view text);
bool isPeriod(std::string_view text);

// The pass with its three keys "challenge_id", "challenge" and "period_id".
json::Json joinObject(const LeagueJoin& join);
// The pending pass as the page reads it: the object, or null when there is none.
json::Json joinPayload(const std::optional<LeagueJoin>& join);
// An automatic entry offer (an object with the three keys of a pass, the identifier in either
// case) as a pass with its identifier in lower case; none when any field is missing or malformed.
std::optional<LeagueJoin> offeredPass(const json::Json& offer);

// The pass a join link carries, none for anything else (wrong scheme, host or path, an item without
// a value, a repeated item, a missing or malformed field).
std::optional<LeagueJoin> parseLeagueURL(std::string_view url);

}  // namespace vorlune::desktop::league
