// The real file system behind FileSystem: POSIX calls, each failure an io_error from errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "restorer/errors.h"
#include "restorer/file_system.h"

namespace vorlune::restorer {
namespace {

class PosixFile : public OutputFile {
 public:
  explicit PosixFile(int descriptor) : descriptor_(descriptor) {}
  ~PosixFile() override {
    // A descriptor already handed to close() is -1 here, so it is not closed a second time.
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Loops until the span is full: a call interrupted by a signal is retried, and end of file
  // before then is a short read.
  Status read_exact(std::span<std::uint8_t> into) override {
    std::size_t done = 0;
    while (done < into.size()) {
      const ssize_t got = ::read(descriptor_, into.data() + done, into.size() - done);
      if (got < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (got == 0) return io_error_short_read();
      done += static_cast<std::size_t>(got);
    }
    return {};
  }

  Status seek(std::uint64_t position) override {
    // off_t is signed, so a position above INT64_MAX would turn negative; it is rejected with
    // EINVAL before the call.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return io_error(EINVAL);
    if (::lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) < 0) return io_error(errno);
    return {};
  }

  Status write_all(ByteView bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A partial write resumes from done; a zero-byte write counts as short so the loop cannot
      // spin.
      const ssize_t wrote = ::write(descriptor_, bytes.data() + done, bytes.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return io_error(errno);
      }
      if (wrote == 0) return io_error_short_write();
      done += static_cast<std::size_t>(wrote);
    }
    return {};
  }

  void start_writeback(std::uint64_t offset, std::uint64_t length) override {
    // Only a hint to start writing dirty pages: out-of-range values are skipped and the call's own
    // failure is ignored, so durability still rests on full_sync.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    (void)::sync_file_range(descriptor_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  // Linux has no F_FULLFSYNC: fsync is its strongest flush of one file (data, metadata and the
  // device's write cache on file systems with barriers).
  Status full_sync() override {
    // Retried while fsync is interrupted by a signal; any other errno is the result.
    while (::fsync(descriptor_) != 0) {
      if (errno != EINTR) return io_error(errno);
    }
    return {};
  }

  Status close() override {
    // The descriptor is marked closed before the call, so neither a later close() nor the
    // destructor closes a number that may already be reused; EINTR counts as closed.
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (::close(descriptor) != 0 && errno != EINTR) return io_error(errno);
    return {};
  }

 private:
  int descriptor_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<PathInfo> examine_no_follow(const std::string& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return io_error(errno);
    PathInfo result;
    if (S_ISREG(info.st_mode)) {
      result.kind = PathKind::kRegularFile;
    } else if (S_ISLNK(info.st_mode)) {
      result.kind = PathKind::kSymbolicLink;
    } else if (S_ISDIR(info.st_mode)) {
      result.kind = PathKind::kDirectory;
    }
    // Taken from lstat, so for a symbolic link this is the link's own length, not its target's.
    result.size = static_cast<std::uint64_t>(info.st_size);
    return result;
  }

  bool exists_following_links(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  Status create_directories(const std::string& path) override {
    // An empty path counts as present; recursion on a relative name without a slash ends here.
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Any failure other than a missing parent, such as EEXIST, is success only if the path now
    // names a directory, which also covers another process creating it first.
    if (errno != ENOENT) {
      const int failure = errno;
      return is_directory(path) ? Status() : Status(io_error(failure));
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : trimmed.substr(0, slash);
    // Only "/" is its own parent, so a missing root ends with ENOENT instead of recursing forever.
    if (parent == trimmed) return io_error(ENOENT);
    VORLUNE_TRY(create_directories(parent));
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int failure = errno;
    return is_directory(path) ? Status() : Status(io_error(failure));
  }

  Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) override {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return io_error(errno);
    return std::unique_ptr<ReadableFile>(std::make_unique<PosixFile>(descriptor));
  }

  Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) override {
    // O_EXCL fails with EEXIST if anything, even a dangling symbolic link, already has the name,
    // so an existing file is never opened or truncated; the mode is narrowed by the umask.
    const int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) return io_error(errno);
    return std::unique_ptr<OutputFile>(std::make_unique<PosixFile>(descriptor));
  }

  Status link(const std::string& from, const std::string& to) override {
    // A hard link fails with EEXIST when to already exists, so an existing destination is never
    // replaced.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return io_error(errno);
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return io_error(errno);
    return {};
  }

  int process_id() override { return static_cast<int>(::getpid()); }

 private:
  static bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
};

}  // namespace

FileSystem& posix_file_system() {
  static PosixFileSystem file_system;
  return file_system;
}

}  // namespace vorlune::restorer
