#pragma once
// The installation: a road of named steps (wait, check installed, attach, check new, copy, verify,
// exchange, verify, status, relaunch). The installed bundle is exchanged with the new one, not
// overwritten, and kept under the staged name until the bundle in place has passed its last check;
// a failed check exchanges them back.
#include "updater/context.h"
#include "updater/request.h"
#include "updater/update_error.h"

namespace vorlune::updater {

// Installs, writes the "installed" status and relaunches; the first failure is returned (the
// caller reports it). Clean-ups run on every path: the staged name, then the mount and the image.
UpdateStatus install(const UpdateRequest& request, Context& context);

// After a failed installation: the "failed" status with the error's text, a relaunch of the bundle
// at the target only when the parent has exited and that bundle passes its checks, the text on
// standard error. The exit status: 1.
int reportFailure(const UpdateRequest& request, Context& context, const Failure& failure);

}  // namespace vorlune::updater
