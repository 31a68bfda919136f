#include "tests/maker-services/maker_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/sha256.h"
#include "common/text.h"

namespace vorlune::testing {
namespace {

// Stops reading a request after 1 MiB. A request still incomplete at that point is dropped without
// an answer.
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string lower(std::string text) {
  // Casts to unsigned char first, because std::tolower is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Parses the request head; false when it is malformed.
bool parseHead(const std::string& head, MakerRequest& request) {
  const auto lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  // The request line needs two spaces, one after the method and one after the target. Otherwise
  // the head is rejected.
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  std::size_t at = lineEnd + 2;
  while (at < head.size()) {
    const auto end = head.find("\r\n", at);
    const std::string header = head.substr(at, end - at);
    // A final header without CRLF ends the loop instead of repeating.
    at = end == std::string::npos ? head.size() : end + 2;
    const auto colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Header names are lower-cased for lookup, so when a name appears twice the later value wins.
    request.headers[lower(header.substr(0, colon))] = value;
  }
  return true;
}

}  // namespace

bool installationSignatureVerifies(const std::string& publicKey, const std::string& text,
                                   const std::string& signature) {
  const auto point = base64url_decode_strict(publicKey);
  const auto raw = base64url_decode_strict(signature);
  // The key must be an uncompressed P-256 point of 65 bytes, and the signature a raw r and s of 32
  // bytes each.
  if (!point || point->size() != 65 || !raw || raw->size() != 64) return false;
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // If the key cannot be built, key is left null, and the check below returns false.
  if (EVP_PKEY_fromdata_init(context) != 1 || EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // EVP_DigestVerify takes an ECDSA signature in DER form, so the raw r and s halves are wrapped
  // and encoded first.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw->data(), 32, nullptr), BN_bin2bn(raw->data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  const bool verified = key != nullptr && derLength > 0 &&
                        EVP_DigestVerifyInit(digest, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                        EVP_DigestVerify(digest, der, static_cast<std::size_t>(derLength),
                                         reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
  // Frees everything on every path. OpenSSL's free functions accept null, so a failed step does
  // not need its own cleanup.
  EVP_MD_CTX_free(digest);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return verified;
}

MakerStandIn::MakerStandIn(const std::string& certificates, int port) {
  // It writes its answers (and its TLS close) to connections a client may already have closed once
  // it read what it needed, which on a busy machine comes first. It runs in the test's own process,
  // so a broken pipe must fail that write, never end the whole test program; the launcher gives
  // child processes the default disposition again.
  ::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // Loads the chain from server.pem and the key from server.key in the given folder, and throws
  // when either fails.
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, (certificates + "/server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (certificates + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the stand-in's certificate cannot be loaded from " + certificates);
  }
  context_ = context;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Listens only on loopback.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const int reuse = 1;  // a fixed port stays usable while an earlier run's connections linger
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  socklen_t length = sizeof address;
  // getsockname reads back the bound port, so port_ holds the real port even when port is 0 and
  // the system picks one.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the stand-in cannot listen on port " + std::to_string(port));
  }
  port_ = ntohs(address.sin_port);
  // Starts the server thread last, after context_, listener_ and port_ are set.
  thread_ = std::thread([this] { serve(); });
}

MakerStandIn::~MakerStandIn() {
  // serve and the keeper threads check stopping_ at least every 50 ms, so the joins below finish
  // shortly after this is set.
  stopping_ = true;
  thread_.join();
  // Joins the keepers after the server thread, because only that thread adds to keepers_.
  for (std::thread& keeper : keepers_) keeper.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void MakerStandIn::reply(const std::string& path, int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  // Replies are matched on the path without its query. A later call for the same path replaces the
  // earlier reply.
  replies_[path] = {status, body};
}

void MakerStandIn::hold(const std::string& path) {
  std::lock_guard lock(mutex_);
  held_.insert(path);
}

// Waits on its own thread until the client closes the held connection (or the stand-in ends).
void MakerStandIn::keep(void* tls, int connection) {
  keepers_.emplace_back([this, tls, connection] {
    char buffer[256];
    while (!stopping_) {
      pollfd ready{connection, POLLIN, 0};
      // Polls with a 50 ms timeout, so the thread notices stopping_ even when the client stays
      // silent.
      if (::poll(&ready, 1, 50) <= 0) continue;
      // A read that returns 0 or less means the client closed or failed, and only that case counts
      // as a closed hold.
      if (SSL_read(static_cast<SSL*>(tls), buffer, sizeof buffer) <= 0) {
        ++closedHolds_;
        break;
      }
    }
    // This thread owns the TLS object and socket it was handed, so it frees them itself.
    SSL_free(static_cast<SSL*>(tls));
    ::close(connection);
  });
}

void MakerStandIn::expectInstallation(const std::string& publicKey, const std::string& installationId) {
  std::lock_guard lock(mutex_);
  installation_ = {publicKey, installationId};
}

std::vector<MakerRequest> MakerStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MakerStandIn::serve() {
  // Handles one connection at a time, so a slow client delays the next one.
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    // answer returns false when it passed the connection to a keeper, which then closes it.
    if (answer(connection)) ::close(connection);
  }
}

std::optional<bool> MakerStandIn::checkProof(const MakerRequest& request) const {
  // Gives no result when no installation is expected, which differs from a failed proof.
  if (!installation_) return std::nullopt;
  const auto header = [&](const char* name) {
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
  };
  const std::string digest = header("x-vorlune-body-sha256");
  // The body digest header must equal the SHA-256 hex of the body actually received. Otherwise the
  // proof fails before the signature is checked.
  if (digest !=
      sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()))) {
    return false;
  }
  const std::string path = request.target.substr(0, request.target.find('?'));
  // The signed text has seven lines, each ending in a newline: a fixed tag, the method, the path,
  // the body digest, the timestamp, the nonce and the installation id.
  const std::string text = "vorlune-installation-proof-v1\n" + request.method + "\n" + path + "\n" + digest + "\n" +
                           header("x-vorlune-proof-timestamp") + "\n" + header("x-vorlune-proof-nonce") + "\n" +
                           installation_->second + "\n";
  return installationSignatureVerifies(installation_->first, text, header("x-vorlune-proof-signature"));
}

bool MakerStandIn::answer(int connection) {
  SSL* tls = SSL_new(static_cast<SSL_CTX*>(context_));
  SSL_set_fd(tls, connection);
  std::string received;
  MakerRequest request;
  bool complete = false;
  if (SSL_accept(tls) == 1) {
    char buffer[4096];
    // Keeps reading until the head and the full body have arrived, the client stops sending, or
    // the size cap is reached.
    while (!complete && received.size() < kMaxRequestBytes) {
      const int got = SSL_read(tls, buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      const auto headEnd = received.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      // Parses the head again from scratch on each pass, so headers from an earlier pass are not
      // carried over.
      request = MakerRequest{};
      if (!parseHead(received.substr(0, headEnd), request)) break;
      // A missing Content-Length means an empty body, and strtoull returns 0 for text that is not
      // a number.
      const auto length = request.headers.count("content-length")
                              ? std::strtoull(request.headers["content-length"].c_str(), nullptr, 10)
                              : 0;
      if (received.size() - headEnd - 4 < length) continue;
      // Takes exactly Content-Length bytes, and any extra bytes after them are ignored.
      request.body = received.substr(headEnd + 4, length);
      complete = true;
    }
  }
  // Incomplete requests are neither recorded nor answered.
  if (complete) {
    std::lock_guard lock(mutex_);
    // checkProof runs under the lock taken here, because it reads installation_.
    request.proofValid = checkProof(request);
    requests_.push_back(request);
    if (held_.contains(request.target.substr(0, request.target.find('?')))) {
      keep(tls, connection);
      return false;
    }
    const auto found = replies_.find(request.target.substr(0, request.target.find('?')));
    // Any path without a scripted reply gets a 404 with a JSON body.
    const Reply reply = found == replies_.end() ? Reply{404, "{\"detail\":\"not_found\"}"} : found->second;
    const std::string response =
        "HTTP/1.1 " + std::to_string(reply.status) +
        " Scripted\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
        "\r\nConnection: close\r\n\r\n" + reply.body;
    SSL_write(tls, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(tls);
  }
  // Reached for every connection not handed to a keeper, including failed handshakes. The caller
  // then closes the socket.
  SSL_free(tls);
  return true;
}

}  // namespace vorlune::testing
