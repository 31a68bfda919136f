// A stand-in for the swarm agent: a small real program that speaks the agent's interface on
// loopback and records what it receives. A test copies it into a bundle's
// "runtime/vorlune-swarm-agent" and writes "vorlune-swarm-agent.script" (JSON) next to it; every
// launch appends JSON lines to "vorlune-swarm-agent.record.jsonl" there.
//
// Script: {"launches": [L0, L1, ...]}; launch n follows Ln (the last one repeats). Keys of L:
//   "handshake": {key: value}   members replacing the ready line's; the texts "$pid", "$parent"
//                               and "$port" become those numbers
//   "raw_stdout": T             written instead of the ready line ("$line" is the ready line)
//   "handshake_delay_ms": D     wait before the ready line
//   "handshake_after_sigterm": true  write the ready line only once SIGTERM has come (recorded)
//   "no_handshake": true        never write the ready line
//   "token_file": "skip"        do not write the shared token file
//   "member_session": S         the session ("fresh": new random digits; default fixed)
//   "exit_after_handshake_ms": D  exit D ms after the ready line
//   "exit_on_stdin_eof": true   exit when standard input ends
//   "ignore_sigterm": true      record SIGTERM and go on
//   "handover": true            a forked child serves; the ready line names it with "owner"
//                               false and the launched process exits right after it
//   "health": [S, ...]          statuses of successive health answers, the last repeats; 0 hangs
//   "release": "hang"           never answer the product release
//   "stderr": T                 written to standard error at start
// Record events: start (argv, env, role), stdin_line, stdin_eof, listen (port), request
// (method, path, headers with lower-case names, body), ready_line, sigterm, exit; each carries
// "monotonic_ns", the system's monotonic clock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/descriptor_io.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDefaultMemberSession = "5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed5eed";

std::atomic<bool> gTerm = false;
std::atomic<bool> gStdinEnded = false;
fs::path gFolder;
int gLaunch = 0;

// A stand-in has nobody to tell when its own output fails.
void writeAll(int fd, const std::string& bytes) { (void)vorlune::platform::writeAll(fd, bytes); }

