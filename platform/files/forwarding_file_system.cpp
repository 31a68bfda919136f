/*
 * Hands every call to the inner file system unless faultFor reports that an armed fault fires, in
 * which case a SystemError carrying the fault's errno comes back and the inner file system is not
 * called. A successfully opened file is wrapped, so its read, write, seek, sync and close consult
 * the same fault list under the path it was opened with. Every matching call advances the counts,
 * so the order of calls decides which one fails. existsFollowingLinks and startWriteback are never
 * failed.
 */
#include "platform/files/forwarding_file_system.h"

namespace vorlune::platform {
namespace {

// A file of the inner file system whose operations pass the owner's faults first.
class ForwardingFile final : public File {
 public:
  // `owner_` is a reference, so the ForwardingFileSystem must outlive every file it hands out.
  ForwardingFile(std::unique_ptr<File> inner, ForwardingFileSystem& owner, std::string path)
      : inner_(std::move(inner)), owner_(owner), path_(std::move(path)) {}

  SystemResult<std::size_t> read(std::span<std::uint8_t> into) override {
    if (const int error = owner_.faultFor(FileOperation::read, path_)) return SystemError{error, "read"};
    return inner_->read(into);
  }
  SystemResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    if (const int error = owner_.faultFor(FileOperation::write, path_)) return SystemError{error, "write"};
    return inner_->write(bytes);
  }
  SystemStatus seek(std::uint64_t position) override {
    if (const int error = owner_.faultFor(FileOperation::seek, path_)) return SystemError{error, "lseek"};
    return inner_->seek(position);
  }
  // No fault check here: startWriteback reports nothing, so there is no error to inject.
  void startWriteback(std::uint64_t offset, std::uint64_t length) override { inner_->startWriteback(offset, length); }
  SystemStatus sync() override {
    if (const int error = owner_.faultFor(FileOperation::sync, path_)) return SystemError{error, "fsync"};
    return inner_->sync();
  }
  SystemStatus close() override {
    // The inner close's own result is dropped in favour of the injected error, but the inner file
    // is closed either way.
    if (const int error = owner_.faultFor(FileOperation::close, path_)) {
      (void)inner_->close();  // a failed close still closes
      return SystemError{error, "close"};
    }
    return inner_->close();
  }

 private:
  std::unique_ptr<File> inner_;
  ForwardingFileSystem& owner_;
  std::string path_;
};

}  // namespace

// Faults are checked in the order they were armed, and each one matching the operation and path
// counts the call. The first one that fires returns at once, so faults later in the list do not
// count that call. An empty fault path matches any path.
int ForwardingFileSystem::faultFor(FileOperation operation, const std::string& path) {
  for (Armed& armed : faults_) {
    const FileFault& fault = armed.fault;
    if (fault.operation != operation || (!fault.path.empty() && fault.path != path)) continue;
    ++armed.seen;
    // With occurrence 2, `seen` goes 1, 2, 3 over three matching calls. Without repeat only the
    // second call fails; with repeat the second and every later one fail.
    if (armed.seen == fault.occurrence || (fault.repeat && armed.seen > fault.occurrence)) return fault.error;
  }
  return 0;
}

SystemResult<std::unique_ptr<File>> ForwardingFileSystem::wrap(SystemResult<std::unique_ptr<File>> opened,
                                                               const std::string& path) {
  // A failed open passes its error through unchanged. Only a real file is wrapped, keyed by the
  // path used to open it.
  if (!opened) return opened;
  return std::unique_ptr<File>(std::make_unique<ForwardingFile>(std::move(opened).value(), *this, path));
}

SystemResult<PathInfo> ForwardingFileSystem::examineNoFollow(const std::string& path) {
  if (const int error = faultFor(FileOperation::examine, path)) return SystemError{error, "lstat"};
  return inner_.examineNoFollow(path);
}

bool ForwardingFileSystem::existsFollowingLinks(const std::string& path) { return inner_.existsFollowingLinks(path); }

SystemStatus ForwardingFileSystem::createDirectories(const std::string& path) {
  if (const int error = faultFor(FileOperation::createDirectories, path)) return SystemError{error, "mkdir"};
  return inner_.createDirectories(path);
}

SystemResult<std::unique_ptr<File>> ForwardingFileSystem::openForReading(const std::string& path) {
  if (const int error = faultFor(FileOperation::open, path)) return SystemError{error, "open"};
  return wrap(inner_.openForReading(path), path);
}

SystemResult<std::unique_ptr<File>> ForwardingFileSystem::createExclusive(const std::string& path, unsigned mode) {
  if (const int error = faultFor(FileOperation::create, path)) return SystemError{error, "open"};
  return wrap(inner_.createExclusive(path, mode), path);
}

SystemStatus ForwardingFileSystem::link(const std::string& from, const std::string& to) {
  // Link and rename faults are matched against `from` only, so a fault naming `to` does not fire.
  if (const int error = faultFor(FileOperation::link, from)) return SystemError{error, "link"};
  return inner_.link(from, to);
}

SystemStatus ForwardingFileSystem::rename(const std::string& from, const std::string& to) {
  if (const int error = faultFor(FileOperation::rename, from)) return SystemError{error, "rename"};
  return inner_.rename(from, to);
}

SystemStatus ForwardingFileSystem::remove(const std::string& path) {
  if (const int error = faultFor(FileOperation::remove, path)) return SystemError{error, "unlink"};
  return inner_.remove(path);
}

SystemStatus ForwardingFileSystem::syncFolder(const std::string& path) {
  if (const int error = faultFor(FileOperation::syncFolder, path)) return SystemError{error, "fsync"};
  return inner_.syncFolder(path);
}

}  // namespace vorlune::platform
