/*
 * Maps each error kind to a localization key and its English fallback, and builds the user text
 * for either an updater error or a system error.
 */
#include "updater/update_error.h"

#include <array>
#include <cstring>

#include "localization/localization.h"

namespace vorlune::updater {
namespace {

struct ErrorText {
  UpdateErrorKind kind;
  std::string_view key;
  std::string_view english;
};

constexpr std::array<ErrorText, 5> kErrorTexts = {{
    {UpdateErrorKind::commandFailed, "updater.commandFailed", "{{command}} failed while installing the update."},
    {UpdateErrorKind::invalidArguments, "updater.invalidArguments", "The update request is invalid."},
    {UpdateErrorKind::parentDidNotExit, "updater.parentDidNotExit", "Vorlune AI did not close before the update."},
    {UpdateErrorKind::invalidApplication, "updater.invalidApplication",
     "The downloaded update does not contain the expected application."},
    {UpdateErrorKind::destinationUnavailable, "updater.destinationUnavailable",
     "The Applications folder is not writable."},
}};

}  // namespace

std::string errorDescription(const UpdateError& error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.kind == error.kind) {
      // For kinds made by updateError the command is empty, and of the texts only the
      // commandFailed one holds the placeholder.
      return localization::text(entry.key, entry.english, {{"{{command}}", error.command}});
    }
  }
  // A kind missing from the table gives empty text.
  return {};
}

std::string errorDescription(const Failure& failure) {
  if (const auto* error = std::get_if<UpdateError>(&failure)) return errorDescription(*error);
  const auto& system = std::get<SystemError>(failure);
  // System errors are not localized: the operation's name, then the C library's text for the error
  // number, e.g. "rename: Permission denied".
  return system.operation + ": " + std::strerror(system.code);
}

}  // namespace vorlune::updater
