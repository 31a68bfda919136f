#pragma once
// Saving a finished local export into the user's Downloads folder under a safe, free name, and
// registering a folder the user picked with the desktop service. Both block on the network; callers
// run them off the main thread.
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"
#include "common/result.h"
#include "platform/files/directory.h"
#include "platform/http/http_client.h"

namespace vorlune::desktop::bridge {

// The longest suggested name kept, in bytes: with the longest numbered suffix (" 10000") it still
// fits a file name (255 bytes).
inline constexpr std::size_t kMaxSuggestedNameBytes = 240;

// "Vorlune-" + the job identifier's first 8 characters + ".vorlune".
std::string fallbackExportName(std::string_view jobId);
// The last path component of `suggested` when it is present, at most 240 bytes, and that component
// is a plain name (UTF-8 text, not empty, ".", "..", no NUL); else `fallback`.
std::string safeFilename(const std::optional<std::string>& suggested, std::string_view fallback);
// A name in `folder` at which nothing exists (a dangling link counts as something): `filename`,
// else "stem 2.ext" ... "stem 10000.ext", else "Vorlune-<UPPER-CASE UUID>.vorlune" unchecked.
std::string availableDestination(const platform::Directory& folder, const std::string& filename);
// The file name a response suggests: Content-Disposition's filename* (UTF-8 or ISO-8859-1, as UTF-8),
// else its filename, else the URL's last component.
std::optional<std::string> suggestedFilename(const platform::HttpResponse& response);

struct ServiceSession {
  std::string baseURL;  // "http://127.0.0.1:PORT"
  std::string token;    // sent as X-Vorlune-Session
};

enum class ExportFailure { notDownloaded, notSaved };
struct SavedExport {
  std::string filename;
  std::string path;
  json::Json payload() const { return {{"filename", filename}, {"path", path}}; }
};

struct ExportFolders {
  std::string downloads;  // created when missing
  std::string temporary;  // receives the body before it is copied; created 0700 when missing
};

// Downloads the export of `jobId` and saves it: a new file of mode 0600, created without following
// links and never over an existing item; removed again on any failure.
Result<SavedExport, ExportFailure> saveExport(platform::HttpClient& http, const ServiceSession& session,
                                              const std::string& jobId, const ExportFolders& folders);

// The user text of an export failure, in the interface language.
std::string exportFailureText(ExportFailure failure);

// Registers `path` with the desktop service; the service's FolderSelection as the page receives it,
// none when it was refused, or when the path cannot be written as JSON (then nothing is sent).
std::optional<json::Json> registerFolder(platform::HttpClient& http, const ServiceSession& session,
                                         const std::string& path);
// "The selected folder could not be authorized.", in the interface language.
std::string folderNotAuthorizedText();

}  // namespace vorlune::desktop::bridge
