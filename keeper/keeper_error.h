#pragma once
// The keeper's closed error sets and the words written for them. Every check yields one byte:
// kUnchanged, or the code of an InfrastructureScopeError. Names are what startup failure lines
// write; words are what observation lines write.
#include <cstdint>
#include <string_view>

namespace vorlune::keeper {

enum class InfrastructureScopeError : std::uint8_t { Unsupported = 0, Unavailable = 1, Unbounded = 2, Changed = 3 };
enum class NativeScopeError : std::uint8_t { Invalid = 0, Unavailable = 1 };
enum class ProgramError : std::uint8_t {
  Unsupported = 0,
  Unavailable = 1,
  UnsafeImage = 2,
  Changed = 3,
  Bounds = 4,
  LoaderEnvironment = 5,
};

// The one-byte validation result: kUnchanged or an InfrastructureScopeError code.
using Validation = std::uint8_t;
inline constexpr Validation kUnchanged = 255;

constexpr Validation code(InfrastructureScopeError e) { return static_cast<Validation>(e); }
constexpr Validation code(ProgramError e) { return static_cast<Validation>(e); }

std::string_view error_name(InfrastructureScopeError error);
std::string_view error_name(NativeScopeError error);
std::string_view error_name(ProgramError error);
// Name of a validation result that is not kUnchanged ("Unavailable", "Changed", ...).
std::string_view validation_error_name(Validation result);

// "same_original" for kUnchanged, else the lower-case word of the code.
std::string_view validation_word(Validation result);
// The operation word of a failed result; empty for kUnchanged (no operation error).
std::string_view operation_word(Validation result);

}  // namespace vorlune::keeper