// One line per event, appended in one write so that launches never interleave within a line.
void record(Json event) {
  event["launch"] = gLaunch;
  event["pid"] = ::getpid();
  // The system-wide monotonic clock, so that tests can order events recorded by different stand-ins.
  event["monotonic_ns"] =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int fd =
      ::open((gFolder / "vorlune-swarm-agent.record.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, event.dump() + "\n");
  ::close(fd);
}

int claimLaunchNumber() {
  for (int n = 0;; ++n) {
    int fd = ::open((gFolder / ("launch-" + std::to_string(n))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return n;
    }
  }
}

std::string randomHex() {
  unsigned char bytes[32];
  if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) std::abort();
  std::string text;
  char digits[3];
  for (unsigned char byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

std::string option(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

// Keeps a valid token file as it is (the token outlives launches), writes a new one otherwise.
void writeTokenFile(const fs::path& sharedRoot) {
  const fs::path file = sharedRoot / "ipc-token";
  std::ifstream in(file);
  std::string existing;
  if (in && std::getline(in, existing) && existing.size() == 64) return;
  const fs::path temporary = sharedRoot / "ipc-token.tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  writeAll(fd, randomHex() + "\n");
  ::fchmod(fd, 0600);
  ::close(fd);
  fs::rename(temporary, file);
}

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // A predecessor may still hold the port for a moment.
  for (int attempt = 0; ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0; ++attempt) {
    if (attempt > 500) std::abort();
    std::this_thread::sleep_for(10ms);
  }
  ::listen(fd, 16);
  return fd;
}

int portOf(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

struct Request {
  std::string method, path, body;
  Json headers = Json::object();
};

bool readRequest(int connection, Request& request) {
  std::string data;
  char buffer[4096];
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = data.substr(0, end);
  std::string rest = data.substr(end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  request.method = first.substr(0, first.find(' '));
  request.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  std::size_t length = 0;
  for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    std::size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers[name] = value;
      if (name == "content-length") length = std::stoul(value);
    }
    at = next;
  }
  while (rest.size() < length) {
    ssize_t n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) return false;
    rest.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = rest.substr(0, length);
  return true;
}

void answer(int connection, int status) {
  writeAll(connection, "HTTP/1.1 " + std::to_string(status) +
                           " X\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

void serveConnection(int connection, const Json& script, std::atomic<int>& healthAnswers) {
  Request request;
  if (readRequest(connection, request)) {
    record({{"event", "request"},
            {"method", request.method},
            {"path", request.path},
            {"headers", request.headers},
            {"body", request.body}});
    int status = 404;
    if (request.path == "/swarm/v2/network") {
      const Json health = script.value("health", Json::array({200}));
      const std::size_t index = std::min<std::size_t>(healthAnswers++, health.size() - 1);
      status = health[index].get<int>();
    } else if (request.path == "/swarm/v2/products/release") {
      status = script.value("release", "answer") == "hang" ? 0 : 200;
    }
    while (status == 0) std::this_thread::sleep_for(1s);
    answer(connection, status);
  }
  ::close(connection);
}

void serve(int listener, Json script) {
  static std::atomic<int> healthAnswers = 0;
  std::thread([listener, script] {
    for (;;) {
      int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::thread(serveConnection, connection, script, std::ref(healthAnswers)).detach();
    }
  }).detach();
}

void readInput() {
  std::thread([] {
    std::string line;
    char c;
    bool first = true;
    for (;;) {
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (first && c == '\n') {
        record({{"event", "stdin_line"}, {"line", line}});
        first = false;
      } else if (first) {
        line.push_back(c);
      }
    }
    record({{"event", "stdin_eof"}});
    gStdinEnded = true;
  }).detach();
}

std::string substitute(std::string text, int port, pid_t servingPid) {
  const std::pair<std::string, std::string> values[] = {
      {"$pid", std::to_string(servingPid)}, {"$parent", std::to_string(::getppid())}, {"$port", std::to_string(port)}};
  for (const auto& [name, value] : values) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

std::string readyLine(const Json& script, int port, pid_t servingPid, const std::string& memberSession) {
  Json line = {{"format", "vorlune-swarm-agent-ready"},
               {"version", 2},
               {"protocol", 2},
               {"host", "127.0.0.1"},
               {"port", port},
               {"pid", servingPid},
               {"launcher_pid", ::getpid()},
               {"owner", servingPid == ::getpid()},
               {"member_session", memberSession}};
  const Json overrides = script.value("handshake", Json::object());
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_string() && value.get<std::string>().starts_with("$")) {
      const std::string number = substitute(value.get<std::string>(), port, servingPid);
      line[key] = std::stoll(number);
    } else {
      line[key] = value;
    }
  }
  return line.dump();
}

// A forked child that serves instead of the launched process, holding none of its pipes.
pid_t handOver(int listener, const Json& script) {
  pid_t child = ::fork();
  if (child != 0) return child;
  int null = ::open("/dev/null", O_RDWR);
  ::dup2(null, 0);
  ::dup2(null, 1);
  record({{"event", "start"}, {"role", "handover"}});
  serve(listener, script);
  for (;;) {
    if (gTerm.exchange(false)) {
      record({{"event", "sigterm"}});
      ::_exit(0);
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  gFolder = fs::read_symlink("/proc/self/exe").parent_path();
  gLaunch = claimLaunchNumber();
  Json script = Json::object();
  if (std::ifstream in(gFolder / "vorlune-swarm-agent.script"); in) {
    const Json all = Json::parse(in);
    const Json& launches = all.at("launches");
    script = launches.at(std::min<std::size_t>(gLaunch, launches.size() - 1));
  }
  Json environment = Json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  // Caught before the start is recorded: a test that signals once it sees the start must find the
  // handler in place, however slowly this process came up.
  struct sigaction term {};
  term.sa_handler = [](int) { gTerm = true; };
  ::sigaction(SIGTERM, &term, nullptr);
  record({{"event", "start"},
          {"argv", std::vector<std::string>(argv, argv + argc)},
          {"env", environment},
          {"role", "launched"}});
  if (script.contains("stderr")) writeAll(2, script["stderr"].get<std::string>());

  const std::string requested = option(argc, argv, "--port");
  const int listener = listenOn(requested.empty() ? 0 : std::stoi(requested));
  const int port = portOf(listener);
  record({{"event", "listen"}, {"port", port}});
  if (script.value("token_file", "write") != "skip") writeTokenFile(option(argc, argv, "--shared-root"));
  std::string memberSession = script.value("member_session", kDefaultMemberSession);
  if (memberSession == "fresh") memberSession = randomHex();

  const bool handover = script.value("handover", false);
  const pid_t servingPid = handover ? handOver(listener, script) : ::getpid();
  readInput();
  if (!handover) serve(listener, script);

  if (script.value("handshake_after_sigterm", false)) {
    while (!gTerm.exchange(false)) std::this_thread::sleep_for(5ms);
    record({{"event", "sigterm"}});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(script.value("handshake_delay_ms", 0)));
  if (!script.value("no_handshake", false)) {
    const std::string line = readyLine(script, port, servingPid, memberSession);
    const std::string raw = script.value("raw_stdout", std::string("$line\n"));
    std::string out = raw;
    if (auto at = out.find("$line"); at != std::string::npos) out.replace(at, 5, line);
    writeAll(1, out);
    record({{"event", "ready_line"}});
  }
  auto exitAt = std::chrono::steady_clock::time_point::max();
  if (script.contains("exit_after_handshake_ms")) {
    exitAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(script["exit_after_handshake_ms"].get<int>());
  } else if (handover) {
    exitAt = std::chrono::steady_clock::now() + 50ms;
  }
  const bool exitOnEof = script.value("exit_on_stdin_eof", false);
  const bool ignoreTerm = script.value("ignore_sigterm", false);
  for (;;) {
    if (gTerm.exchange(false)) {
      record({{"event", "sigterm"}});
      if (!ignoreTerm) break;
    }
    if (std::chrono::steady_clock::now() >= exitAt || (exitOnEof && gStdinEnded)) break;
    std::this_thread::sleep_for(5ms);
  }
  record({{"event", "exit"}});
  ::_exit(0);
}
