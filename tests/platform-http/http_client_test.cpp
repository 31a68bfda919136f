// One contract for the HTTP client: libcurl against a loopback server, and the fake answering
// the same routes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "loopback_server.h"
#include "platform/http/http_client.h"

namespace vorlune::platform {
namespace {

namespace fs = std::filesystem;
using testing::httpResponse;
using testing::LoopbackServer;

// Builds a body of count 'x' characters. The size routes and the cap rows ask for bodies of 0, 9,
// 10 and 11 bytes.
std::string bytes(std::size_t count) { return std::string(count, 'x'); }

// The routes the contract uses, served by the loopback server for the real client and answered
// by the handler for the fake.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual HttpClient& client() = 0;
  // Maps a route path such as "/ok" to an absolute URL that this harness's client can reach.
  // Expected final URLs in the tests are built the same way.
  virtual std::string url(const std::string& path) = 0;
  // The other spelling of the loopback host, for a redirect that changes host.
  virtual std::string otherHostUrl(const std::string& path) = 0;
};

// Serves the routes from a real loopback server to a real client. client_ is declared after
// server_, so it is destroyed first, while the server is still running.
class RealHarness final : public Harness {
 public:
  RealHarness() {
    server_.route("/ok", [](const auto&) { return httpResponse(200, "hello", "X-Answer: yes\r\n"); });
    // These are exactly the sizes that BodyCapAcceptsTheCapAndRefusesOneByteMore and the download
    // test request.
    for (std::size_t size : {0, 9, 10, 11}) {
      server_.route("/bytes/" + std::to_string(size), [size](const auto&) { return httpResponse(200, bytes(size)); });
    }
    // With declareLength false the reply has no Content-Length, and the body ends only when the
    // server closes the connection.
    server_.route("/unknown-length", [](const auto&) { return httpResponse(200, "until close", "", false); });
    // Captures this so the Location is built when the request arrives. It points to the same port
    // under the "localhost" spelling, so following the redirect changes the host.
    server_.route("/redirect", [this](const auto&) {
      return httpResponse(302, "moved", "Location: " + otherHostUrl("/ok") + "\r\n");
    });
    // The reply declares 100 body bytes but sends 10 and then closes, so the client sees a body
    // cut short after a 200 status.
    server_.route("/truncated", [](const auto&) {
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n") + bytes(10);
    });
    server_.route("/missing", [](const auto&) { return httpResponse(404, "not here"); });
    // Replies "METHOD token body". The server lower-cases header names, so the token is looked up
    // as "x-vorlune-session". A POST with token abc123 and body {"a":1} gets back "POST abc123
    // {"a":1}".
    server_.route("/echo", [](const testing::ReceivedRequest& request) {
      std::string token = request.headers.contains("x-vorlune-session") ? request.headers.at("x-vorlune-session") : "";
      return httpResponse(200, request.method + " " + token + " " + request.body);
    });
  }
  HttpClient& client() override { return client_; }
  std::string url(const std::string& path) override { return server_.url(path); }
  std::string otherHostUrl(const std::string& path) override {
    return "http://localhost:" + std::to_string(server_.port()) + path;
  }
  LoopbackServer& server() { return server_; }

 private:
  LoopbackServer server_;
  CurlHttpClient client_;
};

class FakeHarness final : public Harness {
 public:
  HttpClient& client() override { return client_; }
  std::string url(const std::string& path) override { return "http://127.0.0.1:8/" + path.substr(1); }
  std::string otherHostUrl(const std::string& path) override { return "http://localhost:8/" + path.substr(1); }

