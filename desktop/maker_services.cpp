/*
 * Builds request skeletons for the product service and for the local desktop service. The product
 * host comes from build settings. The product-namespace headers go only on HTTPS URLs whose host
 * and port match that configured host, so other URLs get just the URL and timeout. Local requests
 * always carry the session token and the native marker, with a slash-normalized URL.
 */
#include "desktop/maker_services.h"

#include <cstdlib>

#include "desktop/maker_settings.h"

namespace vorlune::desktop {
namespace {

constexpr std::chrono::milliseconds kProductRequestTimeout{60'000};
constexpr std::chrono::milliseconds kLocalRequestTimeout{10'000};

// The configured host's name and port; a host without a port is reached on 443.
std::pair<std::string, long> hostAndPort(const std::string& configured) {
  const auto colon = configured.rfind(':');
  // "host:8443" splits into "host" and 8443. "[::1]" has a "]" after its last colon, so it stays
  // whole on 443. A non-numeric port parses as 0.
  if (colon == std::string::npos || configured.find(']', colon) != std::string::npos) return {configured, 443};
  return {configured.substr(0, colon), std::strtol(configured.c_str() + colon + 1, nullptr, 10)};
}

bool isProductServiceUrl(const MakerServices& services, const std::string& url) {
  const auto parts = platform::parseUrl(url);
  // Only HTTPS URLs without user information can match.
  if (!parts || parts->scheme != "https" || parts->hasUser) return false;
  const auto [host, port] = hostAndPort(services.productServiceHost);
  // A URL without a port counts as port 443, matching a configured host without one.
  return parts->host == host && parts->port.value_or(443) == port;
}

}  // namespace

MakerServices MakerServices::fromBuild() {
  MakerServices services{std::string(kMakerSettings.productServiceHost), std::string(kMakerSettings.webSiteHost),
                         std::nullopt};
  // An empty CA path leaves the default trust.
  if (!kMakerSettings.caFile.empty()) services.caFile = std::filesystem::path(kMakerSettings.caFile);
  return services;
}

std::string MakerServices::productServiceUrl(std::string_view relativePath) const {
  // The relative path must not start with "/", or the URL gets a double slash.
  return "https://" + productServiceHost + "/" + std::string(relativePath);
}

std::string MakerServices::webSiteUrl(std::string_view absolutePath) const {
  return "https://" + webSiteHost + std::string(absolutePath);
}

platform::HttpRequest productServiceRequest(const MakerServices& services, const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.timeout = kProductRequestTimeout;
  // The product headers are added only for the configured product host, so other hosts do not
  // receive them.
  if (isProductServiceUrl(services, url)) {
    request.headers = {{"X-Vorlune-Product-Namespace", "ai"},
                       {"X-Vorlune-Product-Audience", "vorlune-ai"},
                       {"X-Vorlune-Component-Version", std::string(kComponentVersion)}};
  }
  return request;
}

platform::HttpRequest localNativeRequest(std::string_view baseUrl, std::string_view sessionToken, std::string_view path,
                                         std::string_view method) {
  platform::HttpRequest request;
  std::string base(baseUrl);
  // A base with or without a trailing slash gives the same URL.
  if (!base.ends_with('/')) base += '/';
  request.url = base + std::string(path);
  request.method = std::string(method);
  request.timeout = kLocalRequestTimeout;
  request.headers = {{"Accept", "application/json"},
                     {"X-Vorlune-Native", "vorlune-native-v1"},
                     {"X-Vorlune-Session", std::string(sessionToken)}};
  return request;
}

}  // namespace vorlune::desktop
