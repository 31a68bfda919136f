#pragma once
// The update key this build trusts (a build setting).
#include <string_view>

namespace vorlune::desktop::update {

// The maker's Ed25519 update-signing public key: 32 bytes as 44 characters of standard base64.
extern const std::string_view kUpdateKeyBase64;

}  // namespace vorlune::desktop::update
