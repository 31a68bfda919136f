/*
 * Fetches and judges the update manifest over HTTP, downloads the disk image into the download
 * folder and hands it to stageAndLaunchUpdate, recording a telemetry event at each step. Public
 * entry points only post work to the network queue; runCheck and runInstall do the blocking work
 * there and settle the request through the Answer they were given. The installing_ flag is shared
 * between the calling thread and the network queue: installUpdate sets it, and runInstall clears
 * it unless the updater started. Both paths fetch the manifest through
 * fetchValidatedUpdateManifest, which turns every failure into an empty result.
 */
#include "desktop/update/update_client.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "localization/localization.h"
#include "platform/files/directory.h"
#include "platform/process/detached_launch.h"

namespace vorlune::desktop::update {
namespace {

namespace fs = std::filesystem;

// The manifest gets 8 seconds and the disk image 600 seconds; each value goes into its own
// HttpRequest.
constexpr std::chrono::seconds kManifestTimeout{8};
constexpr std::chrono::seconds kDownloadTimeout{600};

std::string serviceUnavailableText() {
  return localization::text("update.serviceUnavailable", "The update service is temporarily unavailable.");
}
std::string noneAvailableText() {
  return localization::text("update.noneAvailable", "No verified update is currently available.");
}
std::string downloadFailedText() {
  return localization::text("update.downloadFailed", "The verified update could not be downloaded.");
}
std::string alreadyInstallingText() {
  return localization::text("update.alreadyInstalling", "An update is already being installed.");
}

// maxBodyBytes bounds the manifest body, and fetchValidatedUpdateManifest checks the size again
// after the response arrives.
platform::HttpRequest manifestRequest(const MakerServices& services) {
  platform::HttpRequest request;
  request.url = services.webSiteUrl(kManifestPath);
  request.timeout = kManifestTimeout;
  request.headers = {{"Accept", "application/json"}};
  request.maxBodyBytes = kMaxManifestBytes;
  return request;
}

platform::HttpRequest downloadRequest(const MakerServices& services, const UpdateManifest& manifest) {
  platform::HttpRequest request;
  request.url = services.webSiteUrl(kDownloadPath);
  request.timeout = kDownloadTimeout;
  request.headers = {{"Accept", "application/x-apple-diskimage"}, {"X-Vorlune-Download-Source", "app_update"}};
  // More than the manifest's size can never pass the length check; it is not written to disk either.
  request.maxBodyBytes = static_cast<std::uint64_t>(manifest.bytes);
  return request;
}

long effectivePort(const platform::UrlParts& parts) {
  if (parts.port) return *parts.port;
  return parts.scheme == "https" ? 443 : parts.scheme == "http" ? 80 : -1;
}

}  // namespace

// The final empty return is reached only for a value outside the listed enumerators.
std::string_view wireName(UpdateEvent event) {
  switch (event) {
    case UpdateEvent::check:
      return "update_check";
    case UpdateEvent::download:
      return "update_download";
    case UpdateEvent::install:
      return "update_install";
  }
  return "";
}

std::string_view wireName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::started:
      return "started";
    case UpdateOutcome::available:
      return "available";
    case UpdateOutcome::current:
      return "current";
    case UpdateOutcome::completed:
      return "completed";
    case UpdateOutcome::failed:
      return "failed";
  }
  return "";
}

bool isWebSiteUrl(const MakerServices& services, std::string_view url) {
  const auto parts = platform::parseUrl(url);
  const auto site = platform::parseUrl(services.webSiteUrl("/"));
  return parts && site && parts->scheme == "https" && !parts->hasUser && parts->host == site->host &&
         effectivePort(*parts) == effectivePort(*site);
}

// update_available compares build numbers only, never version text. Manifests that pass valid have
// isUnsigned false, so manual_install is false in every answer runCheck sends.
json::Json checkAnswer(const RunningApplication& application, const UpdateManifest& manifest,
                       const MakerServices& services) {
  return json::Json{{"current_version", application.version},
                    {"current_build", application.build},
                    {"latest_version", manifest.version},
                    {"latest_build", manifest.build},
                    {"update_available", application.build < manifest.build},
                    {"manual_install", manifest.isUnsigned},
                    {"download_url", services.webSiteUrl(kDownloadPath)},
                    {"sha256", manifest.sha256},
                    {"bytes", manifest.bytes},
                    {"published_at", manifest.publishedAt},
                    {"release_notes", manifest.releaseNotes}};
}

// The constructor is private, so the object is built with new inside a shared_ptr; posted tasks
// depend on weak_from_this, which only works for an object owned this way.
std::shared_ptr<UpdateClient> UpdateClient::create(UpdateClientSetup setup, platform::HttpClient& http,
                                                   UpdateTelemetry& telemetry, platform::SerialQueue& networkQueue,
                                                   platform::SerialQueue& mainQueue) {
  return std::shared_ptr<UpdateClient>(new UpdateClient(std::move(setup), http, telemetry, networkQueue, mainQueue));
}

