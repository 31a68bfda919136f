// The restorer's view of files over the platform's FileSystem: each SystemError becomes the
// restorer's "I/O error" message, and a read or write that comes up short its own message.
#include <unistd.h>

#include <algorithm>

#include "restorer/errors.h"
#include "restorer/file_system.h"

namespace vorlune::restorer {
namespace {

// Each platform failure keeps only its error code, turned into the same io_error message the
// restorer reports for any other I/O failure.
Error from_system(const SystemError& error) { return io_error(error.code); }

// Success becomes an empty Status, so any platform status can be passed straight through.
Status from_system(const platform::SystemStatus& status) {
  if (status) return {};
  return from_system(status.error());
}

class PlatformFile final : public OutputFile {
 public:
  // A piece size of zero is raised to one; otherwise write_all would take empty pieces forever
  // without shrinking the remaining bytes.
  PlatformFile(std::unique_ptr<platform::File> file, std::size_t write_piece_bytes)
      : file_(std::move(file)), write_piece_bytes_(std::max<std::size_t>(1, write_piece_bytes)) {}

  // One platform read only: any count below the span's size, zero at end of file included, is
  // reported as a short read rather than retried.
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
  // At most write_piece_bytes_ go to each call; for example 10 bytes with pieces of 4 are written
  // as 4, 4 and 2. A write that takes fewer bytes than its piece stops with a short-write error
  // instead of resending the rest.
  Status write_all(ByteView bytes) override {
    while (!bytes.empty()) {
      const ByteView piece = bytes.first(std::min(bytes.size(), write_piece_bytes_));
      auto wrote = file_->write(piece);
      if (!wrote) return from_system(wrote.error());
      if (wrote.value() != piece.size()) return io_error_short_write();
      bytes = bytes.subspan(piece.size());
    }
    return {};
  }
  // Only a request: it returns nothing, so no failure here can stop a restore.
  void start_writeback(std::uint64_t offset, std::uint64_t length) override { file_->startWriteback(offset, length); }
  Status full_sync() override { return from_system(file_->sync()); }
  Status close() override { return from_system(file_->close()); }

 private:
  std::unique_ptr<platform::File> file_;
  std::size_t write_piece_bytes_;
};

class PlatformFileSystem final : public FileSystem {
 public:
  PlatformFileSystem(platform::FileSystem& files, std::size_t write_piece_bytes)
      : files_(files), write_piece_bytes_(write_piece_bytes) {}

  Result<PathInfo> examine_no_follow(const std::string& path) override {
    auto info = files_.examineNoFollow(path);
    if (!info) return from_system(info.error());
    // Kinds are mapped by position, so this array must list them in the same order as the
    // platform's kind enumeration.
    static constexpr PathKind kKinds[] = {PathKind::kRegularFile, PathKind::kSymbolicLink, PathKind::kDirectory,
                                          PathKind::kOther};
    return PathInfo{kKinds[static_cast<int>(info.value().kind)], info.value().size};
  }
  bool exists_following_links(const std::string& path) override { return files_.existsFollowingLinks(path); }
  Status create_directories(const std::string& path) override { return from_system(files_.createDirectories(path)); }
  Result<std::unique_ptr<ReadableFile>> open_for_reading(const std::string& path) override {
    auto file = files_.openForReading(path);
    if (!file) return from_system(file.error());
    // Readable files get the same PlatformFile as output files; the piece size is carried along
    // but only write_all uses it.
    return std::unique_ptr<ReadableFile>(std::make_unique<PlatformFile>(std::move(file).value(), write_piece_bytes_));
  }
  Result<std::unique_ptr<OutputFile>> create_exclusive(const std::string& path) override {
    auto file = files_.createExclusive(path);
    if (!file) return from_system(file.error());
    return std::unique_ptr<OutputFile>(std::make_unique<PlatformFile>(std::move(file).value(), write_piece_bytes_));
  }
  Status link(const std::string& from, const std::string& to) override { return from_system(files_.link(from, to)); }
  Status remove(const std::string& path) override { return from_system(files_.remove(path)); }
  int process_id() override { return static_cast<int>(::getpid()); }

 private:
  platform::FileSystem& files_;
  std::size_t write_piece_bytes_;
};

}  // namespace

// The returned view keeps a reference to files, which must outlive it.
std::unique_ptr<FileSystem> restorer_view_of(platform::FileSystem& files, std::size_t write_piece_bytes) {
  return std::make_unique<PlatformFileSystem>(files, write_piece_bytes);
}

FileSystem& posix_file_system() {
  // Built on first use and then shared by every caller for the rest of the process.
  static PlatformFileSystem file_system(platform::posixFileSystem(), kOutputWritePieceBytes);
  return file_system;
}

}  // namespace vorlune::restorer
