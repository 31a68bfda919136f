/*
 * Decides whether the signer's parent process may use the "ravave-dozized-" commands.
 * authorizeParent pins the parent and the signer, derives the expected agent file from the
 * signer's own executable path, and opens the signer, parent and expected files with
 * openSecureExecutable, saving a stat of each. It then checks the code identities of both
 * processes and of the expected file against the team and identifiers, and requires the parent's
 * cdhash to equal the file's. Finally it re-reads the parent's record and path and re-stats and
 * reopens each file, so that a swap during the checks fails. Every rejection throws
 * Failure::unauthorized.
 */
#include "signer/peer_identity.h"

#include <tuple>

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "platform/codeidentity/code_identity.h"
#include "platform/files/directory.h"

namespace vorlune::signer {

namespace {

using platform::UniqueFd;
using Failure = RavaveDozizedPeerIdentity::Failure;

// Every rejection throws the same value, so a caller catches one thing and learns nothing about
// the cause.
[[noreturn]] void unauthorized() { throw Failure::unauthorized; }

struct CallerRow {
  const char* executableName;
  const char* requiredIdentifier;
};

// Maps a caller to its file name under "runtime/" and the identifier its signature must carry; a
// value outside the switch falls through to a rejection.
CallerRow callerRow(RavaveDozizedPeerIdentity::Caller caller) {
  switch (caller) {
    case RavaveDozizedPeerIdentity::Caller::swarmAgent:
      return {"vorlune-swarm-agent", "vorlune-swarm-agent"};
  }
  unauthorized();
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

RavaveDozizedPeerIdentity::Identity identityOf(const platform::CodeIdentity& identity) {
  return {identity.identifier, identity.team, identity.cdhash};
}

// Reads the running process's identity against the trust anchors and the requirement; the error
// detail is dropped and any failure rejects.
RavaveDozizedPeerIdentity::Identity dynamicIdentity(const platform::PinnedProcess& process,
                                                    const SignerContext& context,
                                                    const platform::CodeRequirement& requirement) {
  platform::CodeIdentityError error{};
  auto identity = platform::dynamicIdentity(process, context.anchors, requirement, &error);
  if (!identity) unauthorized();
  return identityOf(*identity);
}

// One executable under check: the path it was opened by, its descriptor, and the stat taken right
// after opening, which is compared again at the end.
struct OpenedFile {
  std::string path;
  UniqueFd fd;
  struct stat saved {};
};

}  // namespace

// Only the signer's own identifier has a helper name; resourcesPath and authorizeParent turn
// nullopt into a rejection.
std::optional<std::string> RavaveDozizedPeerIdentity::helperName(const std::string& ownIdentifier) {
  if (ownIdentifier == kOwnIdentifier) return std::string("VorluneDeviceSigner");
  return std::nullopt;
}

platform::ProcessRecord RavaveDozizedPeerIdentity::process(const platform::PinnedProcess& pinned) {
  auto record = pinned.record();
  const uid_t euid = ::geteuid();
  // A pid mismatch means the record belongs to another process; requiring real, effective and
  // saved uid to equal the signer's effective uid rejects a parent running as, or able to switch
  // to, another user.
  if (!record || record->pid != pinned.pid() || record->effectiveUid != euid || record->realUid != euid ||
      record->savedUid != euid) {
    unauthorized();
  }
  return *record;
}

std::string RavaveDozizedPeerIdentity::processPath(const platform::PinnedProcess& pinned) {
  auto path = pinned.executablePath();
  if (!path || path->empty()) unauthorized();
  return *path;
}

// Example: ".../X.app/Contents/Helpers/VorluneDeviceSigner.app/Contents/MacOS/VorluneDeviceSigner"
// and ".../X.app/Contents/Resources/VorluneDeviceSigner" both give ".../X.app/Contents/Resources".
std::string RavaveDozizedPeerIdentity::resourcesPath(const std::string& executable, const std::string& ownIdentifier) {
  auto name = helperName(ownIdentifier);
  if (!name) unauthorized();
  const std::string nested = "/Contents/Helpers/" + *name + ".app/Contents/MacOS/" + *name;
  const std::string plain = "/Contents/Resources/" + *name;
  std::string bundle;
  if (endsWith(executable, nested)) {
    bundle = executable.substr(0, executable.size() - nested.size());
  } else if (endsWith(executable, plain)) {
    bundle = executable.substr(0, executable.size() - plain.size());
  } else {
    unauthorized();
  }
  // The bundle must be absolute, end in ".app" and hold no "/../" or "/./" step, so the derived
  // folder cannot lead outside it.
  if (bundle.empty() || bundle[0] != '/' || !endsWith(bundle, ".app") || bundle.find("/../") != std::string::npos ||
      bundle.find("/./") != std::string::npos) {
    unauthorized();
  }
  return bundle + "/Contents/Resources";
}

UniqueFd RavaveDozizedPeerIdentity::openSecureExecutable(const std::string& path) {
  if (path.size() > 1024) unauthorized();
  auto opened = platform::Directory::openWithoutLinks(path, platform::Ownership::closedToOthers, O_RDONLY | O_NONBLOCK);
  if (!opened) unauthorized();
  UniqueFd file = std::move(opened).value();
  struct stat st {};
  // The ownership rule is checked again on the opened descriptor itself, not only during the walk.
  if (::fstat(file.get(), &st) != 0 || !platform::satisfies(st, platform::Ownership::closedToOthers)) unauthorized();
  // A link count of exactly 1 means no second name reaches the file; 0111 tests that some execute
  // bit is set.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 0111) == 0 || st.st_size <= 0) unauthorized();
  return file;
}

// Any change of inode, owner, mode, link count or size, or of the modification or status-change
// time, makes the stats differ.
bool RavaveDozizedPeerIdentity::sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_nlink == b.st_nlink && a.st_ino == b.st_ino &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

void RavaveDozizedPeerIdentity::authorizeParent(const SignerContext& context, const std::string& ownIdentifier,
                                                Caller caller) {
  // A signer whose real and effective uid differ is refused before anything else.
  if (::getuid() != ::geteuid()) unauthorized();
  if (!helperName(ownIdentifier)) unauthorized();
  const pid_t parentPid = ::getppid();
  // A pid below 2 means there is no real parent, as when the parent exited and the signer was
  // handed to pid 1.
  if (parentPid < 2) unauthorized();
  const CallerRow row = callerRow(caller);

  auto parent = platform::PinnedProcess::pin(parentPid);
  // Re-reading the parent id after pinning confirms the pinned process is still the parent and not
  // a process that took over its id.
  if (!parent || ::getppid() != parentPid) unauthorized();
  // Kept to compare with a second record once the checks are done.
  const platform::ProcessRecord first = process(*parent);
  auto self = platform::PinnedProcess::pin(::getpid());
  if (!self) unauthorized();

  std::array<OpenedFile, 3> files;  // own, parent, expected caller
  files[0].path = processPath(*self);
  files[1].path = processPath(*parent);
  const std::string resources = resourcesPath(files[0].path, ownIdentifier);
  // With the swarm agent this is "/runtime/vorlune-swarm-agent"; the expected file is the bundle's
  // resources folder plus this suffix.
  const std::string callerSuffix = std::string("/runtime/") + row.executableName;
  files[2].path = resources + callerSuffix;
  // The parent's path only has to end the same way; the cdhash comparison below ties it to the
  // bundle's exact file.
  if (!endsWith(files[1].path, callerSuffix)) unauthorized();

  // All three are opened before any identity check, so the later checks and the final comparison
  // concern the same open files.
  for (auto& file : files) file.fd = openSecureExecutable(file.path);
  for (auto& file : files) {
    if (::fstat(file.fd.get(), &file.saved) != 0) unauthorized();
  }

  const platform::CodeRequirement ownRequirement{ownIdentifier, context.teamIdentifier};
  const platform::CodeRequirement callerRequirement{row.requiredIdentifier, context.teamIdentifier};
  const Identity own = dynamicIdentity(*self, context, ownRequirement);
  const Identity parentIdentity = dynamicIdentity(*parent, context, callerRequirement);
  platform::CodeIdentityError error{};
  // The expected file's signature is read through the open descriptor, so the code checked is that
  // of the file held open.
  auto expectedCode = platform::staticIdentity(files[2].fd.get(), context.anchors, callerRequirement, &error);
  if (!expectedCode) unauthorized();
  const Identity expected = identityOf(*expectedCode);

  if (own.identifier != ownIdentifier) unauthorized();
  for (const Identity* identity : {&own, &parentIdentity, &expected}) {
    if (identity->team != context.teamIdentifier) unauthorized();
  }
  if (parentIdentity.identifier != row.requiredIdentifier || expected.identifier != row.requiredIdentifier) {
    unauthorized();
  }
  // The parent's cdhash must be 20 or 32 bytes long, not all zero, and equal to the expected
  // file's, so the parent runs exactly that file's code.
  const auto& cdhash = parentIdentity.cdhash;
  bool nonZero = false;
  for (auto b : cdhash) nonZero = nonZero || b != 0;
  if ((cdhash.size() != 20 && cdhash.size() != 32) || !nonZero || cdhash != expected.cdhash) unauthorized();

  // The checks above took time: the parent and the files must still be the ones checked.
  const platform::ProcessRecord second = process(*parent);
  // The run state and tracer of a record change between reads; the process and its ids must not.
  const auto stable = [](const platform::ProcessRecord& r) {
    return std::tuple(r.pid, r.parentPid, r.realUid, r.effectiveUid, r.savedUid, r.startTime);
  };
  // A start time that differs for the same pid would show the pin now refers to another process.
  if (::getppid() != parentPid || stable(first) != stable(second)) unauthorized();
  // The parent must still run from the same path, and its dynamic identity is checked once more
  // right after.
  if (processPath(*parent) != files[1].path) unauthorized();
  (void)dynamicIdentity(*parent, context, callerRequirement);
  // For each file, the descriptor's current stat must match the saved one (the file did not change
  // while held), and a fresh open by path must yield that same file (the path still leads to it).
  for (auto& file : files) {
    struct stat current {};
    struct stat reopened {};
    if (::fstat(file.fd.get(), &current) != 0) unauthorized();
    UniqueFd again = openSecureExecutable(file.path);
    if (!sameFile(file.saved, current)) unauthorized();
    if (::fstat(again.get(), &reopened) != 0 || !sameFile(current, reopened)) unauthorized();
  }
}

}  // namespace vorlune::signer
