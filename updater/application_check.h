#pragma once
// The checks every bundle passes before it is used or put in place: the product's identity in its
// Info.plist, the expected version and build, the static signature against the requirement, and
// the deep validation of everything nested (the codesign tool's verify --deep --strict).
#include <string>

#include "updater/context.h"
#include "updater/update_error.h"

namespace vorlune::updater {

struct ApplicationIdentity {
  std::string version;
  std::string build;
  std::string executable;  // the main executable's name in Contents/MacOS
};

UpdateResult<ApplicationIdentity> applicationIdentity(const std::string& bundle);
UpdateStatus validateApplication(const std::string& bundle, const std::string& version, const std::string& build,
                                 const Context& context);
// Not a link, and valid under its own version and build.
UpdateStatus validateExistingApplication(const std::string& bundle, Context& context);

}  // namespace vorlune::updater
