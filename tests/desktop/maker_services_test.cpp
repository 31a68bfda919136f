// Which requests carry the product headers, and the shape of requests to the desktop service.
#include <gtest/gtest.h>

#include "desktop/maker_services.h"

namespace vorlune::desktop {
namespace {

// The three headers, in this order, that a request to the product host gets; any other destination
// gets none.
const platform::HttpHeaders kProductHeaders = {{"X-Vorlune-Product-Namespace", "ai"},
                                               {"X-Vorlune-Product-Audience", "vorlune-ai"},
                                               {"X-Vorlune-Component-Version", "1.2.0"}};

TEST(ProductServiceRequest, ProductHeadersOnlyForTheProductHostOverHttpsOn443) {
  // The release configuration uses default ports, while the test one puts port 8443 in the product
  // host and 9443 in the web site.
  const MakerServices release{"api.vorlune.app", "vorlune.app", std::nullopt};
  const MakerServices test{"127.0.0.1:8443", "127.0.0.1:9443", std::nullopt};
  struct Row {
    const char* name;
    const MakerServices& services;
    std::string url;
    bool headers;
  };
  // Only https with the configured host, in any letter case, and its port gets the headers, with
  // 443 when no port is given and no user part. Look-alike hosts, a user part, http, other ports
  // and non-URLs get none.
  const Row rows[] = {
      {"control", release, release.productServiceUrl("v1/league/heartbeats"), true},
      {"explicit port 443", release, "https://api.vorlune.app:443/v1/league/submissions", true},
      {"host in upper case", release, "https://API.vorlune.app/v1/league/submissions", true},
      {"port 8443", release, "https://api.vorlune.app:8443/v1/league/submissions", false},
      {"http", release, "http://api.vorlune.app/v1/league/submissions", false},
      {"a user part", release, "https://user@api.vorlune.app/v1/league/submissions", false},
      {"a user and password", release, "https://u:p@api.vorlune.app/v1/league/submissions", false},
      {"another host", release, "https://vorlune.app/v1/league/submissions", false},
      {"a host ending in the product host", release, "https://evil-api.vorlune.app/v1/x", false},
      {"the product host as a sub-domain", release, "https://api.vorlune.app.evil.example/v1/x", false},
      {"not a URL", release, "api.vorlune.app/v1/x", false},
      {"test build: the configured port", test, test.productServiceUrl("v1/league/heartbeats"), true},
      {"test build: another port", test, "https://127.0.0.1:443/v1/league/heartbeats", false},
      {"test build: the web site", test, test.webSiteUrl("/api/telemetry"), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const platform::HttpRequest request = productServiceRequest(row.services, row.url);
    // Whatever the row, the URL is kept unchanged and the request defaults to GET with a 60 s
    // timeout.
    EXPECT_EQ(request.url, row.url);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(60'000));
    EXPECT_EQ(request.headers, row.headers ? kProductHeaders : platform::HttpHeaders{});
  }
  // productServiceUrl takes a path without a leading slash, while webSiteUrl takes one with it;
  // both give https URLs with a single slash.
  EXPECT_EQ(release.productServiceUrl("v1/league/heartbeats"), "https://api.vorlune.app/v1/league/heartbeats");
  EXPECT_EQ(release.webSiteUrl("/updates/macos-arm64.json"), "https://vorlune.app/updates/macos-arm64.json");
}

TEST(LocalNativeRequest, BaseSlashPathTenSecondsAndTheThreeHeaders) {
  const std::string token(64, 'c');
  // With or without a trailing slash on the base, the URL has exactly one slash before the path.
  for (const std::string base : {"http://127.0.0.1:41234", "http://127.0.0.1:41234/"}) {
    SCOPED_TRACE(base);
    const platform::HttpRequest request = localNativeRequest(base, token, "api/v1/native/league-enrollment", "GET");
    EXPECT_EQ(request.url, "http://127.0.0.1:41234/api/v1/native/league-enrollment");
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(10'000));
    EXPECT_EQ(request.headers, (platform::HttpHeaders{{"Accept", "application/json"},
                                                      {"X-Vorlune-Native", "vorlune-native-v1"},
                                                      {"X-Vorlune-Session", token}}));
    // A request built here carries no body, even for POST.
    EXPECT_FALSE(request.body);
  }
  // The method is passed through as given.
  EXPECT_EQ(localNativeRequest("http://127.0.0.1:1", token, "api/v1/native/shutdown", "POST").method, "POST");
}

}  // namespace
}  // namespace vorlune::desktop
