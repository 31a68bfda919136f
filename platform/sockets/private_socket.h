#pragma once
// A listening Unix socket that other users cannot reach and that appears at its name only when it
// is complete. bind makes the socket file with the process's umask, and changing the umask to make
// it private would race every other thread that creates files; so the socket is bound in a fresh
// folder only the user can enter, given its mode and made to listen there, then renamed into place.
#include <string>

#include "platform/files/directory.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform::sockets {

// A non-blocking, close-on-exec stream socket listening at `name` in `folder` with mode 0600. An
// entry that already has the name is replaced in one step, so a peer finds the old socket or the
// new one, never none.
SystemResult<UniqueFd> listenPrivately(const Directory& folder, const std::string& name, int backlog);

}  // namespace vorlune::platform::sockets
