#pragma once
// A League pass and the join links that carry one: "vorlune://league/join?challenge_id=...&
// challenge=...&period=...".
#include <optional>
#include <string>
#include <string_view>

namespace vorlune::desktop::league {

struct LeagueJoin {
  std::string challenge_id;  // lower-case UUID
  std::string challenge;     // 32 to 128 base64url characters
  std::string period_id;     // "D-20260101T000000Z" or "W-..."

  bool operator==(const LeagueJoin&) const = default;
};

// The pass a join link carries, none for anything else (wrong scheme, host or path, an item without
// a value, a repeated item, a missing or malformed field).
std::optional<LeagueJoin> parseLeagueURL(std::string_view url);

}  // namespace vorlune::desktop::league
