// A stand-in for the private desktop service: a small real program that speaks the service's
// interface on loopback and records what it receives. A test copies it into a bundle's
// "runtime/vorlune-service" and writes a script next to it ("vorlune-service.script", JSON);
// it writes what it saw to "vorlune-service.record.json" in the same folder after every event, and
// the same to "vorlune-service.record.<pid>.json", which a later run of the stand-in leaves alone.
// "started_ns" and "exited_ns" are the system's monotonic clock when it started and when it exits.
//
// Script keys (all optional):
//   "read_stdin": bool (true)            read standard input to its end before the handshake
//   "stdout": [{"text": T, "delay_ms": D, "repeat": N}]
//                                        written in order instead of the handshake line; "{port}"
//                                        and "{pid}" in T become the real values
//   "endless_stdout": bool               after "stdout", write 'x' forever
//   "stderr_bytes": N, "stderr_chunk": C write N bytes of a counting pattern in chunks of C
//   "close_stdout": bool                 close standard output after writing it
//   "unready_polls": N                   answer health with 503 N times, then 200
//   "never_ready": bool                  always 503
//   "exit_after_handshake": bool         exit right after the handshake
//   "shutdown": "exit" | "ignore" | "hang"  what a shutdown request does ("exit")
//   "ignore_sigterm": bool
//   "exit_delay_ms": N                   after a shutdown request, stay N ms more (still serving and
//                                        recording) before exiting
// For the page's checks of the host API (tests/desktop/bridge_test.cpp):
//   "pages": {"/target": "/path/to/page.html"}  served as HTML in place of the built-in page
//   "plan": any JSON                             served at "/test/plan" for the page to follow
//   "downloads": {"<job id>": {"status": N, "headers": "Name: value\r\n...", "body": B}}
//                                               answers "/api/v1/jobs/<job id>/download" (recorded
//                                               under "requests"); other jobs get 404
//   "folder_selections": [{"status": N, "body": B}]  answers POST "/api/v1/native/folder-selections"
//                                               in turn, the last one repeated (recorded under "requests")
//   JSON that the page POSTs to "/test/report" is recorded under "reports".
//   "hold": ["/target", ...]                    requests for these targets are never answered; each
//                                               is recorded under "holds" as {"target", "method",
//                                               "closed": false, "monotonic_ns"} as it arrives and
//                                               again with "closed": true once the client closes it
// League routes; each key below re-read from the script file at every request, so a test may
// rewrite it between steps. A value is one reply {"status": S, "body": B} (B a string sent as it
// is, or any other JSON value sent as its text, "delay_ms" before answering), or a list of them
// served in turn, the last one repeated; rewriting the script starts every list again.
//   "league_metrics"            POST /api/v1/league/metrics (default: a valid measurement)
//   "league_enrollment"         GET  /api/v1/native/league-enrollment (default: enrolled and active)
//   "league_enrollment_record"  POST /api/v1/native/league-enrollment (default: 200 {})
//   "swarm_status"              GET  /api/v1/swarm/status (default: ready, listener active)
// It serves a small page at "/" and "/league" that shows what the host API's runtime object says
// (installation state, interface language); page requests are recorded under "page_requests".
// Each request record carries "monotonic_ns", the system's monotonic clock.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "../platform-http/loopback_server.h"
#include "platform/files/descriptor_io.h"

extern char** environ;

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> gTermSeen = false;
std::atomic<bool> gExit = false;

fs::path ownFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class Recorder {
 public:
  explicit Recorder(const fs::path& folder)
      : path_(folder / "vorlune-service.record.json"),
        ownPath_(folder / ("vorlune-service.record." + std::to_string(::getpid()) + ".json")) {}
  void set(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    record_[key] = std::move(value);
    flush();
  }
  void append(const std::string& key, Json value) {
    std::lock_guard lock(mutex_);
    record_[key].push_back(std::move(value));
    flush();
  }

 private:
  void flush() {
    for (const fs::path& path : {path_, ownPath_}) {
      fs::path temporary = path;
      temporary += ".tmp";
      std::ofstream(temporary, std::ios::binary | std::ios::trunc) << record_.dump();
      fs::rename(temporary, path);
    }
  }
  fs::path path_;
  fs::path ownPath_;
  std::mutex mutex_;
  Json record_ = Json::object();
};

