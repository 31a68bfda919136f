/*
 * Downloads a finished export into a private temporary folder, copies it into the Downloads folder
 * under a free name, and separately posts a folder the user picked to the desktop service.
 * saveExport drives the export path in this order: it fetches the job's body, derives a name from
 * the response (Content-Disposition, else the URL), reduces it to one plain component, finds a
 * name nothing occupies, and copies the body into a new 0600 file. The temporary body is deleted
 * whichever way saveExport returns. registerFolder sends the path as JSON and keeps only three
 * string fields of the service's answer.
 */
#include "desktop/bridge/export_download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "common/text.h"
#include "common/utf8.h"
#include "localization/localization.h"
#include "platform/files/descriptor_io.h"
#include "platform/random/random.h"

namespace vorlune::desktop::bridge {
namespace {

// Highest suffix availableDestination tries: after "report.vorlune" come "report 2.vorlune"
// through "report 10000.vorlune".
constexpr int kLastNumberedName = 10'000;
constexpr std::chrono::seconds kDownloadTimeout{3'600};
constexpr std::chrono::seconds kRegistrationTimeout{10};
// 2^46 bytes is 64 TiB.
constexpr std::uint64_t kExportBodyLimit = std::uint64_t(1) << 46;  // far past any export
constexpr std::string_view kSessionHeader = "X-Vorlune-Session";

bool exists(const platform::Directory& folder, const std::string& name) {
  auto status = folder.status(name);
  return status || status.error().code != ENOENT;  // anything but "no such entry" counts as taken
}

std::optional<std::string> header(const platform::HttpResponse& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

// Turns %XX escapes into raw bytes; a % not followed by two hexadecimal digits is copied as it is,
// so "100%" stays "100%" and "a%41" becomes "aA".
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The value of `name=` in a Content-Disposition header: quoted (with backslash escapes) or a token.
std::optional<std::string> dispositionParameter(std::string_view disposition, std::string_view name) {
  std::size_t at = 0;
  // Only parameters after a ';' are looked at, so the disposition type never matches; "filename*="
  // asked for as "filename" fails the '=' test and the search moves on.
  while ((at = disposition.find(';', at)) != std::string_view::npos) {
    ++at;
    while (at < disposition.size() && disposition[at] == ' ') ++at;
    if (disposition.substr(at, name.size()) != name || disposition.substr(at + name.size(), 1) != "=") continue;
    std::string_view rest = disposition.substr(at + name.size() + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      // An unterminated quote takes the rest of the header; a backslash makes the next character
      // literal.
      for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value.push_back(rest[i]);
      }
    } else {
      // A token runs to the next ';' or to the end.
      value = std::string(rest.substr(0, rest.find(';')));
    }
    return value;
  }
  return std::nullopt;
}

// An extended parameter value, charset'language'percent-encoded bytes, as UTF-8 text: the two
// character sets every recipient must know; none for any other.
std::optional<std::string> extendedValue(std::string_view encoded) {
  const auto first = encoded.find('\'');
  // Both quotes are needed: "UTF-8''a%20b" gives charset "UTF-8", an empty language and the bytes
  // "a b"; fewer than two quotes refuses the value.
  const auto second = first == std::string_view::npos ? first : encoded.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string bytes = percentDecoded(encoded.substr(second + 1));
  const std::string_view charset = encoded.substr(0, first);
  // UTF-8 bytes are returned unchecked; safeFilename later refuses them when they are not valid
  // UTF-8.
  if (equal_ignoring_ascii_case(charset, "UTF-8")) return bytes;
  if (!equal_ignoring_ascii_case(charset, "ISO-8859-1")) return std::nullopt;
  std::string text;  // each byte is the code point of the same number
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      // A byte from 0x80 up becomes two UTF-8 bytes: 0xE9 gives 0xC3 0xA9.
      text.push_back(static_cast<char>(0xc0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3f)));
    }
  }
  return text;
}

