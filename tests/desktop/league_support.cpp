/*
 * Implements the test ground's parts. ServiceStandIn copies the service program into a fresh
 * temporary folder and launches it, then reads its port from the program's first output line;
 * after that it exchanges a script and a request record with the program through files in that
 * folder. TestSigner holds a freshly generated P-256 key and signs installation proofs over a
 * fixed line format, while TimedHttp wraps a real HTTP client and notes virtual send times.
 * LeagueGround wires these and three manual queues into a LeagueClient. Queued work runs only when
 * a test calls settle or advance, which drive the queues and the ManualClock.
 */
#include "tests/desktop/league_support.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/sha256.h"
#include "common/text.h"
#include "desktop/device_signer.h"
#include "platform/random/random.h"

namespace vorlune::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- ServiceStandIn

ServiceStandIn::ServiceStandIn(Json script) {
  // mkdtemp fills in the X's in place, so the name must be a writable array; the destructor
  // removes the folder.
  char name[] = "/tmp/vorlune-league-service-XXXXXX";
  if (!::mkdtemp(name)) throw std::runtime_error("no temporary folder");
  folder_ = name;
  fs::copy_file(SERVICE_STANDIN, folder_ / "vorlune-service");
  // read_stdin is set false here and again in script(), so every script file written carries it.
  script["read_stdin"] = false;
  this->script(script);
  platform::LaunchSpec spec;
  spec.program = (folder_ / "vorlune-service").string();
  spec.arguments = {spec.program};
  // The child gets this minimal PATH and no other environment variables.
  spec.environment = {"PATH=/usr/bin:/bin"};
  // Only standard output is a pipe, used for the port line; stdin and stderr go to null.
  spec.streams = {platform::StreamSetup::null(), platform::StreamSetup::pipe(), platform::StreamSetup::null()};
  auto child = platform::posixLauncher().launch(spec);
  if (!child) throw std::runtime_error("the stand-in service did not start");
  child_ = std::move(*child);
  std::string line;
  char c = 0;
  while (::read(child_->output().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = Json::parse(line).at("port").get<int>();
}

ServiceStandIn::~ServiceStandIn() {
  (void)child_->signal(SIGKILL);
  (void)child_->wait();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

void ServiceStandIn::script(const Json& script) {
  Json written = script;
  written["read_stdin"] = false;
  const fs::path temporary = folder_ / "vorlune-service.script.tmp";
  // Writing to a temporary name and renaming it over the script means a reader meets either the
  // old script or the whole new one, never a partly written file.
  std::ofstream(temporary, std::ios::binary | std::ios::trunc) << written.dump();
  fs::rename(temporary, folder_ / "vorlune-service.script");
}

std::vector<Json> ServiceStandIn::requests(const std::string& target) const {
  std::ifstream in(folder_ / "vorlune-service.record.json", std::ios::binary);
  // Parsing is called without exceptions; a missing file or any result that is not an object with
  // a requests key gives an empty list.
  const Json record = in ? Json::parse(in, nullptr, false) : Json::object();
  std::vector<Json> found;
  if (!record.is_object() || !record.contains("requests")) return found;
  for (const Json& request : record["requests"]) {
    // Targets are compared whole, so a path must match exactly.
    if (request["target"] == target) found.push_back(request);
  }
  return found;
}

// ---- TestSigner

TestSigner::TestSigner(std::string installationId) : installationId_(std::move(installationId)) {
  // Each signer makes its own P-256 key, and the ground tells the product service its public key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("no test key");
  key_ = key;
  // An uncompressed P-256 point is 65 bytes; length is what OpenSSL wrote, and only that much is
  // encoded.
  std::uint8_t point[65];
  std::size_t length = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
  publicKey_ = base64url_encode(std::span<const std::uint8_t>(point, length));
}

TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

Result<desktop::DeviceKeyRegistration, desktop::SignerFailure> TestSigner::deviceKeyRegistration() {
  // With fails set, both signing calls return an installation-identity error, each with its own
  // message.
  if (fails) {
    return desktop::SignerFailure(
        desktop::HostError::installationIdentity("This Mac could not create its installation security key."));
  }
  // The fingerprint is the SHA-256 hex of the decoded public key bytes.
  const auto point = base64url_decode_strict(publicKey_).value();
  return desktop::DeviceKeyRegistration{publicKey_, sha256_hex(std::span<const std::uint8_t>(point)),
                                        formats::KeyAssurance::keychain};
}

Result<desktop::ProofHeaders, desktop::SignerFailure> TestSigner::installationProofHeaders(std::string_view path,
                                                                                           std::string_view body) {
  if (fails) {
    return desktop::SignerFailure(
        desktop::HostError::installationIdentity("This Mac could not prove its installation identity."));
  }
  // A path that isProofPath rejects fails as an invalid bridge request before anything is signed.
  if (!desktop::isProofPath(path)) {
    return desktop::SignerFailure(desktop::HostError::of(desktop::HostError::Kind::invalidBridgeRequest));
  }
  std::uint8_t random[32];
  platform::fillSecureRandom(random);
  // The proof holds the body's SHA-256, wall-clock seconds (not the virtual clock), a 32-byte
  // random nonce, and a signature that is filled in below.
  desktop::ProofHeaders proof{sha256_hex(body), std::to_string(std::time(nullptr)), base64url_encode(random), {}};
  // Seven newline-terminated lines in fixed order, with the method always POST; the installation
  // id is the one given at construction.
  const std::string text = "vorlune-installation-proof-v1\nPOST\n" + std::string(path) + "\n" + proof.bodySha256 +
                           "\n" + proof.timestamp + "\n" + proof.nonce + "\n" + installationId_ + "\n";
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // A DER ECDSA signature on P-256 is at most 72 bytes, so 80 is enough; derLength comes back as
  // the actual size.
  std::uint8_t der[80];
  std::size_t derLength = sizeof der;
  EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  EVP_DigestSign(context, der, &derLength, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EVP_MD_CTX_free(context);
  const std::uint8_t* cursor = der;
  // The DER signature is split into r and s, each left-padded to 32 bytes, giving the 64-byte r||s
  // form that is then base64url encoded.
  ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength));
  std::uint8_t raw[64];
  BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw, 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw + 32, 32);
  ECDSA_SIG_free(signature);
  proof.signature = base64url_encode(raw);
  return proof;
}

// ---- TimedHttp

platform::HttpStatus TimedHttp::perform(const platform::HttpRequest& request, platform::HttpResponse& response) {
  {
    // The lock covers only the record, so the inner request runs without holding it.
    std::lock_guard lock(mutex_);
    // Time is measured from this client's creation on the virtual clock; for example, a request
    // sent after 15 s of advance records 15,000.
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - origin_);
    sent_.emplace_back(request.url, static_cast<long>(at.count()));
  }
  return inner_->perform(request, response);
}

