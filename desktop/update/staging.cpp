// Staging an accepted update in the state directory's "updates" folder and starting the updater.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/sha256.h"
#include "desktop/update/update_client.h"
#include "localization/localization.h"
#include "platform/files/descriptor_io.h"
#include "platform/files/tree.h"
#include "platform/files/unique_fd.h"
#include "platform/process/detached_launch.h"

namespace vorlune::desktop::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDigestReadSize = 1'048'576;
constexpr std::chrono::milliseconds kQuitDelay{500};
constexpr const char* kUpdaterName = "VorluneUpdater";
constexpr const char* kLanguageBundleName = "VorluneUpdaterLocalization.bundle";
constexpr const char* kStatusName = "update-status.json";
constexpr const char* kTargetName = "Vorlune AI.app";

HostError systemFailure(const SystemError& error) {
  return HostError::updateService(error.operation + ": " + std::strerror(error.code));
}

HostError systemFailure(const std::error_code& error, const std::string& operation) {
  return HostError::updateService(operation + ": " + error.message());
}

HostError verificationFailed() {
  return HostError::updateService(
      localization::text("update.verificationFailed", "The downloaded update failed verification."));
}

// Missing parents are created too. The mode is replaced with owner_all even when the folder
// already existed, so a looser existing mode is narrowed. A failure in either step is reported as
// "creation of <path>".
Result<void, HostError> makeUpdatesFolder(const fs::path& updates) {
  std::error_code error;
  fs::create_directories(updates, error);
  if (!error) fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace, error);
  if (error) return systemFailure(error, "creation of " + updates.string());
  return {};
}

// Removes what is at `path`, copies `from` there and gives the copy `mode` when one is given; a
// copy that fails part-way is removed again.
Result<void, HostError> replaceWithCopy(const fs::path& from, const fs::path& path, std::optional<fs::perms> mode) {
  // Whatever was left at path by an earlier attempt is removed first, so the copy never merges
  // with stale content. If that removal fails, nothing is copied.
  if (auto removed = platform::removeTree(path); !removed) return systemFailure(removed.error());
  // The result of the cleanup removal is discarded, so the caller always sees the failure that
  // triggered it.
  auto failed = [&path](HostError failure) -> Result<void, HostError> {
    (void)platform::removeTree(path);
    return failure;
  };
  if (auto copied = platform::copyTree(from, path); !copied) return failed(systemFailure(copied.error()));
  std::error_code error;
  // With no mode, the copy keeps the permissions copyTree gave it, and error stays clear.
  if (mode) fs::permissions(path, *mode, fs::perm_options::replace, error);
  if (error) return failed(systemFailure(error, "permissions of " + path.string()));
  return {};
}

// The copy must have the manifest's size and digest; a copy that fails is removed.
Result<void, HostError> verifyImage(const fs::path& image, const UpdateManifest& manifest) {
  std::error_code error;
  const auto size = fs::file_size(image, error);
  HostError failure = verificationFailed();
  // The size is checked before hashing, so a file of the wrong size is never read. manifest.bytes
  // is at least 1 after validation, so the cast cannot wrap a negative value.
  if (!error && size == static_cast<std::uintmax_t>(manifest.bytes)) {
    auto digest = fileSha256(image);
    if (digest && *digest == manifest.sha256) return {};
    // Only a read or open error replaces the generic verification message; a digest mismatch keeps
    // it.
    if (!digest) failure = systemFailure(digest.error());
  }
  fs::remove(image, error);
  return failure;
}

Result<fs::path, HostError> bundledUpdater(const UpdateClientSetup& setup) {
  // A setup with no resourceDirectory callback is treated the same as a callback that fails.
  auto resources = setup.resourceDirectory
                       ? setup.resourceDirectory()
                       : Result<fs::path, HostError>(HostError::of(HostError::Kind::missingResource));
  const fs::path updater = resources ? *resources / kUpdaterName : fs::path();
  // The updater must be a regular file that this process may execute; every miss, including the
  // resource lookup's own error, becomes the same missingResource error.
  if (!resources || ::access(updater.c_str(), X_OK) != 0 || !fs::is_regular_file(updater)) {
    return HostError::missingResource(resourceName(Resource::nativeUpdater));
  }
  return updater;
}

