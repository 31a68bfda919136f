/*
 * Holds the fixed word lists that bound telemetry values and answers exact, case-sensitive
 * membership questions by mapping each AllowList to its array. validDiagnostic combines these
 * lists with the UUID and digest checks to vet a failure diagnostic one key at a time. It stops at
 * the first key that breaks its rule and otherwise returns the object as given.
 */
#include "desktop/telemetry/allow_lists.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <string>

#include "common/json/fields.h"
#include "common/text.h"

namespace vorlune::desktop::telemetry {
namespace {

using Words = std::span<const std::string_view>;

// Checked by recordEvent before any event is built, so a type outside these four is never sent.
constexpr std::array<std::string_view, 4> kEventTypes = {"app_open", "app_active", "feature", "update"};
constexpr std::array<std::string_view, 7> kFeatureNames = {"analyze", "archive", "verify", "restore",
                                                           "export",  "extract", "delete"};
// "started" and "failed" also appear in kUpdateOutcomes; each list is searched on its own, so
// sharing words is harmless.
constexpr std::array<std::string_view, 4> kFeatureOutcomes = {"started", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 3> kUpdateNames = {"update_check", "update_download", "update_install"};
constexpr std::array<std::string_view, 6> kUpdateOutcomes = {"started",   "available", "current",
                                                             "completed", "installed", "failed"};
constexpr std::array<std::string_view, 7> kDiagnosticKeys = {
    "incident_id", "operation", "failure_code", "failure_stage", "attempts", "resource_bucket", "fingerprint"};
constexpr std::array<std::string_view, 5> kFailureCodes = {"storage_unavailable", "archive_verification_failed",
                                                           "lmstudio_unavailable", "device_key_unavailable",
                                                           "operation_failed"};
constexpr std::array<std::string_view, 6> kResourceBuckets = {"none",        "under_1_gib",  "1_to_4_gib",
                                                              "4_to_16_gib", "16_to_64_gib", "64_gib_or_more"};
// Where a failed operation stopped; only the diagnostic's "failure_stage" is checked against this
// list.
constexpr std::array<std::string_view, 17> kFailureStages = {
    "queued",    "retrying",  "analyzing", "packing",    "exporting",   "extracting",
    "restoring", "verifying", "deleting",  "committing", "registering", "loading",
    "unloading", "evicting",  "retiring",  "scanning",   "failed"};
// The values allowed for the diagnostic's "operation" key, which is a finer set than the seven
// feature names.
constexpr std::array<std::string_view, 38> kOperations = {
    "verify",
    "restore",
    "export",
    "extract_tensor",
    "analyze_import",
    "import_huggingface",
    "import_local",
    "import_sample",
    "import_public_demo",
    "delete_family",
    "local_models_reclaim",
    "local_models_rollback",
    "local_models_full_scan",
    "comfyui_acquire",
    "comfyui_load",
    "comfyui_release",
    "comfyui_evict",
    "comfyui_recover",
    "lmstudio_analyze",
    "lmstudio_protect",
    "lmstudio_activate",
    "lmstudio_register",
    "lmstudio_load",
    "lmstudio_verify_inference",
    "lmstudio_unload",
    "lmstudio_evict",
    "lmstudio_retire",
    "lmstudio_recover_retirements",
    "ollama_analyze",
    "ollama_protect",
    "ollama_register",
    "ollama_hydrate",
    "ollama_load",
    "ollama_verify_inference",
    "ollama_unload",
    "ollama_release_hydration",
    "ollama_compact_inventory",
    "ollama_recover_compactions",
};

// Returns a span over the chosen array. The trailing empty span is reached only for a value
// outside the enumerators, and then allowed() returns false.
Words members(AllowList list) {
  switch (list) {
    case AllowList::eventTypes:
      return kEventTypes;
    case AllowList::featureNames:
      return kFeatureNames;
    case AllowList::featureOutcomes:
      return kFeatureOutcomes;
    case AllowList::updateNames:
      return kUpdateNames;
    case AllowList::updateOutcomes:
      return kUpdateOutcomes;
    case AllowList::diagnosticKeys:
      return kDiagnosticKeys;
    case AllowList::failureCodes:
      return kFailureCodes;
    case AllowList::resourceBuckets:
      return kResourceBuckets;
    case AllowList::failureStages:
      return kFailureStages;
    case AllowList::operations:
      return kOperations;
  }
  return {};
}

// Values that are not strings fail before the lookup, so a number or null never matches a word.
bool textIn(const json::Json& value, AllowList list) {
  return value.is_string() && allowed(list, value.get_ref<const std::string&>());
}

}  // namespace

// Linear search over at most 38 entries. "Analyze" does not match "analyze" because comparison is
// byte for byte.
bool allowed(AllowList list, std::string_view word) {
  const Words words = members(list);
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::optional<json::Json> validDiagnostic(const json::Json& diagnostic) {
  // The key set is checked first; the at() lookups below rely on it having confirmed that all
  // seven keys are present.
  if (!json::has_exact_keys(diagnostic, members(AllowList::diagnosticKeys))) return std::nullopt;
  const json::Json& incident = diagnostic.at("incident_id");
  // The identifier must pass is_uuid but keeps its case here; recordEvent lowercases it later.
  if (!incident.is_string() || !is_uuid(incident.get_ref<const std::string&>())) return std::nullopt;
  if (!textIn(diagnostic.at("operation"), AllowList::operations)) return std::nullopt;
  if (!textIn(diagnostic.at("failure_code"), AllowList::failureCodes)) return std::nullopt;
  if (!textIn(diagnostic.at("failure_stage"), AllowList::failureStages)) return std::nullopt;
  const json::Json& attempts = diagnostic.at("attempts");
  const auto count = json::non_negative_integer(attempts);
  // Attempts must be whole and between 0 and 10 inclusive: 10 passes, 11 fails, and so does any
  // value non_negative_integer gives no result for.
  if (!count || *count > 10) return std::nullopt;
  if (!textIn(diagnostic.at("resource_bucket"), AllowList::resourceBuckets)) return std::nullopt;
  const json::Json& fingerprint = diagnostic.at("fingerprint");
  // The fingerprint may be null or digest text; a string that is not a digest, or any other type,
  // rejects the whole diagnostic.
  if (!fingerprint.is_null() &&
      !(fingerprint.is_string() && is_digest_text(fingerprint.get_ref<const std::string&>()))) {
    return std::nullopt;
  }
  // The input is returned as is, with no keys added, trimmed or normalised.
  return diagnostic;
}

}  // namespace vorlune::desktop::telemetry