UpdateClient::UpdateClient(UpdateClientSetup setup, platform::HttpClient& http, UpdateTelemetry& telemetry,
                           platform::SerialQueue& networkQueue, platform::SerialQueue& mainQueue)
    : setup_(std::move(setup)), http_(http), telemetry_(telemetry), networkQueue_(networkQueue), mainQueue_(mainQueue) {
  // Defaults are filled here so later code can call launch and environment without testing them
  // for null.
  if (!setup_.launch) setup_.launch = platform::launchDetached;
  if (!setup_.environment) {
    setup_.environment = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    };
  }
}

// The manifest must name this exact download URL and be signed by this key.
ManifestTrust UpdateClient::trust() const {
  return {setup_.services.webSiteUrl(kDownloadPath), setup_.updateKeyBase64};
}

std::optional<UpdateManifest> UpdateClient::fetchValidatedUpdateManifest() {
  platform::HttpResponse response;
  // A transport failure, a non-200 status, an empty or oversized body, undecodable JSON and a
  // failed validation all end the same way: an empty result.
  if (http_.perform(manifestRequest(setup_.services), response) != platform::HttpStatus::ok) return std::nullopt;
  if (response.status != 200 || response.body.empty() || response.body.size() > kMaxManifestBytes) return std::nullopt;
  auto manifest = decodeUpdateManifest(response.body);
  if (!manifest || !valid(*manifest, trust())) return std::nullopt;
  return manifest;
}

void UpdateClient::checkForUpdates(Answer answer) {
  // A weak pointer is captured so a queued task does not keep the client alive; if the client is
  // gone when the task runs, nothing happens and the answer is never called.
  networkQueue_.post([weak = weak_from_this(), answer = std::move(answer)] {
    if (auto self = weak.lock()) self->runCheck(answer);
  });
}

void UpdateClient::runCheck(const Answer& answer) {
  record(UpdateEvent::check, UpdateOutcome::started);
  const auto manifest = fetchValidatedUpdateManifest();
  if (!manifest) {
    record(UpdateEvent::check, UpdateOutcome::failed);
    answer(false, serviceUnavailableText());
    return;
  }
  // An equal build counts as current; only a strictly larger manifest build is reported as
  // available.
  const bool newer = setup_.application.build < manifest->build;
  record(UpdateEvent::check, newer ? UpdateOutcome::available : UpdateOutcome::current);
  answer(true, checkAnswer(setup_.application, *manifest, setup_.services));
}

void UpdateClient::installUpdate(Answer answer) {
  // exchange returns the previous value: the first caller sees false and proceeds, and any later
  // caller is refused at once on its own thread, before anything is posted.
  if (installing_.exchange(true)) {
    answer(false, alreadyInstallingText());
    return;
  }
  networkQueue_.post([weak = weak_from_this(), answer = std::move(answer)] {
    if (auto self = weak.lock()) self->runInstall(answer);
  });
}

void UpdateClient::runInstall(const Answer& answer) {
  bool launched = false;
  const auto manifest = fetchValidatedUpdateManifest();
  // A build equal to or newer than the manifest's gets the same answer as a failed fetch.
  if (!manifest || setup_.application.build >= manifest->build) {
    answer(false, noneAvailableText());
  } else if (const auto file = download(*manifest); !file) {
    answer(false, downloadFailedText());
  } else {
    // The install event starts only after a completed download, so a failed download records no
    // install event.
    record(UpdateEvent::install, UpdateOutcome::started);
    const auto staged = stageAndLaunchUpdate(*file, *manifest, answer);
    std::error_code ignored;
    // stageAndLaunchUpdate works on a copy, so the downloaded file is removed whether staging
    // succeeded or not.
    fs::remove(*file, ignored);
    // stageAndLaunchUpdate answers only after a successful launch, so on failure this is the
    // request's single answer.
    if (!staged) {
      record(UpdateEvent::install, UpdateOutcome::failed);
      answer(false, description(staged.error()));
    }
    launched = static_cast<bool>(staged);
  }
  // After a launch the application is quitting: the flag stays set so no second updater starts.
  if (!launched) installing_ = false;
}

std::optional<fs::path> UpdateClient::download(const UpdateManifest& manifest) {
  record(UpdateEvent::download, UpdateOutcome::started);
  platform::HttpResponse response;
  // The image lands in the user's private temporary folder, made when missing; a folder that is a
  // link or another user's is refused rather than written into.
  const auto folder = platform::openPrivateFolder(setup_.downloadFolder.string());
  const auto status = folder
                          ? http_.download(downloadRequest(setup_.services, manifest), setup_.downloadFolder, response)
                          : platform::HttpStatus::fileFailed;
  std::error_code error;
  // Every condition must hold: a completed transfer, HTTP 200, a final URL on the web site, a
  // declared length equal to manifest.bytes, and a file that exists. The content itself is checked
  // later by verifyImage.
  const bool passed = status == platform::HttpStatus::ok && response.status == 200 &&
                      isWebSiteUrl(setup_.services, response.finalUrl) &&
                      response.declaredLength == static_cast<std::uint64_t>(manifest.bytes) && !response.file.empty() &&
                      fs::exists(response.file, error);
  if (!passed) {
    // A file left from a rejected or partial transfer is deleted before the failure is reported.
    if (!response.file.empty()) fs::remove(response.file, error);
    record(UpdateEvent::download, UpdateOutcome::failed);
    return std::nullopt;
  }
  record(UpdateEvent::download, UpdateOutcome::completed);
  return response.file;
}

}  // namespace vorlune::desktop::update
