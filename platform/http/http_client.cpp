/*
 * Holds the HTTP layer's shared helpers, status names and a loopback test on a URL's host, and a
 * fake client that answers from a handler. FakeHttpClient::exchange records each request under the
 * mutex, follows redirects itself up to a hop limit and applies the body cap. perform and download
 * wrap it so the caller's response is only written on success. download then moves the body into a
 * temporary file in the given folder.
 */
#include "platform/http/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/descriptor_io.h"

namespace vorlune::platform {
namespace {

// The host of an absolute http(s) URL, brackets of an IPv6 literal removed.
std::string_view hostOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// ASCII only, independent of the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

}  // namespace

std::string_view statusName(HttpStatus status) {
  switch (status) {
    case HttpStatus::ok:
      return "ok";
    case HttpStatus::invalidRequest:
      return "invalid request";
    case HttpStatus::couldNotConnect:
      return "could not connect";
    case HttpStatus::timedOut:
      return "timed out";
    case HttpStatus::tooLarge:
      return "body too large";
    case HttpStatus::transferFailed:
      return "transfer failed";
    case HttpStatus::fileFailed:
      return "file failed";
    case HttpStatus::cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

bool isLoopbackUrl(std::string_view url) {
  std::string host = lower(hostOf(url));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

FakeHttpClient::FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}

void FakeHttpClient::cancelAll() { cancelled_ = true; }

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HttpStatus FakeHttpClient::exchange(const HttpRequest& request, HttpResponse& response) {
  HttpRequest current = request;
  for (int hops = 0;; ++hops) {
    if (cancelled_) return HttpStatus::cancelled;  // never sent
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(current);
    }
    Reply reply = handler_(current);
    if (cancelled_) return HttpStatus::cancelled;  // cancelled while in flight
    if (reply.failure != HttpStatus::ok) return reply.failure;
    // An unfollowed redirect is returned as a 302 response. The first 16 redirects are followed;
    // the 17th fails the transfer.
    if (reply.redirectTo && request.followRedirects) {
      if (hops >= 16) return HttpStatus::transferFailed;
      current.url = *reply.redirectTo;
      continue;
    }
    // An oversized body fails whole; nothing of it is delivered.
    if (reply.body.size() > request.maxBodyBytes) return HttpStatus::tooLarge;
    response.status = reply.redirectTo ? 302 : reply.status;
    response.finalUrl = current.url;
    response.declaredLength = reply.declareLength ? std::optional<std::uint64_t>(reply.body.size()) : std::nullopt;
    response.headers = reply.headers;
    response.body = std::move(reply.body);
    return HttpStatus::ok;
  }
}

HttpStatus FakeHttpClient::perform(const HttpRequest& request, HttpResponse& response) {
  HttpResponse result;
  HttpStatus status = exchange(request, result);
  if (status == HttpStatus::ok) response = std::move(result);
  return status;
}

HttpStatus FakeHttpClient::download(const HttpRequest& request, const std::filesystem::path& folder,
                                    HttpResponse& response) {
  HttpResponse result;
  HttpStatus status = exchange(request, result);
  // The request runs before the temporary file exists, so a failed request leaves no file behind.
  if (status != HttpStatus::ok) return status;
  std::string path = (folder / ".download-XXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return HttpStatus::fileFailed;
  const bool written = static_cast<bool>(writeAll(fd, result.body));
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return HttpStatus::fileFailed;
  }
  // The body now lives only in the file whose path goes into `file`.
  result.body.clear();
  result.file = path;
  response = std::move(result);
  return HttpStatus::ok;
}

}  // namespace vorlune::platform
