#pragma once
// A stand-in for the maker's web services (product service and web site): HTTPS on 127.0.0.1 with a
// certificate from a test authority made at build time, scripted replies by path, a log of every
// request, and a check of each request's installation proof against the key the device signer
// registered.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vorlune::testing {

struct MakerRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Whether the four proof headers verify over this exact body, method and path; unset when the
  // stand-in was given no installation key.
  std::optional<bool> proofValid;
};

// True when `signature` (base64url r || s) is an ECDSA P-256 signature over SHA-256 of `text` by the
// uncompressed point `publicKey` (base64url).
bool installationSignatureVerifies(const std::string& publicKey, const std::string& text, const std::string& signature);

class MakerStandIn {
 public:
  // `certificates`: the folder with server.pem and server.key; `port` 0 takes any free port (a
  // program built to reach a fixed port asks for that one).
  explicit MakerStandIn(const std::string& certificates, int port = 0);
  ~MakerStandIn();
  MakerStandIn(const MakerStandIn&) = delete;
  MakerStandIn& operator=(const MakerStandIn&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The reply to requests for `path` (without query); other paths get 404.
  void reply(const std::string& path, int status, const std::string& body);
  // Requests for `path` are recorded and never answered: the connection is kept, while the
  // stand-in goes on with others, until the client closes it.
  void hold(const std::string& path);
  // How many held connections the clients have closed.
  int closedHolds() const { return closedHolds_.load(); }
  // The registered key and installation that proofs are checked against.
  void expectInstallation(const std::string& publicKey, const std::string& installationId);
  std::vector<MakerRequest> requests() const;

 private:
  struct Reply {
    int status;
    std::string body;
  };
  void serve();
  // False when the connection was handed to a keeper (held); the caller closes it otherwise.
  bool answer(int connection);
  void keep(void* tls, int connection);
  std::optional<bool> checkProof(const MakerRequest& request) const;

  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::set<std::string> held_;
  std::atomic<int> closedHolds_ = 0;
  std::vector<std::thread> keepers_;
  std::optional<std::pair<std::string, std::string>> installation_;
  std::vector<MakerRequest> requests_;
  std::thread thread_;
};

}  // namespace vorlune::testing