 private:
  static FakeHttpClient::Reply answer(const HttpRequest& request) {
    std::string path = request.url.substr(request.url.find('/', 8));
    FakeHttpClient::Reply reply;
    if (path == "/ok") {
      reply.body = "hello";
      reply.headers = {{"X-Answer", "yes"}};
    } else if (path.starts_with("/bytes/")) {
      // substr(7) skips the seven characters of "/bytes/", so "/bytes/11" gives a body of 11
      // bytes.
      reply.body = bytes(std::stoul(path.substr(7)));
    } else if (path == "/unknown-length") {
      reply.body = "until close";
      reply.declareLength = false;
    } else if (path == "/redirect") {
      // The fake only names the redirect target. Whether it is followed, and which final URL is
      // reported, is left to the client.
      reply.redirectTo = "http://localhost:8/ok";
    } else if (path == "/truncated") {
      // The fake reports the failed transfer directly; the real harness has to send a short body
      // to get the same result.
      reply.failure = HttpStatus::transferFailed;
    } else if (path == "/missing") {
      reply.status = 404;
      reply.body = "not here";
    } else if (path == "/echo") {
      std::string token;
      // The name is matched with its exact case, unlike the loopback server, which lower-cases
      // names.
      for (const auto& [name, value] : request.headers) {
        if (name == "X-Vorlune-Session") token = value;
      }
      // The body is optional, so a POST without one echoes a trailing space, as in "POST abc123 ".
      reply.body = request.method + " " + token + " " + request.body.value_or("");
    }
    return reply;
  }
  // answer is static and carries no state, so it can be passed to the client as a plain function.
  FakeHttpClient client_{&FakeHarness::answer};
};

enum class Kind { curl, fake };

class HttpClientContract : public ::testing::TestWithParam<Kind> {
 protected:
  // The harness is chosen by the test parameter. Each test also gets a fresh temporary folder for
  // downloads: mkdtemp rewrites the XXXXXX in place, and folder_ takes the rewritten pattern.
  void SetUp() override {
    harness_ = GetParam() == Kind::curl ? std::unique_ptr<Harness>(std::make_unique<RealHarness>())
                                        : std::unique_ptr<Harness>(std::make_unique<FakeHarness>());
    char pattern[] = "/tmp/vorlune-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  // Removes the folder together with any file a download left in it.
  void TearDown() override { fs::remove_all(folder_); }
  // Builds a request for the harness's URL with a 60-second timeout. Every other field keeps
  // HttpRequest's defaults, and callers change them as needed.
  HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = harness_->url(path);
    request.timeout = std::chrono::seconds(60);
    return request;
  }
  std::unique_ptr<Harness> harness_;
  fs::path folder_;
};

TEST_P(HttpClientContract, AnswersCarryStatusBodyDeclaredLengthAndHeaders) {
  HttpResponse response;
  ASSERT_EQ(harness_->client().perform(get("/ok"), response), HttpStatus::ok);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  // 5 is the length of "hello", which both harnesses declare as the body length.
  EXPECT_EQ(response.declaredLength, 5u);
  // Without a redirect, the final URL is the requested URL unchanged.
  EXPECT_EQ(response.finalUrl, harness_->url("/ok"));
  bool found = false;
  for (const auto& [name, value] : response.headers) found |= name == "X-Answer" && value == "yes";
  EXPECT_TRUE(found);

  ASSERT_EQ(harness_->client().perform(get("/missing"), response), HttpStatus::ok);  // a status is no failure
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "not here");
}

TEST_P(HttpClientContract, BodyCapAcceptsTheCapAndRefusesOneByteMore) {
  struct Row {
    std::size_t size;
    std::uint64_t cap;
    HttpStatus expected;
  };
  // The cap is inclusive: a body equal to the cap passes, and one byte more is tooLarge. A cap of
  // 0 still accepts an empty body.
  const Row rows[] = {{10, 10, HttpStatus::ok},
                      {9, 10, HttpStatus::ok},
                      {11, 10, HttpStatus::tooLarge},
                      {0, 0, HttpStatus::ok},
                      {10, 9, HttpStatus::tooLarge}};
  for (const Row& row : rows) {
    SCOPED_TRACE("size " + std::to_string(row.size) + " cap " + std::to_string(row.cap));
    HttpRequest request = get("/bytes/" + std::to_string(row.size));
    request.maxBodyBytes = row.cap;
    HttpResponse response;
    // -1 is preset so the test can see that a refused request leaves the response's status
    // untouched.
    response.status = -1;
    EXPECT_EQ(harness_->client().perform(request, response), row.expected);
    if (row.expected == HttpStatus::ok) {
      EXPECT_EQ(response.body.size(), row.size);
    } else {
      EXPECT_EQ(response.status, -1);  // a failed request reports no response
    }
  }
}

TEST_P(HttpClientContract, AnswerWithoutContentLengthHasAnUnknownDeclaredLength) {
  HttpResponse response;
  ASSERT_EQ(harness_->client().perform(get("/unknown-length"), response), HttpStatus::ok);
  EXPECT_EQ(response.body, "until close");
  // The route sent no Content-Length, so no declared length is reported, even though the body
  // arrived whole.
  EXPECT_EQ(response.declaredLength, std::nullopt);
}

