#pragma once
// Owner: the updater (VorluneUpdater), which writes it after every installation. Reader: the
// desktop application (VorluneLocal), whose telemetry reports it at the next start and deletes it.
//
// "update-status.json" in the state directory's "updates" folder: one JSON object, pretty-printed
// with sorted keys (readers must not rely on the white space): "format" "vorlune-update-status",
// "schema" 1, "status" "installed" or "failed", "event_id" (a new lower-case UUID per write),
// "version", "build" (an integer), "updated_at" (UTC, whole seconds, "Z"), and on failure "message".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/directory.h"

namespace vorlune::formats {

inline constexpr std::string_view kUpdateStatusFile = "update-status.json";
inline constexpr std::string_view kUpdateStatusFormat = "vorlune-update-status";

enum class UpdateOutcome { installed, failed };
std::string_view wireWord(UpdateOutcome outcome);

struct UpdateStatus {
  UpdateOutcome status = UpdateOutcome::failed;
  std::string eventId;
  std::string version;
  std::int64_t build = 0;
  std::string updatedAt;
  std::optional<std::string> message;  // only with failed

  bool operator==(const UpdateStatus&) const = default;
};

// The build text as the integer the file carries: 0 when it is not a decimal that fits.
std::int64_t buildNumber(std::string_view text);
// Seconds since the epoch as "2024-05-01T12:00:00Z".
std::string internetTime(std::int64_t secondsSinceEpoch);

std::string updateStatusText(const UpdateStatus& status);
// The fields the reader relies on must be there with their types; the others are informational
// and filled when present.
std::optional<UpdateStatus> parseUpdateStatus(std::string_view bytes);

// Replaces the file whole in `updates` with mode 0600.
platform::SystemStatus writeUpdateStatus(const platform::Directory& updates, const UpdateStatus& status);
// The status in `updates`, or none when missing or not in the format.
std::optional<UpdateStatus> readUpdateStatus(const platform::Directory& updates);

}  // namespace vorlune::formats
