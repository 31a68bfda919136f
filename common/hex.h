#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlune {

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True when `text` is exactly `length` characters from 0-9 and a-f (upper case refused).
bool is_lower_hex(std::string_view text, std::size_t length);

// Decodes lower-case hexadecimal; nullopt on odd length or any other character.
std::optional<std::vector<std::uint8_t>> from_lower_hex(std::string_view text);

}  // namespace vorlune