TEST_P(HttpClientContract, RedirectsAreFollowedAndTheFinalUrlReported) {
  HttpResponse response;
  ASSERT_EQ(harness_->client().perform(get("/redirect"), response), HttpStatus::ok);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  // After the 302 is followed, the reported URL is the redirect's target under the "localhost"
  // spelling, not the requested URL.
  EXPECT_EQ(response.finalUrl, harness_->otherHostUrl("/ok"));

  HttpRequest request = get("/redirect");
  // With following turned off, the 302 itself is the answer, still with HttpStatus::ok, and the
  // final URL stays the requested one.
  request.followRedirects = false;
  ASSERT_EQ(harness_->client().perform(request, response), HttpStatus::ok);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.finalUrl, harness_->url("/redirect"));
}

TEST_P(HttpClientContract, BodyCutShortAfterAnOkStatusIsAFailure) {
  HttpResponse response;
  // Both perform and download must report the short body as transferFailed, not as ok with a
  // partial body.
  EXPECT_EQ(harness_->client().perform(get("/truncated"), response), HttpStatus::transferFailed);
  EXPECT_EQ(harness_->client().download(get("/truncated"), folder_, response), HttpStatus::transferFailed);
  EXPECT_TRUE(fs::is_empty(folder_));  // no partial download left behind
}

TEST_P(HttpClientContract, PostSendsItsBodyAndHeaders) {
  HttpRequest request = get("/echo");
  request.method = "POST";
  // The session header is what the echo route reads back; the Content-Type is sent along but is
  // not echoed.
  request.headers = {{"X-Vorlune-Session", "abc123"}, {"Content-Type", "application/json"}};
  request.body = "{\"a\":1}";
  HttpResponse response;
  ASSERT_EQ(harness_->client().perform(request, response), HttpStatus::ok);
  EXPECT_EQ(response.body, "POST abc123 {\"a\":1}");

  request.body.reset();  // a POST without a body
  ASSERT_EQ(harness_->client().perform(request, response), HttpStatus::ok);
  EXPECT_EQ(response.body, "POST abc123 ");

  request.method = "DELETE";  // another method carries its body too
  request.body = "{\"b\":2}";
  ASSERT_EQ(harness_->client().perform(request, response), HttpStatus::ok);
  EXPECT_EQ(response.body, "DELETE abc123 {\"b\":2}");
}

TEST_P(HttpClientContract, DownloadsLandInAPrivateFileAndFailuresLeaveNone) {
  HttpResponse response;
  ASSERT_EQ(harness_->client().download(get("/bytes/11"), folder_, response), HttpStatus::ok);
  // The download is written straight into the given folder, under a name the client chooses.
  EXPECT_EQ(response.file.parent_path(), folder_);
  struct stat status {};
  ASSERT_EQ(::stat(response.file.c_str(), &status), 0);
  // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, so the
  // file must be exactly 0600.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::ifstream in(response.file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes(11));
  EXPECT_EQ(response.declaredLength, 11u);
  // The file is removed so the emptiness check after the capped download only sees what that
  // download left.
  fs::remove(response.file);

  HttpRequest capped = get("/bytes/11");
  capped.maxBodyBytes = 10;
  // 11 bytes against a cap of 10 gives tooLarge, and no partial file may remain.
  EXPECT_EQ(harness_->client().download(capped, folder_, response), HttpStatus::tooLarge);
  EXPECT_TRUE(fs::is_empty(folder_));
}

// Names the instances "Curl" and "Fake", so each contract test shows which client it ran against.
INSTANTIATE_TEST_SUITE_P(Clients, HttpClientContract, ::testing::Values(Kind::curl, Kind::fake),
                         [](const auto& info) { return std::string(info.param == Kind::curl ? "Curl" : "Fake"); });

// Proxy settings in the environment point nowhere: loopback requests must not use them.
TEST(CurlHttpClient, ProxyVariablesAreIgnoredForLoopbackRequests) {
  // Every proxy variable points at port 9, where nothing listens. A request that went through one
  // of them would fail to connect instead of answering "hello".
  RealHarness harness;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, "http://127.0.0.1:9", 1);
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // Both loopback spellings are checked: the numeric address and "localhost".
  for (const std::string& url : {harness.url("/ok"), harness.otherHostUrl("/ok")}) {
    SCOPED_TRACE(url);
    HttpRequest request;
    request.url = url;
    HttpResponse response;
    EXPECT_EQ(harness.client().perform(request, response), HttpStatus::ok);
    EXPECT_EQ(response.body, "hello");
  }
  // The proxy variables are removed again so later tests in the same process do not inherit them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
}

