#pragma once
// The restorer's narrow view of the operating system, over the platform's FileSystem: what the driver and the index
// reader need of files and paths, so that their logic can run against an in-memory archive as well.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/files/file_system.h"
#include "restorer/result.h"

namespace vorlune::restorer {

// An archive open for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Exactly into.size() bytes; a file that ends first gives "failed to fill whole buffer".
  virtual Status read_exact(std::span<std::uint8_t> into) = 0;
  // Fills `into` unless the file ends first; the count read.
  virtual Result<std::size_t> read_up_to(std::span<std::uint8_t> into) = 0;
  virtual Status seek(std::uint64_t position) = 0;
};

// The most one write() hands the kernel when the output file is written (see write_all).
inline constexpr std::size_t kOutputWritePieceBytes = std::size_t{64} << 10;

// The temporary output file: written in order, read back for reference copies.
class OutputFile : public ReadableFile {
 public:
  // All of `bytes`, in pieces of at most the file's piece size. The kernel gives a write() page-cache
  // folios as large as the write, up to 2 MiB: a 4 MiB record written at once lands in fresh
  // high-order blocks, cold in the cache and, in a virtual machine that reports free memory to its
  // host, not even backed until the copy touches them, so the copy into the page cache costs
  // several times what the same bytes cost in small folios, which come from recently freed pages.
  virtual Status write_all(ByteView bytes) = 0;
  // Starts writing [offset, offset + length) back to the disk without waiting for it, so that
  // the full sync at the end finds less to do. Only a hint: a failure to start shows, if it
  // matters, at the full sync, which is the one durability point.
  virtual void start_writeback(std::uint64_t offset, std::uint64_t length) = 0;
  // Flushes the file's data to stable storage (the strongest sync the platform offers).
  virtual Status full_sync() = 0;
  virtual Status close() = 0;
};

// An archive held in memory (fuzzing, tests of the reader).
class MemoryFile final : public ReadableFile {
 public:
  explicit MemoryFile(ByteView bytes) : bytes_(bytes) {}
  Status read_exact(std::span<std::uint8_t> into) override;
  Result<std::size_t> read_up_to(std::span<std::uint8_t> into) override;
  Status seek(std::uint64_t position) override;

 private:
  ByteView bytes_;
  std::uint64_t position_ = 0;
};

enum class PathKind { kRegularFile, kSymbolicLink, kDirectory, kOther };

struct PathInfo {
  PathKind kind = PathKind::kOther;
  std::uint64_t size = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Examines `path` itself (a final symbolic link is not followed).
  virtual Result<PathInfo> examine_no_follow(const std::string& path) = 0;
  // True when examining `path` through symbolic links succeeds.
  virtual bool exists_following_links(const std::string& path) = 0;
  // Creates `path` and every missing ancestor; an existing directory is accepted.
  virtual Status create_directories(const std::string& path) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) = 0;
  // Read-write, created here; fails when anything exists under the name.
  virtual Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) = 0;
  // Hard link; fails when `to` exists.
  virtual Status link(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  virtual int process_id() = 0;
};

// The real file system.
FileSystem& posix_file_system();
// The restorer's view of any platform file system (the in-memory one, a fault-injecting wrapper);
// its output files write at most `write_piece_bytes` per call (the benchmark compares sizes).
std::unique_ptr<FileSystem> restorer_view_of(platform::FileSystem& files,
                                             std::size_t write_piece_bytes = kOutputWritePieceBytes);

}  // namespace vorlune::restorer