Result<fs::path, HostError> chooseTarget(const UpdateClientSetup& setup) {
  // An installed bundle is replaced in its own folder; for example, a bundle at /Apps/Old.app
  // gives /Apps/Vorlune AI.app. A bundle that is not installed targets applicationsFolder instead.
  const fs::path target = setup.application.installed
                              ? (setup.application.bundle.parent_path() / kTargetName).lexically_normal()
                              : setup.applicationsFolder / kTargetName;
  // Only the target's parent folder is tested for write access; the target itself may not exist
  // yet.
  if (::access(target.parent_path().c_str(), W_OK) != 0) {
    return HostError::updateService(localization::text(
        "update.applicationsNotWritable", "Applications is not writable. Move Vorlune AI there once, then retry."));
  }
  return target;
}

// The updater relaunches the application into this session, so it gets the session's variables.
std::vector<std::string> updaterEnvironment(const UpdateClientSetup& setup) {
  return platform::sessionEnvironment([&setup](const char* name) -> std::optional<std::string> {
    return setup.environment ? setup.environment(name) : std::nullopt;
  });
}

}  // namespace

Result<std::string, SystemError> fileSha256(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor out of any process launched while it is open, and UniqueFd
  // closes it on every return path.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::lastSystemError("open");
  Sha256 digest;
  std::vector<std::uint8_t> buffer(kDigestReadSize);
  for (;;) {
    // An interrupted read is retried; any other negative count ends the hash with the errno-based
    // error.
    const ssize_t count = platform::retryOnInterrupt([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (count < 0) return platform::lastSystemError("read");
    // A count of zero marks end of file, so an empty file yields the digest of zero bytes.
    if (count == 0) break;
    digest.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(count)));
  }
  return digest.finish_hex();
}

Result<void, HostError> UpdateClient::stageAndLaunchUpdate(const fs::path& download, const UpdateManifest& manifest,
                                                           const Answer& answer) {
  // Steps run in order and the first failure returns. The image is copied and verified before the
  // updater is copied, so an image that fails verification never leaves a new updater staged.
  VORLUNE_ASSIGN_OR_RETURN(const fs::path state, setup_.stateDirectory());
  const fs::path updates = state / "updates";
  VORLUNE_TRY(makeUpdatesFolder(updates));
  // For version 1.4.2 the name is "Vorlune-AI-1.4.2-arm64.dmg". A validated version holds only
  // digits and dots, so it cannot add path separators.
  const fs::path image = updates / ("Vorlune-AI-" + manifest.version + "-arm64.dmg");
  VORLUNE_TRY(replaceWithCopy(download, image, fs::perms::owner_read | fs::perms::owner_write));
  VORLUNE_TRY(verifyImage(image, manifest));
  VORLUNE_ASSIGN_OR_RETURN(const fs::path updater, bundledUpdater(setup_));
  const fs::path stagedUpdater = updates / kUpdaterName;
  VORLUNE_TRY(replaceWithCopy(updater, stagedUpdater, fs::perms::owner_all));
  const fs::path languageBundle = updates / kLanguageBundleName;
  // The language bundle is taken from the updater's own folder and keeps the mode copyTree gives
  // it.
  VORLUNE_TRY(replaceWithCopy(updater.parent_path() / kLanguageBundleName, languageBundle, std::nullopt));
  VORLUNE_ASSIGN_OR_RETURN(const fs::path target, chooseTarget(setup_));

  platform::LaunchSpec spec;
  spec.program = stagedUpdater.string();
  // The first argument repeats the program path as argv[0]; the status path points into the same
  // updates folder.
  spec.arguments = {spec.program,
                    "--parent-pid",
                    std::to_string(setup_.application.pid),
                    "--dmg",
                    image.string(),
                    "--target",
                    target.string(),
                    "--version",
                    manifest.version,
                    "--build",
                    std::to_string(manifest.build),
                    "--status",
                    (updates / kStatusName).string(),
                    "--state-directory",
                    state.string(),
                    "--localization-bundle",
                    languageBundle.string()};
  spec.environment = updaterEnvironment(setup_);
  // Standard input, output and error are all inherited.
  spec.streams = {platform::StreamSetup::inherit(), platform::StreamSetup::inherit(), platform::StreamSetup::inherit()};
  if (auto launched = setup_.launch(spec); !launched) return systemFailure(launched.error());

  // The request is answered only after a successful launch, so a failed launch leaves the answer
  // to runInstall.
  answer(true, json::Json{{"status", "installing"}, {"version", manifest.version}});
  // quit is copied into the task, so the task does not touch the client; a null quit makes the
  // task do nothing.
  mainQueue_.postAfter(kQuitDelay, [quit = setup_.quit] {
    if (quit) quit();
  });
  return {};
}

}  // namespace vorlune::desktop::update