std::vector<long> TimedHttp::times(const std::string& suffix) const {
  std::lock_guard lock(mutex_);
  std::vector<long> found;
  for (const auto& [url, at] : sent_) {
    // Matching by URL suffix lets a caller pass a path without scheme, host or port.
    if (url.ends_with(suffix)) found.push_back(at);
  }
  return found;
}

// ---- LeagueGround

desktop::league::LeagueJoin pass(const std::string& period, char fill) {
  return {"0b9f2a3c-4d5e-4f60-8a7b-1c2d3e4f5a6b", std::string(43, fill), period};
}

// The product service learns the signer's key and installation id before any client exists. Both
// HTTP clients are wrapped in TimedHttp on the ground's clock, and the product one trusts the test
// CA's ca.pem.
LeagueGround::LeagueGround(Json serviceScript) : service(std::move(serviceScript)), maker(MAKER_TEST_CA) {
  maker.expectInstallation(signer->publicKey(), kInstallationId);
  localHttp = std::make_shared<TimedHttp>(std::make_shared<platform::CurlHttpClient>(), clock);
  productHttp = std::make_shared<TimedHttp>(
      std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{fs::path(MAKER_TEST_CA) / "ca.pem"}),
      clock);
  connect(service.baseURL(), localHttp, productHttp);
}

void LeagueGround::connect(const std::string& serviceURL, std::shared_ptr<platform::HttpClient> local,
                           std::shared_ptr<platform::HttpClient> product) {
  desktop::league::LeagueSetup setup;
  // The product host comes from the product service; the web site is port 1 on localhost, with no
  // CA file.
  setup.services = {maker.host(), "127.0.0.1:1", std::nullopt};
  setup.appVersion = "1.4.2";
  // The session token is 64 'e' characters, which the swarm test expects in its request header.
  setup.localService = [serviceURL] { return desktop::league::LocalService{serviceURL, std::string(64, 'e')}; };
  setup.installationId = [] { return kInstallationId; };
  // The pending pass lives in the ground's pending field, so tests can read and set it directly.
  // These lambdas capture this; client is declared after every member it uses and is destroyed
  // first.
  setup.pendingPass = [this] { return pending; };
  setup.setPendingPass = [this](std::optional<desktop::league::LeagueJoin> join) { pending = std::move(join); };
  setup.newIdentifier = [] { return platform::newUuid().value(); };
  client = desktop::league::LeagueClient::create(std::move(setup), {std::move(local), std::move(product), signer},
                                                 {main, entry, heartbeats});
}

LeagueGround::~LeagueGround() = default;

void LeagueGround::settle() {
  // Uses a sum rather than || so every queue runs on each pass. It loops while any queue ran
  // something, since a task on one queue can post to another.
  while (main.runReady() + entry.runReady() + heartbeats.runReady() > 0) {
  }
}

void LeagueGround::advance(platform::Duration by) {
  // Settles first, then moves in 10 ms steps, so an amount that is not a multiple of 10 ms rounds
  // up; for example, 15 ms moves 20 ms.
  settle();
  for (platform::Duration moved{}; moved < by; moved += 10ms) {
    clock.advance(10ms);
    settle();
  }
}

std::vector<MakerRequest> LeagueGround::product(const std::string& path) const {
  std::vector<MakerRequest> found;
  for (auto& request : maker.requests()) {
    // Targets are compared exactly, so the path needs its leading slash.
    if (request.target == path) found.push_back(request);
  }
  return found;
}

}  // namespace vorlune::testing
