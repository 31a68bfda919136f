#pragma once
// Files and paths as program logic sees them, so the same logic runs on the real disk, on an
// in-memory tree, or behind a wrapper that fails chosen operations.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/files/descriptor_io.h"

namespace vorlune::platform {

// An open file. Reads and writes go on from the current position.
class File {
 public:
  virtual ~File() = default;
  // Fills `into` unless the file ends first; the count read.
  virtual SystemResult<std::size_t> read(std::span<std::uint8_t> into) = 0;
  // Writes everything unless the system accepts nothing; the count written.
  virtual SystemResult<std::size_t> write(std::span<const std::uint8_t> bytes) = 0;
  virtual SystemStatus seek(std::uint64_t position) = 0;
  // Starts writing [offset, offset + length) back to the disk without waiting, so that a later
  // sync finds less to do. Only a hint: nothing is reported.
  virtual void startWriteback(std::uint64_t offset, std::uint64_t length) { (void)offset, (void)length; }
  // Flushes the file's data to stable storage.
  virtual SystemStatus sync() = 0;
  virtual SystemStatus close() = 0;
};

enum class PathKind { regularFile, symbolicLink, directory, other };

struct PathInfo {
  PathKind kind = PathKind::other;
  std::uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `path` itself (a final symbolic link is not followed).
  virtual SystemResult<PathInfo> examineNoFollow(const std::string& path) = 0;
  // True when examining `path` through symbolic links succeeds.
  virtual bool existsFollowingLinks(const std::string& path) = 0;
  // Creates `path` and every missing ancestor; an existing folder is accepted.
  virtual SystemStatus createDirectories(const std::string& path) = 0;
  virtual SystemResult<std::unique_ptr<File>> openForReading(const std::string& path) = 0;
  // Read-write, created here with `mode` (less the umask); fails when anything exists under the name.
  virtual SystemResult<std::unique_ptr<File>> createExclusive(const std::string& path, unsigned mode = 0666) = 0;
  // A second name for a file; fails when `to` exists.
  virtual SystemStatus link(const std::string& from, const std::string& to) = 0;
  // Moves `from` over `to`, replacing it.
  virtual SystemStatus rename(const std::string& from, const std::string& to) = 0;
  virtual SystemStatus remove(const std::string& path) = 0;
  // Makes the names in the folder `path` durable (after a rename or a link).
  virtual SystemStatus syncFolder(const std::string& path) = 0;
};

// The real file system.
FileSystem& posixFileSystem();

// The folder part of `path` ("." when it has none, "/" for a name at the root).
std::string parentOf(const std::string& path);

// Replaces `path` whole: a temporary file beside it, written, synced, renamed over `path`, and the
// folder synced. On failure the temporary file is removed and `path` is as it was.
SystemStatus replaceFile(FileSystem& files, const std::string& path, std::span<const std::uint8_t> bytes,
                         unsigned mode = 0666);

}  // namespace vorlune::platform