TEST(CurlHttpClient, SlowAnswerTimesOutAndRefusedConnectionAndBadUrlAreTold) {
  RealHarness harness;
  // The server answers one connection at a time, so this route keeps its thread busy for the whole
  // 800 ms, well past the 200 ms timeout.
  harness.server().route("/slow", [](const auto&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return httpResponse(200, "late");
  });
  HttpRequest request;
  request.url = harness.url("/slow");
  request.timeout = std::chrono::milliseconds(200);
  HttpResponse response;
  EXPECT_EQ(harness.client().perform(request, response), HttpStatus::timedOut);

  request.url = "http://127.0.0.1:9/";  // discard port: nothing listens
  EXPECT_EQ(harness.client().perform(request, response), HttpStatus::couldNotConnect);
  // A scheme other than http or https is refused as invalidRequest. No file is read.
  request.url = "file:///etc/passwd";
  EXPECT_EQ(harness.client().perform(request, response), HttpStatus::invalidRequest);
  request.url = harness.url("/ok");
  // A header value carrying CR LF would add a second header line, and the client refuses it as
  // invalidRequest.
  request.headers = {{"X-Injected", "a\r\nX-Other: b"}};
  EXPECT_EQ(harness.client().perform(request, response), HttpStatus::invalidRequest);
}

// The owner's teardown: a transfer held open by the server ends at once with `cancelled` and its
// connection is closed; later requests are cancelled without reaching the server.
TEST(CurlHttpClient, CancelAllAbortsTheTransferInFlightClosesItsConnectionAndRefusesLaterOnes) {
  RealHarness harness;
  // The server records requests for "/held" and never answers them, which keeps the transfer in
  // flight until the client gives up.
  harness.server().hold("/held");
  HttpRequest request;
  request.url = harness.url("/held");
  request.timeout = std::chrono::seconds(120);
  HttpStatus status = HttpStatus::ok;
  std::thread waiting([&] {
    HttpResponse response;
    status = harness.client().perform(request, response);
  });
  // Waits up to 2000 × 10 ms, 20 s in all, until the server has recorded the request, so cancelAll
  // lands while the transfer is open.
  for (int i = 0; i < 2000 && harness.server().received().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(harness.server().received().size(), 1u);
  harness.client().cancelAll();
  waiting.join();
  EXPECT_EQ(status, HttpStatus::cancelled);
  // The keeper thread counts the close only after its next poll sees it, so the test polls again
  // before checking the count.
  for (int i = 0; i < 2000 && harness.server().closedHolds() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(harness.server().closedHolds(), 1);

  HttpResponse response;
  request.url = harness.url("/ok");
  EXPECT_EQ(harness.client().perform(request, response), HttpStatus::cancelled);
  EXPECT_EQ(harness.client().download(request, "/tmp", response), HttpStatus::cancelled);
  // Still one recorded request: the perform and download after cancelAll never reached the server.
  EXPECT_EQ(harness.server().received().size(), 1u);
  EXPECT_EQ(statusName(HttpStatus::cancelled), "cancelled");
}

TEST(FakeHttpClient, CancelAllEndsTheRequestInTheHandlerAndRefusesLaterOnes) {
  // Both flags are atomics because the handler runs on the waiting thread while the test thread
  // reads and sets them.
  std::atomic<bool> inHandler = false;
  std::atomic<bool> release = false;
  FakeHttpClient client([&](const HttpRequest&) {
    inHandler = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FakeHttpClient::Reply{};
  });
  HttpRequest request;
  request.url = "http://127.0.0.1:8/held";
  HttpStatus status = HttpStatus::ok;
  std::thread waiting([&] {
    HttpResponse response;
    status = client.perform(request, response);
  });
  while (!inHandler) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancels while the handler is blocked and only then releases it. perform must report cancelled
  // even though the handler goes on to return a normal reply.
  client.cancelAll();
  release = true;
  waiting.join();
  EXPECT_EQ(status, HttpStatus::cancelled);
  HttpResponse response;
  EXPECT_EQ(client.perform(request, response), HttpStatus::cancelled);
  // requests() holds only the first request; the one made after cancelAll was never passed to the
  // handler.
  EXPECT_EQ(client.requests().size(), 1u) << "a request after the cancellation is never sent";
}

TEST(IsLoopbackUrl, NamesEveryLoopbackSpelling) {
  struct Row {
    const char* url;
    bool loopback;
  };
  const Row rows[] = {
      {"http://127.0.0.1:8080/api/v1/health", true},
      {"http://127.1.2.3/", true},
      {"http://localhost/x", true},
      {"http://LOCALHOST:1/", true},
      {"http://[::1]:8080/", true},
      {"http://user@127.0.0.1/", true},
      {"https://vorlune.example/", false},
      {"http://128.0.0.1/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"not a url", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(isLoopbackUrl(row.url), row.loopback);
  }
}

}  // namespace
}  // namespace vorlune::platform
