/*
 * Turns the keeper's error values into the names and words it writes. The infrastructure codes
 * index two fixed tables directly, and ProgramError is matched case by case. Any value outside the
 * known range falls back to Unavailable, so an unexpected byte still yields a word.
 */
#include "keeper/keeper_error.h"

namespace vorlune::keeper {

namespace {

// Both tables follow InfrastructureScopeError's numbering 0 to 3, so the code itself is the index.
constexpr std::string_view kScopeNames[] = {"Unsupported", "Unavailable", "Unbounded", "Changed"};
constexpr std::string_view kScopeWords[] = {"unsupported", "unavailable", "unbounded", "changed"};

}  // namespace

std::string_view error_name(InfrastructureScopeError error) {
  const auto index = static_cast<std::size_t>(error);
  return index < std::size(kScopeNames) ? kScopeNames[index] : "Unavailable";
}

std::string_view error_name(NativeScopeError error) {
  return error == NativeScopeError::Invalid ? "Invalid" : "Unavailable";
}

std::string_view error_name(ProgramError error) {
  switch (error) {
    case ProgramError::Unsupported:
      return "Unsupported";
    case ProgramError::Unavailable:
      return "Unavailable";
    case ProgramError::UnsafeImage:
      return "UnsafeImage";
    case ProgramError::Changed:
      return "Changed";
    case ProgramError::Bounds:
      return "Bounds";
    case ProgramError::LoaderEnvironment:
      return "LoaderEnvironment";
  }
  return "Unavailable";
}

std::string_view validation_error_name(Validation result) {
  // kUnchanged (255) is past the table, so asking for its name yields "Unavailable".
  return result < std::size(kScopeNames) ? kScopeNames[result] : "Unavailable";
}

std::string_view validation_word(Validation result) {
  // kUnchanged is checked before the table because 255 would otherwise fall through to
  // "unavailable". For example, 3 gives "changed" and 7 gives "unavailable".
  if (result == kUnchanged) return "same_original";
  return result < std::size(kScopeWords) ? kScopeWords[result] : "unavailable";
}

std::string_view operation_word(Validation result) {
  if (result == kUnchanged) return {};
  return validation_word(result);
}

}  // namespace vorlune::keeper
