#include "updater/install.h"

#include <cstdio>
#include <filesystem>

#include "platform/files/directory.h"
#include "platform/random/random.h"
#include "updater/application_check.h"
#include "updater/outcome.h"
#include "updater/parent_wait.h"

namespace vorlune::updater {
namespace {

UpdateStatus lift(platform::SystemStatus status) {
  if (!status) return Failure{std::move(status).error()};
  return {};
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

class Installation {
 public:
  Installation(const UpdateRequest& request, Context& context)
      : request_(request),
        context_(context),
        targetFolder_(folderOf(request.target)),
        legacy_(targetFolder_ + "/Vorlune Local.app") {}

  UpdateStatus run() {
    UpdateStatus result = steps();
    if (!result) rollBack();
    cleanUpStaged();
    cleanUpMount();
    return result;
  }

 private:
  // Where the old bundle sits while the new one is checked in place.
  enum class Swap { none, exchanged, moved };

  UpdateStatus steps() {
    if (!context_.disk.exists(request_.diskImage)) return Failure{updateError(UpdateErrorKind::invalidArguments)};
    VORLUNE_TRY(waitForExit(request_.parentPid, context_.clock, context_.sleep));
    VORLUNE_TRY(checkDestination());
    VORLUNE_TRY(checkInstalled());
    VORLUNE_TRY(attach());
    VORLUNE_TRY(checkNew(mountFolder_ + "/Vorlune AI.app"));
    VORLUNE_TRY(copy());
    VORLUNE_TRY(checkNew(staged_));
    VORLUNE_TRY(exchange());
    VORLUNE_TRY(checkNew(request_.target));
    swap_ = Swap::none;  // the new bundle passed where it lies: the old one may go
    finish();
    return {};
  }

  UpdateStatus checkDestination() {
    if (!context_.disk.writableFolder(targetFolder_)) {
      return Failure{updateError(UpdateErrorKind::destinationUnavailable)};
    }
    return {};
  }

  UpdateStatus checkInstalled() {
    hadTarget_ = context_.disk.exists(request_.target);
    hadLegacy_ = context_.disk.exists(legacy_);
    if (hadTarget_) VORLUNE_TRY(validateExistingApplication(request_.target, context_));
    if (hadLegacy_) VORLUNE_TRY(validateExistingApplication(legacy_, context_));
    return {};
  }

  UpdateStatus attach() {
    const auto uuid = platform::newUuid(platform::UuidCase::upper);
    if (!uuid) return Failure{SystemError{EIO, "getrandom"}};
    auto temporary = platform::openPrivateFolder(context_.temporaryFolder);
    if (!temporary) return Failure{std::move(temporary).error()};
    const std::string mount = context_.temporaryFolder + "/vorlune-update-" + *uuid;
    VORLUNE_TRY(lift(context_.disk.createPrivateFolder(mount)));
    mountFolder_ = mount;  // clean-up A armed
    if (!context_.images.attach(request_.diskImage, mountFolder_)) return Failure{commandFailed("hdiutil")};
    return {};
  }

  UpdateStatus checkNew(const std::string& bundle) {
    return validateApplication(bundle, request_.expectedVersion, request_.expectedBuild, context_);
  }

  UpdateStatus copy() {
    const auto uuid = platform::newUuid(platform::UuidCase::upper);
    if (!uuid) return Failure{SystemError{EIO, "getrandom"}};
    staged_ = targetFolder_ + "/.Vorlune-AI-update-" + *uuid + ".app";  // clean-up B armed
    return lift(context_.disk.copyTree(mountFolder_ + "/Vorlune AI.app", staged_));
  }

  UpdateStatus exchange() {
    if (context_.disk.exists(request_.target)) {
      VORLUNE_TRY(lift(context_.disk.exchange(staged_, request_.target)));
      swap_ = Swap::exchanged;
    } else {
      VORLUNE_TRY(lift(context_.disk.move(staged_, request_.target)));
      swap_ = Swap::moved;
    }
    return {};
  }

  // The new bundle failed where it lies: the old one goes back (or, on a fresh installation, the new
  // one leaves the target), and the staged name then holds the failed bundle for clean-up B.
  void rollBack() {
    if (swap_ == Swap::exchanged && !context_.disk.exchange(staged_, request_.target)) {
      staged_.clear();  // the old bundle is still under the staged name: never remove it
    } else if (swap_ == Swap::moved && !context_.disk.move(request_.target, staged_)) {
      (void)context_.disk.removeTree(request_.target);
    }
    swap_ = Swap::none;
  }

  void finish() {
    // A legacy bundle that cannot be removed stays beside the good installation; that is no failure.
    if (hadLegacy_) (void)context_.disk.removeTree(legacy_);
    writeStatus(formats::UpdateOutcome::installed, request_, std::nullopt);
    reopen(request_.target, context_);
  }

  void cleanUpStaged() {
    if (!staged_.empty()) (void)context_.disk.removeTree(staged_);
  }

  void cleanUpMount() {
    if (mountFolder_.empty()) return;
    (void)context_.images.detach(mountFolder_);
    (void)context_.disk.removeTree(mountFolder_);
    (void)context_.disk.removeTree(request_.diskImage);
  }

  const UpdateRequest& request_;
  Context& context_;
  const std::string targetFolder_;
  const std::string legacy_;
  bool hadTarget_ = false;
  bool hadLegacy_ = false;
  std::string mountFolder_;  // set: clean-up A armed
  std::string staged_;       // set: clean-up B armed
  Swap swap_ = Swap::none;
};

}  // namespace

UpdateStatus install(const UpdateRequest& request, Context& context) { return Installation(request, context).run(); }

int reportFailure(const UpdateRequest& request, Context& context, const Failure& failure) {
  const std::string message = errorDescription(failure);
  writeStatus(formats::UpdateOutcome::failed, request, message);
  // Never start a second application beside a running one, and never start a bundle that fails.
  if (!processRunning(request.parentPid) && context.disk.exists(request.target) &&
      validateExistingApplication(request.target, context)) {
    reopen(request.target, context);
  }
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace vorlune::updater
