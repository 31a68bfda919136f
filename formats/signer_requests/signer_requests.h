#pragma once
// Owner: the device signer (VorluneDeviceSigner), whose "sign" proves a product request only for
// a path on this list. Reader: the desktop application (VorluneLocal), which starts no signer for
// a path off its part of the list.
//
// A path must equal an entry exactly: a prefix, an extension, a query or another case is not on it.
#include <array>
#include <span>
#include <string_view>

namespace vorlune::formats {

// The signer's allow-list, in its order.
inline constexpr std::array<std::string_view, 9> kSignRequestPaths = {
    "/v1/league/submissions",
    "/v1/league/heartbeats",
    "/v1/protected-storage/status",
    "/v1/protected-storage/custody/prepare",
    "/v1/protected-storage/custody/commit",
    "/v1/protected-storage/custody/restore",
    "/v1/protected-storage/custody/release",
    "/v1/feedback",
    "/v4/family-sessions",
};

// The desktop application's allow-list: every path but the last, which the application never
// asks a proof for.
inline constexpr std::span<const std::string_view, 8> kApplicationProofPaths = std::span(kSignRequestPaths).first<8>();

}  // namespace vorlune::formats
