#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "common/text.h"
#include "platform/files/descriptor_io.h"
#include "platform/http/http_client.h"

namespace vorlune::platform {
namespace {

constexpr long kMaxRedirects = 16;

// Where the body goes: memory or the download file, never past the cap.
struct Sink {
  std::uint64_t cap = 0;
  std::uint64_t received = 0;
  bool overCap = false;
  bool writeFailed = false;
  std::string* memory = nullptr;
  int fd = -1;
  HttpHeaders* headers = nullptr;
};

std::size_t onBody(char* data, std::size_t one, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  std::size_t size = one * count;
  if (sink->received + size > sink->cap) {
    sink->overCap = true;
    return 0;
  }
  sink->received += size;
  if (sink->memory != nullptr) {
    sink->memory->append(data, size);
  } else if (!writeAll(sink->fd, std::string_view(data, size))) {
    sink->writeFailed = true;
    return 0;
  }
  return size;
}

// Headers of each response in a redirect chain arrive in turn; a status line starts a new set,
// so what is kept belongs to the final response.
std::size_t onHeader(char* data, std::size_t one, std::size_t count, void* context) {
  auto* sink = static_cast<Sink*>(context);
  std::string_view line(data, one * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    sink->headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    sink->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return one * count;
}

HttpStatus statusOf(CURLcode code, const Sink& sink) {
  if (sink.overCap) return HttpStatus::tooLarge;
  if (sink.writeFailed) return HttpStatus::fileFailed;
  switch (code) {
    case CURLE_OK:
      return HttpStatus::ok;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpStatus::invalidRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpStatus::couldNotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpStatus::timedOut;
    default:
      return HttpStatus::transferFailed;
  }
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// How long one wait for the sockets may last when nothing wakes it; libcurl's own time-outs are
// handled within it.
constexpr int kPollMilliseconds = 1000;

void configure(CURL* curl, const HttpRequest& request, const CurlHttpClient::Options& options, curl_slist* headers,
               Sink& sink) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Loopback requests carry session tokens: never through a proxy, whatever the environment says.
  if (isLoopbackUrl(request.url)) curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  if (options.caFile) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile->c_str());
  // A body goes out as libcurl's post fields; another method word (DELETE) then replaces POST.
  if (request.method == "POST" || (request.method != "GET" && request.body)) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body ? request.body->size() : 0));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, request.body ? request.body->c_str() : "");
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
}

}  // namespace

// The transfers under way, so that cancelAll can wake each one's wait; a transfer registers its
// multi handle for exactly as long as it may be woken.
struct CurlHttpClient::InFlight {
  std::mutex mutex;
  bool cancelled = false;
  std::set<CURLM*> transfers;

  bool enter(CURLM* multi) {
    std::lock_guard lock(mutex);
    if (cancelled) return false;
    transfers.insert(multi);
    return true;
  }
  void leave(CURLM* multi) {
    std::lock_guard lock(mutex);
    transfers.erase(multi);
  }
  bool isCancelled() {
    std::lock_guard lock(mutex);
    return cancelled;
  }
};

namespace {

// One transfer on a multi handle of its own, so that its wait can be woken by a cancellation.
HttpStatus transfer(CURL* curl, const Sink& sink, CurlHttpClient::InFlight& inFlight) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return HttpStatus::transferFailed;
  HttpStatus status = HttpStatus::cancelled;
  if (curl_multi_add_handle(multi, curl) == CURLM_OK && inFlight.enter(multi)) {
    for (int running = 1;;) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        status = HttpStatus::transferFailed;
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(multi, &left);
        status = message != nullptr && message->msg == CURLMSG_DONE ? statusOf(message->data.result, sink)
                                                                    : HttpStatus::transferFailed;
        break;
      }
      if (inFlight.isCancelled()) break;
      if (curl_multi_poll(multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK) {
        status = HttpStatus::transferFailed;
        break;
      }
      if (inFlight.isCancelled()) break;
    }
    inFlight.leave(multi);
  }
  // Removing the transfer and cleaning up the multi handle closes its connection.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return status;
}

HttpStatus run(const HttpRequest& request, const CurlHttpClient::Options& options, CurlHttpClient::InFlight& inFlight,
               Sink& sink, HttpResponse& response) {
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return HttpStatus::transferFailed;
  std::unique_ptr<curl_slist, CurlFree> headers;
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return HttpStatus::invalidRequest;
    }
    curl_slist* added = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (added == nullptr) return HttpStatus::transferFailed;
    headers.release();
    headers.reset(added);
  }
  HttpHeaders received;
  sink.headers = &received;
  configure(curl.get(), request, options, headers.get(), sink);
  HttpStatus status = transfer(curl.get(), sink, inFlight);
  if (status != HttpStatus::ok) return status;
  char* finalUrl = nullptr;
  curl_off_t length = -1;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(curl.get(), CURLINFO_EFFECTIVE_URL, &finalUrl);
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  response.finalUrl = finalUrl != nullptr ? finalUrl : request.url;
  response.declaredLength =
      length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length)) : std::nullopt;
  response.headers = std::move(received);
  return HttpStatus::ok;
}

// libcurl and its TLS library set themselves up once, on the thread that makes the first client,
// before any request thread runs: set up lazily on a request thread, that could still be going on
// while the process exits and the TLS library tears itself down.
void initializeLibcurlOnce() {
  static std::once_flag initialized;
  std::call_once(initialized, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlHttpClient::CurlHttpClient() : inFlight_(std::make_unique<InFlight>()) { initializeLibcurlOnce(); }
CurlHttpClient::CurlHttpClient(Options options)
    : options_(std::move(options)), inFlight_(std::make_unique<InFlight>()) {
  initializeLibcurlOnce();
}
CurlHttpClient::~CurlHttpClient() = default;

void CurlHttpClient::cancelAll() {
  std::lock_guard lock(inFlight_->mutex);
  inFlight_->cancelled = true;
  for (CURLM* multi : inFlight_->transfers) curl_multi_wakeup(multi);
}

HttpStatus CurlHttpClient::perform(const HttpRequest& request, HttpResponse& response) {
  HttpResponse result;
  Sink sink;
  sink.cap = request.maxBodyBytes;
  sink.memory = &result.body;
  HttpStatus status = run(request, options_, *inFlight_, sink, result);
  if (status == HttpStatus::ok) response = std::move(result);
  return status;
}

HttpStatus CurlHttpClient::download(const HttpRequest& request, const std::filesystem::path& folder,
                                    HttpResponse& response) {
  std::string path = (folder / ".download-XXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return HttpStatus::fileFailed;
  HttpResponse result;
  Sink sink;
  sink.cap = request.maxBodyBytes;
  sink.fd = fd;
  HttpStatus status = run(request, options_, *inFlight_, sink, result);
  if (::close(fd) != 0 && status == HttpStatus::ok) status = HttpStatus::fileFailed;
  if (status != HttpStatus::ok) {
    ::unlink(path.c_str());
    return status;
  }
  result.file = path;
  response = std::move(result);
  return HttpStatus::ok;
}

std::optional<UrlParts> parseUrl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
    std::string text(value);
    curl_free(value);
    return text;
  };
  UrlParts parts;
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host) return std::nullopt;
  parts.scheme = ascii_lower(*scheme);
  parts.host = ascii_lower(*host);
  if (auto port = part(CURLUPART_PORT)) parts.port = std::strtol(port->c_str(), nullptr, 10);
  parts.hasUser = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
  return parts;
}

}  // namespace vorlune::platform
