#pragma once
// Random bytes from the kernel's generator (getrandom) and the random UUIDs made from them.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vorlune::platform {

// Fills `into`; false when the system's generator fails.
bool fillSecureRandom(std::span<std::uint8_t> into);

enum class UuidCase { lower, upper };

// A new random (version 4) UUID, 8-4-4-4-12 with hyphens; none when the generator fails.
std::optional<std::string> newUuid(UuidCase letters = UuidCase::lower);

}  // namespace vorlune::platform
