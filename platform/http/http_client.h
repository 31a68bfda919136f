#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlune::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{60'000};
  // The largest body accepted; one byte more fails the request with `tooLarge`.
  std::uint64_t maxBodyBytes = 65'536;
  bool followRedirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string finalUrl;                         // after any redirects
  std::optional<std::uint64_t> declaredLength;  // the final response's Content-Length, if it gave one
  HttpHeaders headers;                          // of the final response, names as sent
  std::string body;                             // `perform` only
  std::filesystem::path file;                   // `download` only: a new file, mode 0600, the caller's to remove
};

// Every failure, also one that comes after a status line was received: a response is only
// reported when the whole exchange succeeded.
enum class HttpStatus {
  ok,
  invalidRequest,   // malformed URL, a scheme other than http or https
  couldNotConnect,  // name resolution or connection refused
  timedOut,
  tooLarge,        // the body passed maxBodyBytes
  transferFailed,  // reset, truncated body, protocol error, too many redirects
  fileFailed,      // the download file could not be created or written
  cancelled,       // the client's owner cancelled it (cancelAll)
};
std::string_view statusName(HttpStatus status);

// Blocking HTTP requests; callers run them off the main queue. Requests to a loopback host never
// go through a proxy, whatever the environment says: they carry session tokens.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpStatus perform(const HttpRequest& request, HttpResponse& response) = 0;
  // Receives the body into a new file of mode 0600 in `folder`; nothing is left there on failure.
  virtual HttpStatus download(const HttpRequest& request, const std::filesystem::path& folder,
                              HttpResponse& response) = 0;
  // For the owner's teardown, from any thread: every transfer in flight is aborted and its call
  // returns `cancelled` (its connection closed), and so does every later call, at once.
  virtual void cancelAll() = 0;
};

// The parts of an absolute URL as libcurl's parser reads it (the same parser that sends the request).
struct UrlParts {
  std::string scheme;        // lower case
  std::string host;          // lower case
  std::optional<long> port;  // only when written in the URL
  bool hasUser = false;      // a user (or password) part is present
};
std::optional<UrlParts> parseUrl(std::string_view url);

// True for localhost, 127.0.0.0/8 and ::1 written in a URL.
bool isLoopbackUrl(std::string_view url);

// libcurl.
class CurlHttpClient final : public HttpClient {
 public:
  struct Options {
    std::optional<std::filesystem::path> caFile;  // trust these certificates instead of the system's
  };
  CurlHttpClient();
  explicit CurlHttpClient(Options options);
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;
  HttpStatus perform(const HttpRequest& request, HttpResponse& response) override;
  HttpStatus download(const HttpRequest& request, const std::filesystem::path& folder, HttpResponse& response) override;
  void cancelAll() override;
  struct InFlight;  // the transfers under way (curl_http_client.cpp)

 private:
  Options options_;
  std::unique_ptr<InFlight> inFlight_;
};

// The fake: answers from a handler, applies the same body cap, redirect and download rules, and
// records every request it was given.
class FakeHttpClient final : public HttpClient {
 public:
  struct Reply {
    HttpStatus failure = HttpStatus::ok;  // anything else fails the request with it
    long status = 200;
    HttpHeaders headers;
    std::string body;
    bool declareLength = true;
    std::optional<std::string> redirectTo;  // answered as a 302 to this URL
  };
  using Handler = std::function<Reply(const HttpRequest& request)>;

  explicit FakeHttpClient(Handler handler);
  HttpStatus perform(const HttpRequest& request, HttpResponse& response) override;
  HttpStatus download(const HttpRequest& request, const std::filesystem::path& folder, HttpResponse& response) override;
  std::vector<HttpRequest> requests() const;
  // A request in the handler is `cancelled` once the handler returns; every later one at once.
  void cancelAll() override;

 private:
  HttpStatus exchange(const HttpRequest& request, HttpResponse& response);
  Handler handler_;
  std::atomic<bool> cancelled_ = false;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

}  // namespace vorlune::platform
