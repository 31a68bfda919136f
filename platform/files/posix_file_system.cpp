// The real file system behind FileSystem: POSIX calls, each failure a SystemError from errno.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/files/file_system.h"
#include "platform/files/unique_fd.h"

namespace vorlune::platform {
namespace {

class PosixFile final : public File {
 public:
  explicit PosixFile(UniqueFd fd) : fd_(std::move(fd)) {}

  SystemResult<std::size_t> read(std::span<std::uint8_t> into) override { return readFully(fd_.get(), into); }
  SystemResult<std::size_t> write(std::span<const std::uint8_t> bytes) override { return writeFully(fd_.get(), bytes); }
  SystemStatus seek(std::uint64_t position) override {
    // off_t is signed, so larger positions would turn negative.
    if (position > static_cast<std::uint64_t>(INT64_MAX)) return SystemError{EINVAL, "lseek"};
    if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0) return lastSystemError("lseek");
    return {};
  }
  void startWriteback(std::uint64_t offset, std::uint64_t length) override {
    // Offsets or lengths beyond the signed range are skipped; sync_file_range's result is ignored,
    // since this is only a hint.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX)) return;
    (void)::sync_file_range(fd_.get(), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }
  SystemStatus sync() override { return syncDescriptor(fd_.get()); }
  SystemStatus close() override {
    // The descriptor is released first so UniqueFd does not close it a second time.
    const int fd = fd_.release();
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return lastSystemError("close");
    return {};
  }

 private:
  UniqueFd fd_;
};

bool isDirectory(const std::string& path) {
  struct stat info {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

SystemStatus makeOne(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  // The error is saved before isDirectory's stat can overwrite errno. The mkdir failure is then
  // dropped when a folder already stands there, for example one another process made just before.
  const SystemError failure = lastSystemError("mkdir");
  if (isDirectory(path)) return {};
  return failure;
}

class PosixFileSystem final : public FileSystem {
 public:
  SystemResult<PathInfo> examineNoFollow(const std::string& path) override {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return lastSystemError("lstat");
    PathInfo result;
    if (S_ISREG(info.st_mode)) {
      result.kind = PathKind::regularFile;
    } else if (S_ISLNK(info.st_mode)) {
      result.kind = PathKind::symbolicLink;
    } else if (S_ISDIR(info.st_mode)) {
      result.kind = PathKind::directory;
    }
    result.size = static_cast<std::uint64_t>(info.st_size);
    return result;
  }

  bool existsFollowingLinks(const std::string& path) override {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
  }

  // mkdir is tried first, and only ENOENT (a missing parent) leads to recursion. For "/a/b/c" with
  // only "/a" present, mkdir fails with ENOENT, "/a/b" is made, then makeOne makes "/a/b/c".
  // Folders get 0777 less the umask.
  SystemStatus createDirectories(const std::string& path) override {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    if (errno != ENOENT) {
      const SystemError failure = lastSystemError("mkdir");
      if (isDirectory(path)) return {};
      return failure;
    }
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    // A name without a slash has parent "", which the recursive call accepts at once, so makeOne
    // then makes the name in the working folder.
    const std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : trimmed.substr(0, slash);
    // Only "/" is its own parent; stopping here ends the recursion when even the root reports
    // ENOENT.
    if (parent == trimmed) return SystemError{ENOENT, "mkdir"};
    VORLUNE_TRY(createDirectories(parent));
    // makeOne rather than mkdir alone, so a folder made meanwhile by someone else is accepted.
    return makeOne(path);
  }

  SystemResult<std::unique_ptr<File>> openForReading(const std::string& path) override {
    UniqueFd fd(retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.valid()) return lastSystemError("open");
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd)));
  }

  SystemResult<std::unique_ptr<File>> createExclusive(const std::string& path, unsigned mode) override {
    // O_EXCL fails on any existing name, including a link, even one that leads nowhere.
    UniqueFd fd(retryOnInterrupt(
        [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)); }));
    if (!fd.valid()) return lastSystemError("open");
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd)));
  }

  SystemStatus link(const std::string& from, const std::string& to) override {
    // With flags 0, a symbolic link at `from` is not followed; the new name refers to the link
    // itself.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) return lastSystemError("link");
    return {};
  }

  SystemStatus rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastSystemError("rename");
    return {};
  }

  SystemStatus remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return lastSystemError("unlink");
    return {};
  }

  SystemStatus syncFolder(const std::string& path) override {
    // The folder is opened read-only only to get a descriptor for fsync.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return lastSystemError("open");
    return syncDescriptor(fd.get());
  }
};

}  // namespace

FileSystem& posixFileSystem() {
  // One instance for the whole program, made on first call.
  static PosixFileSystem files;
  return files;
}

std::string parentOf(const std::string& path) {
  // "a/b/" gives "a", "/a" gives "/", "a" and "" give ".", and "/" gives "/".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return trimmed.substr(0, slash);
}

SystemStatus replaceFile(FileSystem& files, const std::string& path, std::span<const std::uint8_t> bytes,
                         unsigned mode) {
  // The process id and the atomic counter keep temporary names distinct across processes and
  // threads, for example "/d/f.tmp-1234-1" then "/d/f.tmp-1234-2".
  static std::atomic<unsigned> counter{0};
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  VORLUNE_ASSIGN_OR_RETURN(std::unique_ptr<File> file, files.createExclusive(temporary, mode));
  auto step = [&]() -> SystemStatus {
    VORLUNE_ASSIGN_OR_RETURN(const std::size_t wrote, file->write(bytes));
    // A short write is reported as EIO, so a partly written temporary is never renamed over
    // `path`.
    if (wrote != bytes.size()) return SystemError{EIO, "write"};
    VORLUNE_TRY(file->sync());
    // The file is closed before the rename, so a close error stops the replacement while `path` is
    // untouched.
    VORLUNE_TRY(file->close());
    return files.rename(temporary, path);
  };
  SystemStatus done = step();
  if (!done) {
    // The File object is destroyed before its name is removed. Rename is the last step, so on any
    // failure the temporary still exists and is removed.
    file.reset();
    (void)files.remove(temporary);
    return done;
  }
  // Syncing the folder makes the new name durable. If this fails, `path` already holds the new
  // content.
  return files.syncFolder(parentOf(path));
}

}  // namespace vorlune::platform
