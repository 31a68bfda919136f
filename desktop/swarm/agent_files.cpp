/*
 * Prepares owner-only folders and reads the shared token the swarm agent writes. privateFolder
 * serves both prepareSharedRoot and prepareDiagnosticLog. It turns a path that exists but fails
 * the checks into launchFailed, and passes other system errors on. readSharedToken opens
 * "ipc-token" under the shared root and checks its owner, mode and size before reading. Every
 * format failure there becomes invalidHandshake.
 */
#include "desktop/swarm/agent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "platform/files/directory.h"

namespace vorlune::desktop::swarm {
namespace {

// 64 hexadecimal digits plus one line feed.
constexpr std::size_t kTokenFileSize = 65;

bool isPrivateFolder(const struct stat& status) {
  // Masking with 07777 makes setuid, setgid and sticky bits fail the exact 0700 comparison too.
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

bool isTokenFile(const struct stat& status) {
  // The size is checked from fstat before anything is read.
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0600 &&
         status.st_size == static_cast<off_t>(kTokenFileSize);
}

// The folder at `path`, made with 0700 where missing, or the reason it cannot be used.
Result<platform::Directory, SwarmAgentError> privateFolder(const std::filesystem::path& path) {
  auto folder = platform::openPrivateFolder(path.string());
  if (!folder) {
    struct stat existing {};
    // It exists but is not ours alone: our refusal, not the system's.
    if (::lstat(path.c_str(), &existing) == 0) return SwarmAgentError{SwarmAgentHostError::launchFailed};
    return SwarmAgentError{std::move(folder).error()};
  }
  auto status = folder->status();
  // Even a folder that openPrivateFolder accepted must be a directory owned by the effective user
  // with exactly mode 0700.
  if (!status || !isPrivateFolder(*status)) return SwarmAgentError{SwarmAgentHostError::launchFailed};
  return std::move(folder).value();
}

}  // namespace

Result<std::filesystem::path, SwarmAgentError> prepareSharedRoot(const std::filesystem::path& applicationSupport) {
  // For example, "<applicationSupport>/Vorlune/Common V2V/v1".
  const std::filesystem::path root = applicationSupport / "Vorlune" / "Common V2V" / "v1";
  VORLUNE_TRY(privateFolder(root));
  return root;
}

std::optional<std::filesystem::path> prepareDiagnosticLog(const std::filesystem::path& stateDirectory) {
  const std::filesystem::path folder = stateDirectory / "diagnostics";
  // Without a usable diagnostics folder there is simply no log; it is not an error.
  if (!privateFolder(folder)) return std::nullopt;
  return folder / "swarm-stderr.log";
}

Result<std::string, SwarmAgentError> readSharedToken(const std::filesystem::path& sharedRoot) {
  auto root = platform::Directory::open(sharedRoot.string());
  if (!root) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  // O_NONBLOCK: a FIFO planted under the name must not hang the open; it fails the checks below.
  auto file = root->openFile("ipc-token", O_RDONLY | O_NONBLOCK);
  if (!file) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  struct stat status {};
  if (::fstat(file->get(), &status) != 0 || !isTokenFile(status))
    return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  // The limit is one byte past the expected size, so a file that grew after the fstat shows up as
  // EFBIG.
  auto text = platform::readToEnd(file->get(), kTokenFileSize + 1);
  if (!text) {
    if (text.error().code == EFBIG) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
    return SwarmAgentError{std::move(text).error()};
  }
  const std::string& bytes = *text;
  // The file must be exactly 65 bytes ending in a line feed.
  if (bytes.size() != kTokenFileSize || bytes.back() != '\n')
    return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  std::string token = bytes.substr(0, 64);
  // The 64 digits must be lower-case hexadecimal; upper case is refused.
  if (!is_lower_hex(token, 64)) return SwarmAgentError{SwarmAgentHostError::invalidHandshake};
  return token;
}

}  // namespace vorlune::desktop::swarm