// A stand-in has nobody to tell when its own output fails.
void writeAll(int fd, const std::string& bytes) { (void)vorlune::platform::writeAll(fd, bytes); }

std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR && !gTermSeen) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string handshakeLine(int port) {
  Json line = {{"format", "vorlune-desktop-service"},
               {"version", 1},
               {"host", "127.0.0.1"},
               {"port", port},
               {"pid", ::getpid()}};
  return line.dump() + "\n";
}

void writeStdout(const Json& script, int port) {
  if (!script.contains("stdout")) {
    writeAll(1, handshakeLine(port));
  } else {
    for (const Json& piece : script["stdout"]) {
      std::this_thread::sleep_for(std::chrono::milliseconds(piece.value("delay_ms", 0)));
      std::string text = replaceAll(piece.value("text", ""), "{port}", std::to_string(port));
      text = replaceAll(text, "{pid}", std::to_string(::getpid()));
      for (int i = 0; i < piece.value("repeat", 1); ++i) writeAll(1, text);
    }
  }
  if (script.value("endless_stdout", false)) {
    std::thread([] {
      const std::string block(4096, 'x');
      for (;;) writeAll(1, block);
    }).detach();
  } else if (script.value("close_stdout", false)) {
    ::close(1);
  }
}

void writeStderr(const Json& script) {
  std::size_t total = script.value("stderr_bytes", std::size_t{0});
  std::size_t chunk = script.value("stderr_chunk", total);
  std::string pattern;
  // One pseudo-random letter per 4 KiB block: no earlier stretch of the stream looks like its end.
  for (std::size_t i = 0; i < total; ++i) {
    pattern.push_back(static_cast<char>('a' + (static_cast<std::uint32_t>(i / 4096) * 2654435761u >> 20) % 26));
  }
  for (std::size_t at = 0; at < total; at += chunk) writeAll(2, pattern.substr(at, chunk));
}

std::int64_t monotonicNanoseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
}

Json requestRecord(const vorlune::testing::ReceivedRequest& request) {
  // The system-wide monotonic clock, so that tests can order events recorded by different stand-ins.
  return {{"method", request.method},
          {"target", request.target},
          {"headers", request.headers},
          {"body", request.body},
          {"monotonic_ns", monotonicNanoseconds()}};
}

constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Vorlune AI</title>
<style>body{font-family:sans-serif;margin:48px;color:#1d2330}h1{font-weight:600}dt{color:#667}dd{margin:0 0 16px;font-size:20px}</style>
</head><body><h1>Vorlune AI</h1><p>Served by the stand-in desktop service.</p>
<dl><dt>Installation</dt><dd id="installation"></dd><dt>Interface language</dt><dd id="language"></dd>
<dt>Version</dt><dd id="version"></dd><dt>Telemetry</dt><dd id="telemetry"></dd>
<dt>Page</dt><dd id="page"></dd></dl>
<script>
const runtime = window.__VORLUNE_RUNTIME__;
const show = (id, text) => { document.getElementById(id).textContent = text; };
if (runtime) {
  show('installation', runtime.installation);
  show('language', runtime.appLocale || 'none saved');
  show('version', runtime.version + ' (build ' + runtime.build + ')');
  show('telemetry', runtime.telemetryEnabled ? 'on' : 'off');
} else {
  show('installation', 'host API not installed');
}
show('page', location.pathname);
</script></body></html>
)";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The routes of the host API checks; they take the place of the built-in page where the script names
// pages of its own.
void serveBridgeChecks(vorlune::testing::LoopbackServer& server, const Json& script, Recorder& recorder) {
  const Json pages = script.value("pages", Json::object());
  for (const auto& [target, file] : pages.items()) {
    server.route(target, [&, file = file.get<std::string>()](const vorlune::testing::ReceivedRequest& request) {
      recorder.append("page_requests", requestRecord(request));
      return vorlune::testing::httpResponse(200, fileText(file), "Content-Type: text/html; charset=utf-8\r\n");
    });
  }
  server.route("/test/plan", [plan = script.value("plan", Json::object()).dump()](const auto&) {
    return vorlune::testing::httpResponse(200, plan, "Content-Type: application/json\r\n");
  });
  server.route("/test/report", [&](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("reports", Json::parse(request.body, nullptr, false));
    return vorlune::testing::httpResponse(204, "");
  });
  const Json selections = script.value("folder_selections", Json::array());
  auto answered = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("/api/v1/native/folder-selections", [&, selections, answered](const auto& request) {
    recorder.append("requests", requestRecord(request));
    const std::size_t turn = answered->fetch_add(1);
    const Json answer = selections.empty() ? Json{{"status", 404}} : selections[std::min(turn, selections.size() - 1)];
    return vorlune::testing::httpResponse(answer.value("status", 200), answer.value("body", ""));
  });
  const Json downloads = script.value("downloads", Json::object());
  for (const auto& entry : downloads.items()) {
    // A copy per route: the routes outlive this loop.
    const Json answer = entry.value();
    server.route("/api/v1/jobs/" + entry.key() + "/download", [&, answer](const vorlune::testing::ReceivedRequest& request) {
      recorder.append("requests", requestRecord(request));
      return vorlune::testing::httpResponse(answer.value("status", 200), answer.value("body", ""),
                                            answer.value("headers", ""));
    });
  }
}

// The League routes' replies from the script file as it is now.
class LeagueScript {
 public:
  explicit LeagueScript(fs::path file) : file_(std::move(file)) {}
  // The reply for this request of `key`, or `fallback` when the script has none.
  std::string reply(const std::string& key, const Json& fallback) {
    std::lock_guard lock(mutex_);
    std::string text;
    if (std::ifstream in(file_, std::ios::binary); in) text.assign(std::istreambuf_iterator<char>(in), {});
    if (text != seen_) {
      seen_ = text;
      served_.clear();
    }
    Json script = Json::parse(text, nullptr, false);
    Json value = script.is_object() && script.contains(key) ? script[key] : fallback;
    if (value.is_array()) {
      const std::size_t at = std::min<std::size_t>(served_[key]++, value.size() - 1);
      value = value.empty() ? fallback : value[at];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(value.value("delay_ms", 0)));
    const Json& body = value.contains("body") ? value["body"] : Json::object();
    return vorlune::testing::httpResponse(value.value("status", 200),
                                          body.is_string() ? body.get<std::string>() : body.dump());
  }

 private:
  fs::path file_;
  std::mutex mutex_;
  std::string seen_;
  std::map<std::string, std::size_t> served_;
};

const Json kMeasurement = {
    {"status", 200},
    {"body",
     {{"unique_model_bytes", 1000},
      {"reclaimable_logical_bytes", 200},
      {"reclaimed_bytes", 100},
      {"family_count", 2},
      {"artifact_count", 3},
      {"format_bytes", {{"gguf", 900}, {"safetensors", 100}, {"mlx", 0}, {"adapters", 0}, {"other", 0}}},
      {"inventory_root", std::string(64, 'a')}}}};
const Json kEnrolled = {{"status", 200}, {"body", {{"enrolled", true}, {"active", true}}}};
const Json kRecorded = {{"status", 200}, {"body", Json::object()}};
const Json kSwarmReady = {{"status", 200},
                          {"body", {{"available", true}, {"peer_listener_active", true}, {"state", "ready"}}}};