platform::SystemStatus copyInto(int from, int to) {
  std::array<std::uint8_t, 64 * 1024> buffer;
  for (;;) {
    VORLUNE_ASSIGN_OR_RETURN(std::size_t count, platform::readFully(from, buffer));
    // A read of zero bytes is the end of the source.
    if (count == 0) return {};
    VORLUNE_TRY(platform::writeAll(to, std::span<const std::uint8_t>(buffer.data(), count)));
  }
}

// Creates `name` in `folder` (never over an existing item, never through a link), fills it from
// `source` and makes it 0600; on any failure the new file is removed again.
platform::SystemStatus copyToNewFile(const std::filesystem::path& source, const platform::Directory& folder,
                                     const std::string& name) {
  // O_EXCL makes creation fail when the name is taken, by a link too, so a name that became
  // occupied after it was chosen is reported as a failure instead of overwritten.
  VORLUNE_ASSIGN_OR_RETURN(platform::UniqueFd destination, folder.openFile(name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  platform::SystemStatus written = [&]() -> platform::SystemStatus {
    VORLUNE_ASSIGN_OR_RETURN(platform::UniqueFd input, platform::Directory::openWithoutLinks(
                                                           source.string(), platform::Ownership::any, O_RDONLY));
    VORLUNE_TRY(copyInto(input.get(), destination.get()));
    // Sets the mode exactly, whatever bits the process umask cleared at creation.
    if (::fchmod(destination.get(), 0600) != 0) return platform::lastSystemError("fchmod");
    // Syncs so the data is on disk before success is returned.
    return platform::syncDescriptor(destination.get());
  }();
  // A removal error is ignored; the caller sees the copy's own error.
  if (!written) (void)folder.remove(name);
  return written;
}

Result<platform::Directory, SystemError> openDownloads(const std::string& path) {
  std::error_code ignored;
  // Errors are ignored; a folder that still does not exist makes the open below fail.
  std::filesystem::create_directories(path, ignored);
  return platform::Directory::openFollowingLinks(path);
}

}  // namespace

std::string fallbackExportName(std::string_view jobId) {
  // A job identifier shorter than 8 characters is used whole.
  return "Vorlune-" + std::string(jobId.substr(0, 8)) + ".vorlune";
}

std::string safeFilename(const std::optional<std::string>& suggested, std::string_view fallback) {
  if (suggested && !suggested->empty() && suggested->size() <= kMaxSuggestedNameBytes) {
    std::string_view name = *suggested;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);  // "a/b/" names b
    const auto slash = name.rfind('/');
    // Only the last component is kept, so "../x" becomes "x"; "/" trims to itself and then to
    // empty, which falls back.
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    // A name that is no UTF-8 text could be saved but never named in the answer to the page.
    if (!name.empty() && name != "." && name != ".." && !contains_nul(name) && is_valid_utf8(name)) {
      return std::string(name);
    }
  }
  return std::string(fallback);
}

std::string availableDestination(const platform::Directory& folder, const std::string& filename) {
  if (!exists(folder, filename)) return filename;
  // A leading dot starts a hidden name, not an extension.
  const auto dot = filename.rfind('.');
  // ".profile" and "name." count as having no extension, so the number goes at the end: ".profile
  // 2".
  const bool hasExtension = dot != std::string::npos && dot > 0 && dot + 1 < filename.size();
  const std::string stem = hasExtension ? filename.substr(0, dot) : filename;
  const std::string extension = hasExtension ? filename.substr(dot) : "";
  for (int n = 2; n <= kLastNumberedName; ++n) {
    std::string candidate = stem + " " + std::to_string(n) + extension;
    if (!exists(folder, candidate)) return candidate;
  }
  // Reached after 9,999 numbered names were taken; this name is not checked, and a clash makes the
  // exclusive create in copyToNewFile fail.
  return "Vorlune-" + platform::newUuid(platform::UuidCase::upper).value_or("00000000-0000-0000-0000-000000000000") +
         ".vorlune";
}

