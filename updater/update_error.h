#pragma once
// The updater's closed error set and its one text table. A failure is one of these or a
// platform error (a file-system operation that failed), described by the platform.
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

namespace vorlune::updater {

enum class UpdateErrorKind {
  commandFailed,
  invalidArguments,
  parentDidNotExit,
  invalidApplication,
  destinationUnavailable
};

struct UpdateError {
  UpdateErrorKind kind;
  std::string command;  // commandFailed: the tool's file name ("hdiutil", "codesign")

  bool operator==(const UpdateError&) const = default;
};

inline UpdateError commandFailed(std::string command) { return {UpdateErrorKind::commandFailed, std::move(command)}; }
inline UpdateError updateError(UpdateErrorKind kind) { return {kind, {}}; }

using Failure = std::variant<UpdateError, SystemError>;

template <typename T>
using UpdateResult = Result<T, Failure>;
using UpdateStatus = Result<void, Failure>;

// The user text in the interface language, looked up each time it is asked for.
std::string errorDescription(const UpdateError& error);
std::string errorDescription(const Failure& failure);

}  // namespace vorlune::updater