void serveLeague(vorlune::testing::LoopbackServer& server, LeagueScript& league, Recorder& recorder) {
  server.route("/api/v1/league/metrics", [&](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("requests", requestRecord(request));
    return league.reply("league_metrics", kMeasurement);
  });
  server.route("/api/v1/native/league-enrollment", [&](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("requests", requestRecord(request));
    if (request.method == "POST") return league.reply("league_enrollment_record", kRecorded);
    return league.reply("league_enrollment", kEnrolled);
  });
  server.route("/api/v1/swarm/status", [&](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("requests", requestRecord(request));
    return league.reply("swarm_status", kSwarmReady);
  });
}

void serve(vorlune::testing::LoopbackServer& server, const Json& script, Recorder& recorder) {
  for (const char* page : {"/", "/league"}) {
    server.route(page, [&](const vorlune::testing::ReceivedRequest& request) {
      recorder.append("page_requests", requestRecord(request));
      return vorlune::testing::httpResponse(200, kPage, "Content-Type: text/html; charset=utf-8\r\n");
    });
  }
  auto polls = std::make_shared<std::atomic<int>>(0);
  int unready = script.value("unready_polls", 0);
  bool neverReady = script.value("never_ready", false);
  server.route("/api/v1/health", [&, polls, unready, neverReady](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("requests", requestRecord(request));
    bool ready = !neverReady && polls->fetch_add(1) >= unready;
    return vorlune::testing::httpResponse(ready ? 200 : 503, ready ? "{\"status\":\"ok\"}" : "");
  });
  std::string onShutdown = script.value("shutdown", "exit");
  server.route("/api/v1/native/shutdown", [&, onShutdown](const vorlune::testing::ReceivedRequest& request) {
    recorder.append("requests", requestRecord(request));
    if (onShutdown == "hang") std::this_thread::sleep_for(10s);
    if (onShutdown == "exit") gExit = true;
    return vorlune::testing::httpResponse(200, "{}");
  });
  serveBridgeChecks(server, script, recorder);
  for (const Json& target : script.value("hold", Json::array())) {
    server.hold(target.get<std::string>(), [&](const vorlune::testing::ReceivedRequest& request, bool closed) {
      recorder.append("holds", {{"target", request.target},
                                {"method", request.method},
                                {"closed", closed},
                                {"monotonic_ns", monotonicNanoseconds()}});
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = [](int) { gTermSeen = true; };
  ::sigaction(SIGTERM, &term, nullptr);
  const fs::path folder = ownFolder();
  Json script = Json::object();
  if (std::ifstream in(folder / "vorlune-service.script"); in) script = Json::parse(in);
  Recorder recorder(folder);

  recorder.set("argv", Json(std::vector<std::string>(argv, argv + argc)));
  Json environment = Json::array();
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  recorder.set("env", environment);
  recorder.set("pid", ::getpid());
  recorder.set("started_ns", monotonicNanoseconds());

  const bool ignoreTerm = script.value("ignore_sigterm", false);

  if (script.value("read_stdin", true)) {
    recorder.set("stdin", readToEnd(0));
  }

  vorlune::testing::LoopbackServer server;
  serve(server, script, recorder);
  LeagueScript league(folder / "vorlune-service.script");
  serveLeague(server, league, recorder);
  writeStdout(script, server.port());
  std::thread([&] { writeStderr(script); }).detach();
  if (script.value("exit_after_handshake", false)) gExit = true;

  while (!gExit) {
    if (gTermSeen.exchange(false)) {
      recorder.append("signals", "TERM");
      if (!ignoreTerm) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (gExit) std::this_thread::sleep_for(std::chrono::milliseconds(script.value("exit_delay_ms", 0)));
  recorder.set("exited_ns", monotonicNanoseconds());
  recorder.set("exited", true);
  std::fflush(nullptr);
  ::_exit(0);
}
