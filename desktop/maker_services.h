#pragma once
// The maker's web services as the application reaches them: the product service (League entries
// and heartbeats), the web site (telemetry, update manifest, downloads), and the requests to the
// private desktop service. The hosts are build settings; a test build points them at loopback and
// trusts a test certificate authority, and nothing else differs between test and release builds.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/http_client.h"

namespace vorlune::desktop {

// Sent in every product service request; a constant of the program, not read from the bundle.
inline constexpr std::string_view kComponentVersion = "1.2.0";

struct MakerServices {
  std::string productServiceHost;               // host, with ":port" only in test builds
  std::string webSiteHost;                      // host, with ":port" only in test builds
  std::optional<std::filesystem::path> caFile;  // trust these certificates instead of the system's

  // The values this build was made with.
  static MakerServices fromBuild();

  // "https://<product host>" and a relative path appended ("v1/league/heartbeats").
  std::string productServiceUrl(std::string_view relativePath) const;
  // "https://<web-site host>" and an absolute path ("/api/telemetry").
  std::string webSiteUrl(std::string_view absolutePath) const;
};

// A request for `url` (method GET, 60 s); the three product headers only when the URL is https on
// the product service's host at its port (absent or 443 for a host without one) with no user part.
platform::HttpRequest productServiceRequest(const MakerServices& services, const std::string& url);

// A request to the private desktop service: base URL, a slash, `path`; 10 s; Accept JSON, the
// native marker and the session token.
platform::HttpRequest localNativeRequest(std::string_view baseUrl, std::string_view sessionToken, std::string_view path,
                                         std::string_view method);

}  // namespace vorlune::desktop