std::optional<std::string> suggestedFilename(const platform::HttpResponse& response) {
  if (auto disposition = header(response, "Content-Disposition")) {
    if (auto encoded = dispositionParameter(*disposition, "filename*")) {
      // A filename* in another character set falls through to the plain filename.
      if (auto decoded = extendedValue(*encoded)) return decoded;
    }
    if (auto plain = dispositionParameter(*disposition, "filename")) return plain;
  }
  std::string_view url = response.finalUrl;
  // Query and fragment are cut first: ".../a%20b.vorlune?x=1" gives "a b.vorlune"; a URL ending in
  // "/" gives an empty name, which safeFilename replaces with the fallback.
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return percentDecoded(url.substr(slash + 1));
}

Result<SavedExport, ExportFailure> saveExport(platform::HttpClient& http, const ServiceSession& session,
                                              const std::string& jobId, const ExportFolders& folders) {
  platform::HttpRequest request;
  request.url = session.baseURL + "/api/v1/jobs/" + jobId + "/download";
  request.headers = {{std::string(kSessionHeader), session.token}};
  request.timeout = kDownloadTimeout;
  request.maxBodyBytes = kExportBodyLimit;
  // The private temporary folder must exist before the client writes the body into it.
  if (!platform::openPrivateFolder(folders.temporary)) return ExportFailure::notDownloaded;
  platform::HttpResponse response;
  const platform::HttpStatus status = http.download(request, folders.temporary, response);
  // Declared before every later return, so the downloaded body is deleted after a failure and
  // after a successful copy alike.
  struct RemoveBody {
    std::filesystem::path file;
    ~RemoveBody() {
      std::error_code ignored;
      if (!file.empty()) std::filesystem::remove(file, ignored);
    }
  } body{response.file};
  // Only HTTP 200 with a body file counts; anything else, transport failures included, is
  // notDownloaded.
  if (status != platform::HttpStatus::ok || response.status != 200 || response.file.empty()) {
    return ExportFailure::notDownloaded;
  }
  auto downloads = openDownloads(folders.downloads);
  if (!downloads) return ExportFailure::notSaved;
  const std::string name =
      availableDestination(*downloads, safeFilename(suggestedFilename(response), fallbackExportName(jobId)));
  // Another item may take the name between availableDestination and this create; the exclusive
  // create then fails as notSaved.
  if (!copyToNewFile(response.file, *downloads, name)) return ExportFailure::notSaved;
  return SavedExport{name, (std::filesystem::path(downloads->path()) / name).string()};
}

std::string exportFailureText(ExportFailure failure) {
  switch (failure) {
    case ExportFailure::notDownloaded:
      return localization::text("export.downloadFailed", "The local export could not be downloaded.");
    case ExportFailure::notSaved:
      // notSaved, and any value not listed, reaches the save-failure text after the switch.
      break;
  }
  return localization::text("export.saveFailed", "The export could not be saved in Downloads.");
}

std::optional<json::Json> registerFolder(platform::HttpClient& http, const ServiceSession& session,
                                         const std::string& path) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = session.baseURL + "/api/v1/native/folder-selections";
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Vorlune-Native", "vorlune-native-v1"},
                     {std::string(kSessionHeader), session.token}};
  request.timeout = kRegistrationTimeout;
  try {
    request.body = json::Json{{"path", path}}.dump();
  } catch (const json::Json::exception&) {
    return std::nullopt;  // a path that is not UTF-8 is refused here rather than sent without a body
  }
  platform::HttpResponse response;
  // A transport failure or any status other than 200 counts as refused.
  if (http.perform(request, response) != platform::HttpStatus::ok || response.status != 200) return std::nullopt;
  // Parsed without exceptions: malformed text gives a non-object, refused below.
  const json::Json selection = json::Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (!selection.is_object()) return std::nullopt;
  json::Json payload = json::Json::object();
  // Each of these three keys must be a string; every other member of the answer is dropped.
  for (const char* key : {"selection_token", "name", "expires_at"}) {
    auto found = selection.find(key);
    if (found == selection.end() || !found->is_string()) return std::nullopt;
    payload[key] = *found;
  }
  return payload;
}

std::string folderNotAuthorizedText() {
  return localization::text("folder.notAuthorized", "The selected folder could not be authorized.");
}

}  // namespace vorlune::desktop::bridge
