#pragma once
// The fixed sets that bound every value an anonymous event may carry. Membership is exact and
// case-sensitive; the page can only choose among these words.
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace vorlune::desktop::telemetry {

enum class AllowList {
  eventTypes,
  featureNames,
  featureOutcomes,
  updateNames,
  updateOutcomes,
  diagnosticKeys,
  failureCodes,
  resourceBuckets,
  failureStages,
  operations,
};

bool allowed(AllowList list, std::string_view word);

// The diagnostic of a failed feature when it has exactly the seven keys, each within its rule; the
// object itself is returned unchanged (its "incident_id" in the page's case).
std::optional<json::Json> validDiagnostic(const json::Json& diagnostic);

}  // namespace vorlune::desktop::telemetry
