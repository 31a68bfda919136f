// The restorer's view of files over the platform's FileSystem: each SystemError becomes the
// restorer's "I/O error" message, and a read or write that comes up short its own message.
#include <unistd.h>

#include "restorer/errors.h"
#include "restorer/file_system.h"

namespace vorlune::restorer {
namespace {

Error from_system(const SystemError& error) { return io_error(error.code); }

Status from_system(const platform::SystemStatus& status) {
  if (status) return {};
  return from_system(status.error());
}

class PlatformFile final : public OutputFile {
 public:
  explicit PlatformFile(std::unique_ptr<platform::File> file) : file_(std::move(file)) {}

  Status read_exact(std::span<std::uint8_t> into) override {
    auto got = file_->read(into);
    if (!got) return from_system(got.error());
    if (got.value() != into.size()) return io_error_short_read();
    return {};
  }
  Result<std::size_t> read_up_to(std::span<std::uint8_t> into) override {
    auto got = file_->read(into);
    if (!got) return from_system(got.error());
    return got.value();
  }
  Status seek(std::uint64_t position) override { return from_system(file_->seek(position)); }
  Status write_all(ByteView bytes) override {
    auto wrote = file_->write(bytes);
    if (!wrote) return from_system(wrote.error());
    if (wrote.value() != bytes.size()) return io_error_short_write();
    return {};
  }
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { file_->startWriteback(offset, length); }
  Status full_sync() override { return from_system(file_->sync()); }
  Status close() override { return from_system(file_->close()); }

 private:
  std::unique_ptr<platform::File> file_;
};

class PlatformFileSystem final : public FileSystem {
 public:
  explicit PlatformFileSystem(platform::FileSystem& files) : files_(files) {}

  Result<PathInfo> examine_no_follow(const std::string& path) override {
    auto info = files_.examineNoFollow(path);
    if (!info) return from_system(info.error());
    static constexpr PathKind kKinds[] = {PathKind::kRegularFile, PathKind::kSymbolicLink, PathKind::kDirectory,
                                          PathKind::kOther};
    return PathInfo{kKinds[static_cast<int>(info.value().kind)], info.value().size};
  }
  bool exists_following_links(const std::string& path) override { return files_.existsFollowingLinks(path); }
  Status create_directories(const std::string& path) override { return from_system(files_.createDirectories(path)); }
  Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) override {
    auto file = files_.openForReading(path);
    if (!file) return from_system(file.error());
    return std::unique_ptr<ReadableFile>(std::make_unique<PlatformFile>(std::move(file).value()));
  }
  Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) override {
    auto file = files_.createExclusive(path);
    if (!file) return from_system(file.error());
    return std::unique_ptr<OutputFile>(std::make_unique<PlatformFile>(std::move(file).value()));
  }
  Status link(const std::string& from, const std::string& to) override { return from_system(files_.link(from, to)); }
  Status remove(const std::string& path) override { return from_system(files_.remove(path)); }
  int process_id() override { return static_cast<int>(::getpid()); }

 private:
  platform::FileSystem& files_;
};

}  // namespace

std::unique_ptr<FileSystem> restorer_view_of(platform::FileSystem& files) {
  return std::make_unique<PlatformFileSystem>(files);
}

FileSystem& posix_file_system() {
  static PlatformFileSystem file_system(platform::posixFileSystem());
  return file_system;
}

}  // namespace vorlune::restorer
