#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the client's tests: one connection at a time, each
// answered by the route for its path with scripted raw bytes, and every request recorded.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlune::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackServer {
 public:
  // The raw bytes written back; the connection is closed after them.
  using Route = std::function<std::string(const ReceivedRequest&)>;
  LoopbackServer();
  ~LoopbackServer();
  void route(const std::string& path, Route route);
  // Requests for `path` are recorded and never answered: the connection is kept, while the server
  // goes on with others, until the client closes it. `seen` (optional) learns of the request as it
  // arrives (closed false) and again when the client has closed it (closed true).
  using HoldObserver = std::function<void(const ReceivedRequest&, bool closed)>;
  void hold(const std::string& path, HoldObserver seen = nullptr);
  // How many held connections the clients have closed.
  int closedHolds() const { return closedHolds_.load(); }
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<ReceivedRequest> received() const;

 private:
  void serve();
  void answer(int connection);
  void keep(int connection, ReceivedRequest request, HoldObserver seen);
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, HoldObserver> held_;
  std::atomic<int> closedHolds_ = 0;
  std::vector<std::thread> keepers_;
  std::vector<ReceivedRequest> received_;
  std::thread thread_;
};

std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders = "",
                         bool declareLength = true);

}  // namespace vorlune::testing
