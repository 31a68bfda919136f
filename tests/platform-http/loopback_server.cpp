#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

namespace vorlune::testing {

// The address's port is left at zero, so bind lets the kernel choose one, and getsockname reads it
// back. A failure at any step aborts the process.
LoopbackServer::LoopbackServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The serve thread is joined first. It is the only thread that adds keepers, so keepers_ no longer
// changes when its threads are joined, and each of them sees stopping_ within one 50 ms poll.
LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  thread_.join();
  for (std::thread& keeper : keepers_) keeper.join();
  ::close(listener_);
}

void LoopbackServer::hold(const std::string& path, HoldObserver seen) {
  std::lock_guard lock(mutex_);
  held_[path] = std::move(seen);
}

// Waits on its own thread for the client to close the held connection (or for the server's end).
void LoopbackServer::keep(int connection, ReceivedRequest request, HoldObserver seen) {
  // The observer is told of the request on the serve thread, with closed false, before the keeper
  // thread starts.
  if (seen) seen(request, false);
  keepers_.emplace_back([this, connection, request = std::move(request), seen = std::move(seen)] {
    char buffer[256];
    while (!stopping_) {
      pollfd waiting{connection, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      // recv returning 0 or less means the client closed the connection or it failed, and either
      // counts as a closed hold. Data the client sends is read and thrown away.
      if (::recv(connection, buffer, sizeof buffer, 0) <= 0) {
        ++closedHolds_;
        if (seen) seen(request, true);
        break;
      }
    }
    ::close(connection);
  });
}

void LoopbackServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> LoopbackServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void LoopbackServer::serve() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
  }
}

void LoopbackServer::answer(int connection) {
  std::string data;
  char buffer[4096];
  std::size_t headerEnd;
  // Reads until the blank line that ends the head. If the peer closes first, the connection is
  // dropped and nothing is recorded.
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) return (void)::close(connection);
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ReceivedRequest request;
  std::istringstream lines(data.substr(0, headerEnd));
  std::string line;
  std::getline(lines, line);
  // The request line "GET /ok HTTP/1.1" gives the method "GET" and the target "/ok". The target is
  // matched exactly against routes and holds.
  std::istringstream(line) >> request.method >> request.target;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  // Body bytes that arrived together with the head count toward Content-Length. Reading stops
  // early if the peer closes.
  std::size_t want = request.headers.contains("content-length") ? std::stoul(request.headers["content-length"]) : 0;
  request.body = data.substr(headerEnd + 4);
  while (request.body.size() < want) {
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  Route route;
  std::optional<HoldObserver> held;
  {
    // The request is recorded before routing, so held and unrouted requests also show up in
    // received().
    std::lock_guard lock(mutex_);
    received_.push_back(request);
    auto found = routes_.find(request.target);
    if (found != routes_.end()) route = found->second;
    if (auto hold = held_.find(request.target); hold != held_.end()) held = hold->second;
  }
  // A path that is both routed and held is held.
  if (held) return keep(connection, std::move(request), std::move(*held));
  std::string reply = route ? route(request) : httpResponse(404, "");
  ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
  ::close(connection);
}

// Builds a raw reply with the fixed reason phrase "X" and Connection: close. extraHeaders must end
// each of its lines with CR LF. For example, httpResponse(200, "hello") gives "HTTP/1.1 200
// X\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello".
std::string httpResponse(int status, const std::string& body, const std::string& extraHeaders, bool declareLength) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extraHeaders;
  if (declareLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return head + "\r\n" + body;
}

}  // namespace vorlune::testing
