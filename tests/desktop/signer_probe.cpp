// Stands in for VorluneLocal in a test bundle signed as "app.vorlune.local", so that the real
// device signer accepts it as its parent, and runs the application's signer client:
//   probe register INSTALLATION-ID
//   probe proof INSTALLATION-ID PATH BODY
//   probe send INSTALLATION-ID PRODUCT-HOST PATH BODY CA-FILE   (POSTs BODY with its proof, as the League does)
// Prints the answer's fields one per line, or "error: " and the error's text; exit status 0.
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/device_signer.h"
#include "desktop/maker_services.h"
#include "desktop/state.h"
#include "platform/bundle/bundle.h"

namespace {

using namespace vorlune;

std::string describe(const desktop::SignerFailure& failure) {
  if (const auto* host = std::get_if<desktop::HostError>(&failure)) return desktop::description(*host);
  const auto& system = std::get<SystemError>(failure);
  return system.operation + ": " + std::strerror(system.code);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  auto bundle = platform::Bundle::main();
  if (!bundle || argc < 3) return 2;
  auto resources = desktop::resourceDirectory(*bundle);
  if (!resources) return 2;
  const desktop::DeviceSigner signer(platform::posixLauncher(), desktop::deviceSignerExecutable(*resources), argv[2]);
  if (command == "register") {
    auto registration = signer.deviceKeyRegistration();
    if (!registration) return std::printf("error: %s\n", describe(registration.error()).c_str()) < 0;
    std::printf("%s\n%s\n%s\n", registration->publicKey.c_str(), registration->fingerprint.c_str(),
                std::string(formats::assuranceWord(registration->assurance)).c_str());
    return 0;
  }
  if (command == "proof" && argc == 5) {
    auto proof = signer.installationProofHeaders(argv[3], argv[4]);
    if (!proof) return std::printf("error: %s\n", describe(proof.error()).c_str()) < 0;
    for (const auto& [name, value] : proof->headers()) std::printf("%s: %s\n", name.c_str(), value.c_str());
    return 0;
  }
  if (command == "send" && argc == 7) {
    const desktop::MakerServices services{argv[3], "", std::filesystem::path(argv[6])};
    auto proof = signer.installationProofHeaders(argv[4], argv[5]);
    if (!proof) return std::printf("error: %s\n", describe(proof.error()).c_str()) < 0;
    platform::HttpRequest request =
        desktop::productServiceRequest(services, services.productServiceUrl(std::string(argv[4]).substr(1)));
    request.method = "POST";
    request.body = argv[5];
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    for (auto& header : proof->headers()) request.headers.push_back(std::move(header));
    platform::CurlHttpClient client({services.caFile});
    platform::HttpResponse response;
    const platform::HttpStatus status = client.perform(request, response);
    std::printf("%s %ld %s\n", std::string(platform::statusName(status)).c_str(), response.status,
                response.body.c_str());
    return 0;
  }
  return 2;
}
